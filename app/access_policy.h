// Who may talk to the service. By default it listens on the loopback
// interface only; LUMENFOLD_BIND_ADDRESS opts in to another address, and then
// requests from other hosts must carry "Authorization: Bearer <token>" with
// LUMENFOLD_ACCESS_TOKEN.
//
// Two checks stop web pages that the user opens in a browser on this
// machine (their requests come from the loopback interface too):
// - Host: the Host header must name the loopback interface or an address the
//   service listens on, so a page whose own host name has been re-pointed at
//   127.0.0.1 (DNS rebinding) is refused with 403.
// - Origin: a request carrying an http(s) Origin (or "null", which sandboxed
//   pages send) is refused with 403 and no cross-origin headers unless the
//   origin is listed in LUMENFOLD_ALLOWED_ORIGINS (separated by commas or
//   blanks); a listed origin is echoed in Access-Control-Allow-Origin in
//   place of "*". The service's own origins (http://127.0.0.1:PORT,
//   http://localhost:PORT and the bound address with the port) are served
//   too: a page there can only be the service itself. Requests without an Origin (the plug-in inside Zotero,
//   curl, scripts) are served as before.
// A request carrying the valid token passes the Host check (a browser cannot
// add the header to a cross-site request without a pre-flight, which the
// Origin check refuses).
//
// Thread safety: an AccessPolicy is built once at start-up and read-only
// afterwards; the checks are pure and run on any HTTP worker.
#pragma once

#include <httplib.h>

#include <string>
#include <vector>

struct AccessPolicy {
  std::string bind_address = "127.0.0.1";
  bool loopback_bind = true;
  std::string access_token;                  // empty: no token accepted
  std::vector<std::string> allowed_origins;  // exact "scheme://host[:port]" texts
  // Host names besides the loopback names that the Host header may carry:
  // the bound address, or every local interface address when bound to the
  // wildcard address.
  std::vector<std::string> host_names;
  // "http://host:port" origins of the service itself (set_own_origins).
  std::vector<std::string> own_origins;
  // Set when the settings cannot be used; start-up prints it and exits with
  // status 2.
  std::string error;
};

// Shortest LUMENFOLD_ACCESS_TOKEN accepted.
inline constexpr size_t kMinAccessTokenLength = 16;

// Reads the three settings (null = unset). A bind address must be an IPv4 or
// IPv6 literal; a non-loopback one needs a token. A token that is set (not
// empty) must hold at least kMinAccessTokenLength characters and not only
// blanks, wherever the service listens.
AccessPolicy resolve_access_policy(const char* bind_address, const char* access_token, const char* allowed_origins);

// Fills `own_origins` for the port the service listens on: the loopback
// names and every host name of `host_names` (IPv6 addresses in brackets).
void set_own_origins(AccessPolicy& policy, int port);

// What a request shows about where it comes from.
struct RequestOrigin {
  std::string remote_addr;
  std::string host;           // Host header, empty when absent
  std::string origin;         // Origin header, empty when absent
  std::string authorization;  // Authorization header, empty when absent
};

// 0 when the request may be served, else the HTTP status (401 or 403) to
// refuse it with, and `message` says why.
int check_request_access(const AccessPolicy& policy, const RequestOrigin& request, std::string& message);

// True for addresses of the loopback interface (127.0.0.0/8, ::1, and
// IPv4-mapped 127.x).
bool is_loopback_address(const std::string& address);

// A LUMENFOLD_BIND_ADDRESS value as a plain address: an IPv6 literal may be
// given in brackets ("[::1]"), which are dropped.
std::string unbracketed_address(std::string address);

// Equal contents, in time that does not depend on where they differ.
bool constant_time_equals(const std::string& a, const std::string& b);

// Installs the checks as the server's pre-routing handler, and a
// post-routing handler that echoes a listed Origin in place of "*".
void install_access_policy(httplib::Server& server, const AccessPolicy& policy);

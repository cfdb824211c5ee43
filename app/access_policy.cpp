/*
 * Decides whether an HTTP request may be served, and builds the policy that decision uses.
 * resolve_access_policy turns the three settings into an AccessPolicy or an error. set_own_origins
 * adds the service's own origins once the port is known. install_access_policy copies the finished
 * policy into two handlers: a pre-routing handler that runs check_request_access on every request,
 * and a post-routing handler that narrows the cross-origin header. Both handlers hold copies, so
 * the policy must be complete before it is installed.
 */
#include "app/access_policy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "app/rest_envelope.h"
#include "base/ascii_text.h"
#include "base/input_limits.h"
#include "base/logging.h"
#include "base/platform.h"

namespace {

bool is_ip_literal(const std::string& text) {
  // The buffer is sized for an in6_addr so it can take either parse; the parsed bytes are thrown
  // away, and only whether inet_pton accepted the text matters.
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

bool is_wildcard_address(const std::string& address) { return address == "0.0.0.0" || address == "::"; }

// The host part of a Host header: "name", "name:port", "[v6]" or
// "[v6]:port"; lower-cased, a trailing dot dropped.
std::string host_of_header(const std::string& header) {
  std::string host = header;
  // A bracketed IPv6 host keeps what lies between the brackets, or everything after '[' when no
  // ']' follows. With exactly one colon the port is cut off: "Example.com.:8080" becomes
  // "example.com". Text with two or more colons is kept whole as a bare IPv6 address.
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    host = close == std::string::npos ? host.substr(1) : host.substr(1, close - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    host = host.substr(0, host.find(':'));
  }
  if (!host.empty() && host.back() == '.') host.pop_back();
  return ascii_lower(host);
}

bool is_loopback_name(const std::string& host) { return host == "localhost" || is_loopback_address(host); }

bool is_web_origin(const std::string& origin) {
  const std::string lowered = ascii_lower(origin);
  // "null" counts as a web origin so sandboxed pages are checked too; an Origin with any other
  // scheme is not checked.
  return lowered == "null" || lowered.starts_with("http://") || lowered.starts_with("https://");
}

// Listed origins must match byte for byte, case included, while own_origin lower-cases the
// request's origin because set_own_origins stores lower-cased texts.
bool origin_listed(const AccessPolicy& policy, const std::string& origin) {
  return std::find(policy.allowed_origins.begin(), policy.allowed_origins.end(), origin) !=
         policy.allowed_origins.end();
}

bool own_origin(const AccessPolicy& policy, const std::string& origin) {
  const std::string lowered = ascii_lower(origin);
  return std::find(policy.own_origins.begin(), policy.own_origins.end(), lowered) != policy.own_origins.end();
}

bool bearer_token_matches(const AccessPolicy& policy, const std::string& authorization) {
  static const std::string kBearer = "bearer ";
  // The length test requires at least one token character after "Bearer ". The scheme is compared
  // case-insensitively and the token in constant time. An empty configured token means no header
  // can match.
  if (policy.access_token.empty() || authorization.size() <= kBearer.size()) return false;
  if (ascii_lower(authorization.substr(0, kBearer.size())) != kBearer) return false;
  return constant_time_equals(authorization.substr(kBearer.size()), policy.access_token);
}

}  // namespace

bool is_loopback_address(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // In an IPv4-mapped address (::ffff:a.b.c.d), byte 12 holds the first octet of the embedded IPv4
  // address.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool constant_time_equals(const std::string& a, const std::string& b) {
  // Every byte of the longer text is visited whatever the contents.
  const size_t length = std::max(a.size(), b.size());
  // Differing lengths start the result at 1, so "abc" and "abcd" never compare equal even though
  // the shorter text is padded with zeros.
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    difference = static_cast<unsigned char>(difference | (x ^ y));
  }
  return difference == 0;
}

std::string unbracketed_address(std::string address) {
  // The size test leaves "[]" unchanged.
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') return address.substr(1, address.size() - 2);
  return address;
}

AccessPolicy resolve_access_policy(const char* bind_address, const char* access_token, const char* allowed_origins) {
  AccessPolicy policy;
  if (access_token != nullptr) policy.access_token = access_token;
  // The token is checked before the bind address, so a 15-character token is refused even when
  // listening on loopback only.
  if (!policy.access_token.empty()) {
    // A token anyone can guess in a few tries opens the library to the
    // network as surely as none.
    const bool blank = std::all_of(policy.access_token.begin(), policy.access_token.end(),
                                   [](unsigned char c) { return std::isspace(c) != 0; });
    if (blank || policy.access_token.size() < kMinAccessTokenLength) {
      policy.error = std::string("LUMENFOLD_ACCESS_TOKEN is ") + (blank ? "made of blanks" : "too short") +
                     ": use a random secret of at least " + std::to_string(kMinAccessTokenLength) +
                     " characters (for example the output of \"openssl rand -hex 32\")";
      return policy;
    }
  }
  if (allowed_origins != nullptr) {
    std::string list = allowed_origins;
    // Commas become blanks so "a,b c" yields three origins. Trailing slashes are dropped because
    // an Origin header never ends in one.
    std::replace(list.begin(), list.end(), ',', ' ');
    std::istringstream words(list);
    for (std::string origin; words >> origin;) {
      while (!origin.empty() && origin.back() == '/') origin.pop_back();
      if (!origin.empty()) policy.allowed_origins.push_back(origin);
    }
  }
  if (bind_address != nullptr && *bind_address != '\0') {
    const std::string address = unbracketed_address(bind_address);
    if (!is_ip_literal(address)) {
      policy.error = "LUMENFOLD_BIND_ADDRESS \"" + input_excerpt(bind_address) +
                     "\" is not an IPv4 or IPv6 address of this machine";
      return policy;
    }
    policy.bind_address = address;
    policy.loopback_bind = is_loopback_address(address);
  }
  // A loopback bind may run without a token; any other bind needs one.
  if (!policy.loopback_bind && policy.access_token.empty()) {
    policy.error = "refusing to listen on " + policy.bind_address +
                   " without LUMENFOLD_ACCESS_TOKEN: other machines could read and change the library. "
                   "Set LUMENFOLD_ACCESS_TOKEN to a secret that clients send as \"Authorization: Bearer <token>\", "
                   "or leave LUMENFOLD_BIND_ADDRESS unset to listen on 127.0.0.1 only";
    return policy;
  }
  if (is_wildcard_address(policy.bind_address)) {
    policy.host_names = local_ip_addresses();
  } else {
    // The address is lower-cased so IPv6 hex digits match the lower-cased output of
    // host_of_header.
    policy.host_names.push_back(ascii_lower(policy.bind_address));
  }
  return policy;
}

void set_own_origins(AccessPolicy& policy, int port) {
  std::vector<std::string> hosts = {"127.0.0.1", "localhost"};
  hosts.insert(hosts.end(), policy.host_names.begin(), policy.host_names.end());
  policy.own_origins.clear();
  for (const std::string& host : hosts) {
    const std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    const std::string origin = "http://" + ascii_lower(name) + ":" + std::to_string(port);
    if (std::find(policy.own_origins.begin(), policy.own_origins.end(), origin) == policy.own_origins.end()) {
      policy.own_origins.push_back(origin);
    }
  }
}

int check_request_access(const AccessPolicy& policy, const RequestOrigin& request, std::string& message) {
  // The checks run in this order: a non-loopback peer without the token gets 401, and a valid
  // token then skips the Host check. The Origin check applies even with the token.
  const bool has_token = bearer_token_matches(policy, request.authorization);
  if (!is_loopback_address(request.remote_addr) && !has_token) {
    message = "an access token is required: send \"Authorization: Bearer <LUMENFOLD_ACCESS_TOKEN>\"";
    return 401;
  }
  // A request with no Host header skips the Host check.
  if (!request.host.empty() && !has_token) {
    const std::string host = host_of_header(request.host);
    if (!is_loopback_name(host) &&
        std::find(policy.host_names.begin(), policy.host_names.end(), host) == policy.host_names.end()) {
      message = "host \"" + input_excerpt(request.host) + "\" is not served here";
      return 403;
    }
  }
  if (!request.origin.empty() && is_web_origin(request.origin) && !origin_listed(policy, request.origin) &&
      !own_origin(policy, request.origin)) {
    message = "origin \"" + input_excerpt(request.origin) + "\" is not allowed (LUMENFOLD_ALLOWED_ORIGINS)";
    return 403;
  }
  return 0;
}

void install_access_policy(httplib::Server& server, const AccessPolicy& policy) {
  server.set_pre_routing_handler([policy](const httplib::Request& req, httplib::Response& res) {
    RequestOrigin origin{req.remote_addr, req.get_header_value("Host"), req.get_header_value("Origin"),
                         req.get_header_value("Authorization")};
    std::string message;
    const int status = check_request_access(policy, origin, message);
    // Unhandled lets routing continue to the normal handlers.
    if (status == 0) return httplib::Server::HandlerResponse::Unhandled;
    log_warn("refused {} {} from {}: {}", req.method, input_excerpt(req.path), req.remote_addr, message);
    res.status = status;
    if (status == 401) res.set_header("WWW-Authenticate", "Bearer");
    res.set_content(to_json_text(rest_envelope(status, message)), "application/json");
    // The body of a refused request is not read: close instead of keeping
    // the connection.
    res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  });
  server.set_post_routing_handler([policy](const httplib::Request& req, httplib::Response& res) {
    // A refusal must not carry a cross-origin header, whichever handler produced it.
    if (res.status == 401 || res.status == 403) {
      res.headers.erase("Access-Control-Allow-Origin");
      return;
    }
    const std::string origin = req.get_header_value("Origin");
    // An origin is echoed only where the route already set the header and only for a listed
    // origin; own origins keep the route's value. Vary tells caches that the header now depends on
    // the request's Origin.
    if (origin.empty() || !res.has_header("Access-Control-Allow-Origin") || !origin_listed(policy, origin)) return;
    res.headers.erase("Access-Control-Allow-Origin");
    res.set_header("Access-Control-Allow-Origin", origin);
    res.set_header("Vary", "Origin");
  });
}

// The chat endpoint of every LLM provider in the registry
// (agent/provider_registry.h) as this run uses it, the extra CA bundle for
// provider certificates, and how an endpoint text is read as an address.
//
// Each endpoint starts as its registry default and may be replaced at
// start-up by the environment variable LUMENFOLD_<setting> (for example
// LUMENFOLD_OPENAI_API_URL), for self-hosted gateways and for pointing a
// provider at a local test server. LUMENFOLD_CA_FILE names an extra CA
// bundle trusted besides the system's.
//
// Ownership: one `ProviderEndpoints` belongs to the agent's state
// (`agent_state().provider_endpoints`).
// Thread safety: every member may be called from any thread; start-up (or a
// test) sets the values before the calls that read them.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/provider_registry.h"

class ProviderEndpoints {
 public:
  // Every endpoint at its registry default, no extra CA bundle.
  ProviderEndpoints();

  // The endpoint named by its setting ("OPENAI_API_URL"); "" for a name no
  // registry row has.
  std::string url(std::string_view endpoint_setting) const;
  // Replaces the endpoint named by its setting; a name no row has changes
  // nothing.
  void set_url(std::string_view endpoint_setting, std::string url);
  // The endpoint of `entry`, a row of `provider_registry()`.
  std::string url_of(const ProviderEntry& entry) const;

  // Extra CA bundle (PEM file) for provider certificates, from
  // LUMENFOLD_CA_FILE; empty = the system's CA store only.
  std::string ca_file() const;
  void set_ca_file(std::string path);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> urls_;  // one per registry row, guarded by mutex_
  std::string ca_file_;            // guarded by mutex_
};

// The registry rows a task's publisher can select (a publisher name and an
// endpoint), in registry order.
std::vector<const ProviderEntry*> provider_endpoints();

// The endpoint of `publisher` (exact, case-sensitive), or "" for a publisher
// the registry lacks.
std::string endpoint_for_publisher(const std::string& publisher);

// An endpoint read as a URL. `path` keeps any query text and is "/" when the
// URL has none; `port` is the URL's or the scheme's default.
struct EndpointAddress {
  bool https = false;
  std::string host;  // without the brackets of an IPv6 literal
  int port = 0;
  std::string path;
};
// nullopt unless `url` is "http://" or "https://" (scheme in any case), a
// non-empty host, an optional port 1..65535 and an optional path, with no
// user info, fragment, blanks or control characters.
std::optional<EndpointAddress> parse_endpoint_url(const std::string& url);

// Start-up step: replaces each endpoint whose LUMENFOLD_<setting> variable
// is set (as `lookup` finds it), reads LUMENFOLD_CA_FILE and the call
// settings (agent/provider_settings.h). An override that is not a valid URL
// is still applied, and logged: tasks for that provider then end with "API
// URL is invalid!".
void apply_provider_endpoint_overrides(const std::function<const char*(const char*)>& lookup);

// The chat endpoint of every LLM provider the agent tasks and the model
// routes know, one global per provider, the publisher names that select
// them, and how an endpoint text is read as an address.
//
// Each global may be replaced at start-up by the environment variable
// LUMENFOLD_<global's name> (for example LUMENFOLD_OPENAI_API_URL), for
// self-hosted gateways and for pointing a provider at a local test server.
// LUMENFOLD_CA_FILE names an extra CA bundle trusted besides the system's.
//
// Thread safety: the globals are written only by start-up (before the
// start-up jobs are queued) and read-only afterwards; every function here
// may run on any thread once start-up is done.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

extern std::string OPENAI_API_URL;
extern std::string CLAUDE_API_URL;
extern std::string GEMINI_API_URL;  // the model name is appended
extern std::string DEEPSEEK_API_URL;
extern std::string OPENROUTER_API_URL;
extern std::string QWEN_API_URL;
extern std::string MISTRAL_API_URL;
extern std::string KIMI_API_URL;
extern std::string SILICONFLOW_API_URL;
extern std::string GLM_API_URL;
extern std::string OLLAMA_API_URL;
extern std::string LOCALLLM_API_URL;

// Extra CA bundle (PEM file) for provider certificates, from
// LUMENFOLD_CA_FILE; empty = the system's CA store only.
extern std::string provider_ca_file;

// One row of the provider table: the publisher name a task sends (exact,
// case-sensitive), the name of its endpoint global, and the global.
struct ProviderEndpoint {
  const char* publisher;
  const char* global_name;
  std::string* url;
};
const std::vector<ProviderEndpoint>& provider_endpoints();

// The endpoint of `publisher`, or "" for a publisher the table lacks.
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

// Start-up step: replaces each global whose LUMENFOLD_<name> variable is set
// (as `lookup` finds it), reads LUMENFOLD_CA_FILE and the call settings
// (agent/provider_settings.h). An override that is
// not a valid URL is still applied, and logged: tasks for that provider then
// end with "API URL is invalid!".
void apply_provider_endpoint_overrides(const std::function<const char*(const char*)>& lookup);

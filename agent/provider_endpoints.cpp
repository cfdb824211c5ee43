/*
 * Keeps the current endpoint URL of each provider registry row and an extra CA bundle path, all
 * under one mutex. Rows are addressed either by their setting name or by the entry's position in
 * the registry array. The file also parses endpoint URLs into scheme, host, port and path, and
 * applies start-up overrides from a lookup function, which also reads the call settings and the CA
 * bundle.
 */
#include "agent/provider_endpoints.h"

#include "agent/agent_state.h"
#include "agent/provider_settings.h"
#include "base/ascii_text.h"
#include "base/logging.h"
#include "base/settings.h"

ProviderEndpoints::ProviderEndpoints() {
  // `urls_` has one slot per registry row, in registry order. The indexes from
  // `provider_row_of_setting` and from `url_of` therefore address the same slot.
  for (const ProviderEntry& entry : provider_registry()) urls_.emplace_back(entry.default_url);
}

std::string ProviderEndpoints::url(std::string_view endpoint_setting) const {
  const std::optional<size_t> row = provider_row_of_setting(endpoint_setting);
  // An unknown setting name yields an empty URL. `set_url` ignores it.
  if (!row) return "";
  std::lock_guard<std::mutex> lock(mutex_);
  return urls_[*row];
}

void ProviderEndpoints::set_url(std::string_view endpoint_setting, std::string url) {
  const std::optional<size_t> row = provider_row_of_setting(endpoint_setting);
  if (!row) return;
  std::lock_guard<std::mutex> lock(mutex_);
  urls_[*row] = std::move(url);
}

std::string ProviderEndpoints::url_of(const ProviderEntry& entry) const {
  // The row is the entry's index in the registry array. The bounds check yields an empty string
  // for a row beyond `urls_`.
  const size_t row = static_cast<size_t>(&entry - provider_registry().data());
  std::lock_guard<std::mutex> lock(mutex_);
  return row < urls_.size() ? urls_[row] : std::string();
}

std::string ProviderEndpoints::ca_file() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ca_file_;
}

void ProviderEndpoints::set_ca_file(std::string path) {
  std::lock_guard<std::mutex> lock(mutex_);
  ca_file_ = std::move(path);
}

std::vector<const ProviderEntry*> provider_endpoints() {
  std::vector<const ProviderEntry*> rows;
  for (const ProviderEntry& entry : provider_registry()) {
    // Rows that lack a publisher or an endpoint setting are left out.
    if (entry.publisher && entry.endpoint_setting) rows.push_back(&entry);
  }
  return rows;
}

std::string endpoint_for_publisher(const std::string& publisher) {
  const ProviderEntry* entry = find_provider(publisher);
  // An unknown publisher, or one without a setting, gets an empty URL. `parse_endpoint_url`
  // rejects that for lacking "://".
  return entry && entry->endpoint_setting ? agent_state().provider_endpoints.url_of(*entry) : std::string();
}

std::optional<EndpointAddress> parse_endpoint_url(const std::string& url) {
  for (unsigned char c : url) {
    // Any space, control character or DEL rejects the whole URL, so a value padded with spaces
    // fails.
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  EndpointAddress address;
  const std::string scheme = ascii_lower(url.substr(0, scheme_end));
  if (scheme == "https") {
    address.https = true;
  } else if (scheme != "http") {
    return std::nullopt;
  }
  const size_t authority_begin = scheme_end + 3;
  size_t authority_end = url.find_first_of("/?#", authority_begin);
  if (authority_end == std::string::npos) authority_end = url.size();
  const std::string authority = url.substr(authority_begin, authority_end - authority_begin);
  // A fragment anywhere, or user information in the authority, rejects the URL.
  if (url.find('#') != std::string::npos || authority.find('@') != std::string::npos) return std::nullopt;

  std::string port_text;
  // For a bracketed host the brackets are dropped. "[::1]:8443" gives host "::1" and port 8443.
  // Anything after "]" other than ":port" is rejected.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    address.host = authority.substr(1, close - 1);
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
      if (port_text.empty()) return std::nullopt;
    }
  } else {
    const size_t colon = authority.find(':');
    address.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      port_text = authority.substr(colon + 1);
      // "host:" with nothing after the colon is rejected rather than given the default port.
      if (port_text.empty()) return std::nullopt;
    }
  }
  if (address.host.empty()) return std::nullopt;
  address.port = address.https ? 443 : 80;
  if (!port_text.empty()) {
    std::optional<int32_t> port = parse_decimal_int(port_text);
    // A leading sign is refused explicitly, so "+80" fails.
    if (!port || *port < 1 || *port > 65535 || port_text.front() == '+' || port_text.front() == '-') {
      return std::nullopt;
    }
    address.port = *port;
  }
  // A URL without a path asks for "/", also in front of a query.
  if (authority_end == url.size() || url[authority_end] == '?') address.path.push_back('/');
  address.path.append(url, authority_end, std::string::npos);
  return address;
}

void apply_provider_endpoint_overrides(const std::function<const char*(const char*)>& lookup) {
  ProviderEndpoints& endpoints = agent_state().provider_endpoints;
  // The local LLM server listens where the port setting puts it; an explicit
  // endpoint below still wins.
  if (local_llm_server_port != 8080) {
    // The loop below runs afterwards, so its override of LOCALLLM_API_URL replaces this URL.
    endpoints.set_url("LOCALLLM_API_URL",
                      "http://127.0.0.1:" + std::to_string(local_llm_server_port) + "/v1/chat/completions");
  }
  for (const ProviderEntry* entry : provider_endpoints()) {
    const std::string variable = std::string("LUMENFOLD_") + entry->endpoint_setting;
    const char* value = lookup(variable.c_str());
    if (!value) continue;
    // The value is stored even when it is invalid, so its tasks fail at call time with the message
    // warned about below.
    endpoints.set_url(entry->endpoint_setting, value);
    if (std::optional<EndpointAddress> address = parse_endpoint_url(value)) {
      // The address is logged as scheme, host, port and path: a query may
      // carry a key (some gateways take "?key=").
      log_info("{} from {}: {}://{}:{}{}", entry->endpoint_setting, variable, address->https ? "https" : "http",
               address->host, address->port, address->path.substr(0, address->path.find('?')));
    } else {
      log_warn("{} is not a valid http(s) URL; tasks for {} will end with \"API URL is invalid!\"", variable,
               entry->publisher);
    }
  }
  // The call settings are read from the same lookup, and the CA bundle is read last.
  read_provider_call_settings(lookup);
  if (const char* ca_file = lookup("LUMENFOLD_CA_FILE")) {
    endpoints.set_ca_file(ca_file);
    log_info("provider certificates are also checked against {}", ca_file);
  }
}

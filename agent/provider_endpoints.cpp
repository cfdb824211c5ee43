#include "agent/provider_endpoints.h"

#include <cctype>

#include "agent/provider_settings.h"
#include "base/ascii_text.h"
#include "base/logging.h"
#include "base/settings.h"

std::string OPENAI_API_URL = "https://api.openai.com/v1/chat/completions";
std::string CLAUDE_API_URL = "https://api.anthropic.com/v1/messages";
std::string GEMINI_API_URL = "https://generativelanguage.googleapis.com/v1beta/models/";
std::string DEEPSEEK_API_URL = "https://api.deepseek.com/chat/completions";
std::string OPENROUTER_API_URL = "https://openrouter.ai/api/v1/chat/completions";
std::string QWEN_API_URL = "https://dashscope.aliyuncs.com/compatible-mode/v1/chat/completions";
std::string MISTRAL_API_URL = "https://api.mistral.ai/v1/chat/completions";
std::string KIMI_API_URL = "https://api.moonshot.cn/v1/chat/completions";
std::string SILICONFLOW_API_URL = "https://api.siliconflow.cn/v1/chat/completions";
std::string GLM_API_URL = "https://open.bigmodel.cn/api/paas/v4/chat/completions";
std::string OLLAMA_API_URL = "http://127.0.0.1:11434/api/chat";
std::string LOCALLLM_API_URL = "http://127.0.0.1:8080/v1/chat/completions";

std::string provider_ca_file;

const std::vector<ProviderEndpoint>& provider_endpoints() {
  static const std::vector<ProviderEndpoint> table = {
      {"OpenAI", "OPENAI_API_URL", &OPENAI_API_URL},
      {"Claude", "CLAUDE_API_URL", &CLAUDE_API_URL},
      {"Gemini", "GEMINI_API_URL", &GEMINI_API_URL},
      {"DeepSeek", "DEEPSEEK_API_URL", &DEEPSEEK_API_URL},
      {"OpenRouter", "OPENROUTER_API_URL", &OPENROUTER_API_URL},
      {"Qwen", "QWEN_API_URL", &QWEN_API_URL},
      {"Mistral", "MISTRAL_API_URL", &MISTRAL_API_URL},
      {"Z.ai", "GLM_API_URL", &GLM_API_URL},
      {"Kimi", "KIMI_API_URL", &KIMI_API_URL},
      {"SiliconFlow", "SILICONFLOW_API_URL", &SILICONFLOW_API_URL},
      {"Ollama", "OLLAMA_API_URL", &OLLAMA_API_URL},
      {"Local LLM", "LOCALLLM_API_URL", &LOCALLLM_API_URL},
  };
  return table;
}

std::string endpoint_for_publisher(const std::string& publisher) {
  for (const ProviderEndpoint& entry : provider_endpoints()) {
    if (publisher == entry.publisher) return *entry.url;
  }
  return "";
}

namespace {


}  // namespace

std::optional<EndpointAddress> parse_endpoint_url(const std::string& url) {
  for (unsigned char c : url) {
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
  if (url.find('#') != std::string::npos || authority.find('@') != std::string::npos) return std::nullopt;

  std::string port_text;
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
      if (port_text.empty()) return std::nullopt;
    }
  }
  if (address.host.empty()) return std::nullopt;
  address.port = address.https ? 443 : 80;
  if (!port_text.empty()) {
    std::optional<int32_t> port = parse_decimal_int(port_text);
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
  // The local LLM server listens where the port setting puts it; an explicit
  // endpoint below still wins.
  if (local_llm_server_port != 8080) {
    LOCALLLM_API_URL = "http://127.0.0.1:" + std::to_string(local_llm_server_port) + "/v1/chat/completions";
  }
  for (const ProviderEndpoint& entry : provider_endpoints()) {
    const std::string variable = std::string("LUMENFOLD_") + entry.global_name;
    const char* value = lookup(variable.c_str());
    if (!value) continue;
    *entry.url = value;
    if (std::optional<EndpointAddress> address = parse_endpoint_url(*entry.url)) {
      // The address is logged as scheme, host, port and path: a query may
      // carry a key (some gateways take "?key=").
      log_info("{} from {}: {}://{}:{}{}", entry.global_name, variable, address->https ? "https" : "http",
               address->host, address->port, address->path.substr(0, address->path.find('?')));
    } else {
      log_warn("{} is not a valid http(s) URL; tasks for {} will end with \"API URL is invalid!\"", variable,
               entry.publisher);
    }
  }
  read_provider_call_settings(lookup);
  if (const char* ca_file = lookup("LUMENFOLD_CA_FILE")) {
    provider_ca_file = ca_file;
    log_info("provider certificates are also checked against {}", provider_ca_file);
  }
}

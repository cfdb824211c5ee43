#include "agent/provider_client.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <cctype>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "agent/provider_endpoints.h"
#include "base/json_text.h"
#include "base/logging.h"

using json = nlohmann::json;

const char* const kResearchAssistantMessage = "You are a helpful research assistant";

namespace {

constexpr time_t kConnectTimeoutSeconds = 10;
constexpr time_t kReadTimeoutSeconds = 300;
constexpr time_t kWriteTimeoutSeconds = 60;

enum class Dialect { kOpenAI, kAnthropic, kGemini };

Dialect dialect_of(const std::string& publisher) {
  if (publisher == "Claude") return Dialect::kAnthropic;
  if (publisher == "Gemini") return Dialect::kGemini;
  return Dialect::kOpenAI;
}

// The model name becomes one path segment of the Gemini URL: anything that
// could end the segment, start a query or break the request line is
// percent-encoded.
std::string path_segment(const std::string& text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::string_view("-._~:@!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

struct ProviderRequest {
  std::string path;
  httplib::Headers headers;
  std::string body;
};

ProviderRequest build_request(Dialect dialect, const std::string& endpoint_path, const std::string& model,
                              const std::string& api_key, const std::string& prompt) {
  ProviderRequest request;
  request.path = endpoint_path;
  json body;
  if (dialect == Dialect::kGemini) {
    request.path += path_segment(model) + ":generateContent";
    request.headers.emplace("x-goog-api-key", api_key);
    body["contents"] = json::array({{{"parts", json::array({{{"text", prompt}}})}}});
    body["system_instruction"] = {{"parts", json::array({{{"text", kResearchAssistantMessage}}})}};
  } else {
    if (dialect == Dialect::kAnthropic) {
      request.headers.emplace("x-api-key", api_key);
      request.headers.emplace("anthropic-version", "2023-06-01");
    } else {
      request.headers.emplace("Authorization", "Bearer " + api_key);
    }
    body["messages"] = json::array({{{"content", kResearchAssistantMessage}, {"role", "system"}},
                                    {{"content", prompt}, {"role", "user"}}});
    body["model"] = model;
    body["stream"] = false;
  }
  request.body = to_json_text(body);
  return request;
}

// The first element of `value[key]` when that is a non-empty array.
const json* first_of(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || !it->is_array() || it->empty()) return nullptr;
  return &it->front();
}

// The member `key` of `value` when `value` is an object that holds it.
const json* member(const json* value, const char* key) {
  if (!value || !value->is_object()) return nullptr;
  auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

// Where the dialect keeps the answer; null when the reply lacks the path.
const json* answer_member(Dialect dialect, const json& reply) {
  switch (dialect) {
    case Dialect::kOpenAI: {
      const json* message = member(first_of(reply, "choices"), "message");
      return message && message->is_object() ? member(message, "content") : nullptr;
    }
    case Dialect::kAnthropic:
      return member(first_of(reply, "content"), "text");
    case Dialect::kGemini: {
      const json* content = member(first_of(reply, "candidates"), "content");
      return content && content->is_object() ? member(first_of(*content, "parts"), "text") : nullptr;
    }
  }
  return nullptr;
}

std::string without_secret(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

// What a provider said when it refused (an HTTP error status or an "error"
// member), for the log: the user otherwise sees only an empty answer.
std::optional<std::string> refusal_text(int status, const json& reply) {
  const json* error = member(&reply, "error");
  if (status < 400 && !error) return std::nullopt;
  std::string text = "HTTP " + std::to_string(status);
  if (const json* message = member(error, "message"); message && message->is_string()) {
    text += ": " + message->get<std::string>();
  } else if (error) {
    text += ": " + to_json_text(*error);
  }
  if (text.size() > 500) text.resize(500);
  return text;
}

void say_failure(const std::string& publisher, const std::string& what) {
  std::cout << what << std::endl;
  log_warn("{} call failed: {}", publisher, what);
}

std::unique_ptr<httplib::ClientImpl> make_client(const EndpointAddress& address) {
  std::unique_ptr<httplib::ClientImpl> client;
  if (address.https) {
    auto tls = std::make_unique<httplib::SSLClient>(address.host, address.port);
    tls->enable_server_certificate_verification(true);
    // The system store is loaded by the client when the first connection
    // opens; an extra bundle is added to the same store.
    if (!provider_ca_file.empty() &&
        SSL_CTX_load_verify_locations(tls->ssl_context(), provider_ca_file.c_str(), nullptr) != 1) {
      log_warn("cannot read the CA bundle {}", provider_ca_file);
    }
    client = std::move(tls);
  } else {
    client = std::make_unique<httplib::ClientImpl>(address.host, address.port);
  }
  client->set_connection_timeout(kConnectTimeoutSeconds, 0);
  client->set_read_timeout(kReadTimeoutSeconds, 0);
  client->set_write_timeout(kWriteTimeoutSeconds, 0);
  return client;
}

bool has_control_characters(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

ProviderReply ask_provider(const std::string& endpoint, const std::string& publisher, const std::string& model,
                           const std::string& api_key, const std::string& prompt) {
  ProviderReply result;
  const std::optional<EndpointAddress> address = parse_endpoint_url(endpoint);
  if (!address) {
    std::cout << "API URL is invalid!" << std::endl;
    log_warn("API URL is invalid! (publisher \"{}\")", publisher);
    result.outcome = ProviderOutcome::kInvalidEndpoint;
    return result;
  }
  // A line break in a header value would let the key add headers of its own.
  if (has_control_characters(api_key)) {
    say_failure(publisher, "the API key holds control characters");
    return result;
  }
  const Dialect dialect = dialect_of(publisher);
  const ProviderRequest request = build_request(dialect, address->path, model, api_key, prompt);
  std::unique_ptr<httplib::ClientImpl> client = make_client(*address);
  httplib::Result response = client->Post(request.path, request.headers, request.body, "application/json");
  if (!response) {
    say_failure(publisher, "no response from " + address->host + ": " + httplib::to_string(response.error()));
    return result;
  }
  json reply;
  try {
    reply = json::parse(response->body);
  } catch (const std::exception& e) {
    say_failure(publisher, e.what());
    return result;
  }
  if (std::optional<std::string> refusal = refusal_text(response->status, reply)) {
    const std::string text = without_secret(*refusal, api_key);
    std::cout << publisher << " refused the request: " << text << std::endl;
    log_warn("{} refused the request: {}", publisher, text);
  }
  const json* answer = answer_member(dialect, reply);
  if (answer && !answer->is_string()) {
    say_failure(publisher, "the answer in the reply is not a text");
    return result;
  }
  result.outcome = ProviderOutcome::kAnswered;
  if (answer) result.answer = answer->get<std::string>();
  return result;
}

#include "agent/provider_client.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ctime>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string_view>
#include <thread>

#include "agent/provider_endpoints.h"
#include "agent/provider_retry.h"
#include "agent/secret_text.h"
#include "base/json_text.h"
#include "base/logging.h"

using json = nlohmann::json;

const char* const kResearchAssistantMessage = "You are a helpful research assistant";

namespace {

constexpr time_t kConnectTimeoutSeconds = 10;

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
  } else if (dialect == Dialect::kAnthropic) {
    // The Messages API takes the system text as a top-level member (the
    // messages alternate user and assistant only) and requires max_tokens.
    request.headers.emplace("x-api-key", api_key);
    request.headers.emplace("anthropic-version", "2023-06-01");
    body["max_tokens"] = kClaudeMaxTokens;
    body["messages"] = json::array({{{"content", prompt}, {"role", "user"}}});
    body["model"] = model;
    body["stream"] = false;
    body["system"] = kResearchAssistantMessage;
  } else {
    request.headers.emplace("Authorization", "Bearer " + api_key);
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

// What a provider said when it refused, from a JSON error body: the
// "error" member's "message" (OpenAI, Claude, Gemini all keep it there), or
// the whole "error" member.
std::string refusal_detail(const json& reply) {
  const json* error = member(&reply, "error");
  if (const json* message = member(error, "message"); message && message->is_string()) {
    return message->get<std::string>();
  }
  if (error) return to_json_text(*error);
  return "";
}

// A reason fit for the log and the store: the key masked first (so that a
// cut cannot leave part of it), then kept short.
std::string reason_text(const std::string& text, const std::string& api_key) {
  std::string reason = mask_secret(text, api_key);
  if (reason.size() > 500) {
    reason.resize(500);
    reason += "...";
  }
  return reason;
}

std::unique_ptr<httplib::ClientImpl> make_client(const EndpointAddress& address, int timeout_seconds) {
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
  client->set_connection_timeout(std::min<time_t>(kConnectTimeoutSeconds, timeout_seconds), 0);
  client->set_read_timeout(timeout_seconds, 0);
  client->set_write_timeout(timeout_seconds, 0);
  return client;
}

bool has_control_characters(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The client's time-outs bound each wait for bytes; a provider that keeps
// sending a byte now and then would still hold the call. A watchdog shuts
// the connection down once the whole exchange passes its deadline.
httplib::Result post_with_deadline(httplib::ClientImpl& client, const ProviderRequest& request,
                                   std::chrono::seconds deadline) {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (!finished.wait_for(lock, deadline, [&] { return done; })) client.stop();
  });
  httplib::Result response = client.Post(request.path, request.headers, request.body, "application/json");
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  finished.notify_one();
  watchdog.join();
  return response;
}

// One HTTP exchange and what it came to.
struct Attempt {
  bool answered = false;
  std::string answer;
  std::string failure;
  bool retryable = false;
  std::optional<double> retry_after;  // seconds the provider asked us to wait
};

Attempt attempt_call(const EndpointAddress& address, Dialect dialect, const ProviderRequest& request,
                     int timeout_seconds) {
  Attempt attempt;
  std::unique_ptr<httplib::ClientImpl> client = make_client(address, timeout_seconds);
  const auto started = std::chrono::steady_clock::now();
  httplib::Result response = post_with_deadline(*client, request, std::chrono::seconds(timeout_seconds));
  if (!response) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (elapsed + 0.5 >= timeout_seconds) {
      attempt.failure = "no reply from " + address.host + " within " + std::to_string(timeout_seconds) + " s";
    } else {
      attempt.failure = "no complete reply from " + address.host + ": " + httplib::to_string(response.error());
    }
    return attempt;
  }
  const int status = response->status;
  const std::string prefix = "HTTP " + std::to_string(status);
  json reply;
  bool parsed = true;
  try {
    reply = json::parse(response->body);
  } catch (const std::exception& e) {
    parsed = false;
    // The parser quotes the raw body it stopped in, which may echo the key.
    attempt.failure = prefix + ": the reply is not JSON (" + without_parser_quote(e.what()) + ")";
  }
  if (status < 200 || status > 299) {
    attempt.retryable = is_retryable_status(status);
    if (response->has_header("Retry-After")) {
      attempt.retry_after = retry_after_seconds(response->get_header_value("Retry-After"), std::time(nullptr));
    }
    const std::string detail = parsed ? refusal_detail(reply) : "";
    attempt.failure = detail.empty() ? prefix + " from " + address.host : prefix + ": " + detail;
    return attempt;
  }
  if (!parsed) return attempt;
  if (const json* error = member(&reply, "error"); error && !error->is_null()) {
    attempt.failure = prefix + " with an error: " + refusal_detail(reply);
    return attempt;
  }
  const json* answer = answer_member(dialect, reply);
  if (!answer) {
    attempt.failure = prefix + ": the reply holds no answer";
    return attempt;
  }
  if (!answer->is_string()) {
    attempt.failure = prefix + ": the answer in the reply is not a text";
    return attempt;
  }
  attempt.answered = true;
  attempt.answer = answer->get<std::string>();
  return attempt;
}

std::atomic<long long> backoff_ms_total{0};

std::mt19937& jitter_source() {
  thread_local std::mt19937 random(std::random_device{}());
  return random;
}

}  // namespace

long long provider_backoff_ms_total() { return backoff_ms_total.load(); }

ProviderReply ask_provider(const std::string& endpoint, const std::string& publisher, const std::string& model,
                           const std::string& api_key, const std::string& prompt,
                           const ProviderCallSettings& settings) {
  ProviderReply result;
  const std::optional<EndpointAddress> address = parse_endpoint_url(endpoint);
  if (!address) {
    std::cout << "API URL is invalid!" << std::endl;
    log_warn("API URL is invalid! (publisher \"{}\")", publisher);
    result.outcome = ProviderOutcome::kInvalidEndpoint;
    result.failure = "API URL is invalid!";
    return result;
  }
  // A line break in a header value would let the key add headers of its own.
  if (has_control_characters(api_key)) {
    result.failure = "the API key holds control characters";
    std::cout << result.failure << std::endl;
    log_warn("{} call failed: {}", publisher, result.failure);
    return result;
  }
  const Dialect dialect = dialect_of(publisher);
  const ProviderRequest request = build_request(dialect, address->path, model, api_key, prompt);
  const int attempts = std::max(1, settings.attempts);
  for (int attempt_number = 1;; ++attempt_number) {
    Attempt attempt = attempt_call(*address, dialect, request, std::max(1, settings.timeout_seconds));
    result.attempts = attempt_number;
    if (attempt.answered) {
      result.outcome = ProviderOutcome::kAnswered;
      result.answer = std::move(attempt.answer);
      return result;
    }
    result.failure = reason_text(attempt.failure, api_key);
    if (!attempt.retryable || attempt_number >= attempts) break;
    int wait_ms = backoff_wait_ms(attempt_number, settings, jitter_source());
    if (attempt.retry_after) {
      if (*attempt.retry_after * 1000.0 > settings.max_wait_ms) {
        result.failure += " (the provider asks to wait " + std::to_string(static_cast<long long>(*attempt.retry_after)) +
                          " s, longer than allowed)";
        break;
      }
      // Never earlier than asked; a little jitter keeps parallel calls from
      // coming back at the same instant.
      wait_ms = static_cast<int>(*attempt.retry_after * 1000.0) + wait_ms / 8;
    }
    log_warn("{} call refused ({}); try {} of {} in {} ms", publisher, result.failure, attempt_number + 1, attempts,
             wait_ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    result.waited_seconds += wait_ms / 1000.0;
    backoff_ms_total += wait_ms;
  }
  if (result.attempts > 1) result.failure += " (after " + std::to_string(result.attempts) + " tries)";
  std::cout << publisher << " call failed: " << result.failure << std::endl;
  log_warn("{} call failed: {}", publisher, result.failure);
  return result;
}

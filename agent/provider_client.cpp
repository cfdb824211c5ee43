#include "agent/provider_client.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string_view>
#include <thread>

#include "agent/agent_messages.h"
#include "agent/agent_state.h"
#include "agent/provider_endpoints.h"
#include "agent/provider_registry.h"
#include "agent/provider_retry.h"
#include "agent/secret_text.h"
#include "base/json_text.h"
#include "base/logging.h"

using json = nlohmann::json;

const char* const kResearchAssistantMessage = "You are a helpful research assistant";

namespace {

constexpr time_t kConnectTimeoutSeconds = 10;

// The request form of a publisher: its registry row's, or the
// OpenAI-compatible form for a name the registry lacks.
struct RequestForm {
  ProviderDialect dialect = kDefaultProviderDialect;
  ProviderKeyHeader key_header = kBearerKeyHeader;
};

RequestForm request_form_of(const std::string& publisher) {
  const ProviderEntry* entry = find_provider(publisher);
  if (!entry) return {};
  return {entry->dialect, entry->key_header};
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

ProviderRequest build_request(const RequestForm& form, const std::string& endpoint_path, const std::string& model,
                              const std::string& api_key, const std::string& prompt) {
  ProviderRequest request;
  request.path = endpoint_path;
  request.headers.emplace(form.key_header.name, form.key_header.value_prefix + api_key);
  json body;
  if (form.dialect == ProviderDialect::kGeminiGenerateContent) {
    request.path += path_segment(model) + ":generateContent";
    body["contents"] = json::array({{{"parts", json::array({{{"text", prompt}}})}}});
    body["system_instruction"] = {{"parts", json::array({{{"text", kResearchAssistantMessage}}})}};
  } else if (form.dialect == ProviderDialect::kAnthropicMessages) {
    // The Messages API takes the system text as a top-level member (the
    // messages alternate user and assistant only) and requires max_tokens.
    request.headers.emplace("anthropic-version", "2023-06-01");
    body["max_tokens"] = kClaudeMaxTokens;
    body["messages"] = json::array({{{"content", prompt}, {"role", "user"}}});
    body["model"] = model;
    body["stream"] = false;
    body["system"] = kResearchAssistantMessage;
  } else {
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
const json* answer_member(ProviderDialect dialect, const json& reply) {
  switch (dialect) {
    case ProviderDialect::kOpenAiChat: {
      const json* message = member(first_of(reply, "choices"), "message");
      return message && message->is_object() ? member(message, "content") : nullptr;
    }
    case ProviderDialect::kAnthropicMessages:
      return member(first_of(reply, "content"), "text");
    case ProviderDialect::kGeminiGenerateContent: {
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
    const std::string ca_file = agent_state().provider_endpoints.ca_file();
    if (!ca_file.empty() && SSL_CTX_load_verify_locations(tls->ssl_context(), ca_file.c_str(), nullptr) != 1) {
      log_warn("cannot read the CA bundle {}", ca_file);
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

Attempt attempt_call(const EndpointAddress& address, ProviderDialect dialect, const ProviderRequest& request,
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

std::mt19937& jitter_source() {
  thread_local std::mt19937 random(std::random_device{}());
  return random;
}

// The one end of every call that brings no answer: the reason (the key
// already masked) is printed and logged once as "<publisher> call failed:
// <reason>".
ProviderReply failed_call(const std::string& publisher, ProviderReply reply) {
  reply.outcome = ProviderOutcome::kFailed;
  print_console_line(ConsoleStream::kOutput, publisher + " call failed: " + reply.failure, spdlog::level::warn);
  return reply;
}

}  // namespace

long long provider_backoff_ms_total() { return agent_state().provider_backoff_ms_total.load(); }

ProviderReply ask_provider(const std::string& endpoint, const std::string& publisher, const std::string& model,
                           const std::string& api_key, const std::string& prompt,
                           const ProviderCallSettings& settings) {
  ProviderReply result;
  const std::optional<EndpointAddress> address = parse_endpoint_url(endpoint);
  if (!address) {
    print_console_line(ConsoleStream::kOutput, "API URL is invalid!", spdlog::level::warn);
    result.outcome = ProviderOutcome::kInvalidEndpoint;
    result.failure = "API URL is invalid!";
    return result;
  }
  // A line break in a header value would let the key add headers of its own.
  if (has_control_characters(api_key)) {
    result.failure = "the API key holds control characters";
    return failed_call(publisher, std::move(result));
  }
  const RequestForm form = request_form_of(publisher);
  const ProviderRequest request = build_request(form, address->path, model, api_key, prompt);
  for (int attempt_number = 1;; ++attempt_number) {
    Attempt attempt = attempt_call(*address, form.dialect, request, std::max(1, settings.timeout_seconds));
    result.attempts = attempt_number;
    if (attempt.answered) {
      result.outcome = ProviderOutcome::kAnswered;
      result.answer = std::move(attempt.answer);
      return result;
    }
    result.failure = reason_text(attempt.failure, api_key);
    const RetryDecision next =
        decide_retry(attempt_number, attempt.retryable, attempt.retry_after, settings, jitter_source());
    result.failure += next.note;
    if (!next.retry) break;
    log_warn("{} call refused ({}); try {} of {} in {} ms", publisher, result.failure, attempt_number + 1,
             std::max(1, settings.attempts), next.wait_ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(next.wait_ms));
    result.waited_seconds += next.wait_ms / 1000.0;
    agent_state().provider_backoff_ms_total += next.wait_ms;
  }
  if (result.attempts > 1) result.failure += " (after " + std::to_string(result.attempts) + " tries)";
  return failed_call(publisher, std::move(result));
}

// How a provider call ends against providers that misbehave, one row per
// behaviour: a hang, 429 with Retry-After, 5xx then success, 5xx for good,
// a Retry-After beyond the longest wait, broken JSON that echoes the key
// (with 200 and with 401), a valid refusal that echoes it, a reply that
// trickles past the deadline, and a connection closed in the middle of the
// reply. Each row checks the
// outcome, the number of tries, the waits, and that the key is in neither
// the reason nor anything printed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agent/provider_client.h"
#include "agent/provider_retry.h"
#include "agent/secret_text.h"
#include "tests/agent/fake_provider.h"

namespace {

const std::string kKey = "sk-live-0123456789abcdef";

// A server that answers the first request with the head of a reply and
// closes the connection before the body it announced is complete.
class ClosingServer {
 public:
  ClosingServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener_, 4);
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      char buffer[65536];
      (void)::recv(client, buffer, sizeof(buffer), 0);
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n"
                               "{\"choices\":[{\"message\":{\"content\":\"cut";
      (void)::send(client, head.data(), head.size(), MSG_NOSIGNAL);
      ::close(client);
    });
  }
  ~ClosingServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/chat/completions"; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

FakeReply answer() { return openai_reply("the answer"); }

TEST(ProviderBehaviour, EachMisbehaviourEndsAsItShouldWithoutTheKey) {
  struct Case {
    std::string name;
    std::function<FakeReply(int call)> reply;  // call numbers from 1
    ProviderOutcome outcome;
    int attempts;
    std::string reason;  // a part of the failure reason
    double min_wait = 0;
  };
  const std::vector<Case> cases = {
      {"hang", [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(2500)); return answer(); },
       ProviderOutcome::kFailed, 1, "no reply from 127.0.0.1 within 1 s"},
      {"429 with Retry-After",
       [](int call) { return call == 1 ? FakeReply{429, R"({"error":{"message":"slow down"}})", {{"Retry-After", "1"}}} : answer(); },
       ProviderOutcome::kAnswered, 2, "", 1.0},
      {"5xx then success", [](int call) { return call <= 2 ? FakeReply{call == 1 ? 503 : 502, "<html>busy</html>"} : answer(); },
       ProviderOutcome::kAnswered, 3, ""},
      {"5xx for good", [](int) { return FakeReply{500, R"({"error":{"message":"internal"}})"}; },
       ProviderOutcome::kFailed, 3, "HTTP 500: internal (after 3 tries)"},
      {"Retry-After beyond the longest wait",
       [](int) { return FakeReply{429, "{}", {{"Retry-After", "3600"}}}; }, ProviderOutcome::kFailed, 1,
       "asks to wait 3600 s"},
      {"broken JSON echoing the key",
       [](int) { return FakeReply{200, R"({"error": "bad key Bearer )" + kKey}; }, ProviderOutcome::kFailed, 1,
       "HTTP 200: the reply is not JSON"},
      {"broken JSON refusal echoing a cut key",
       [](int) { return FakeReply{401, R"({"error": "bad key )" + kKey.substr(0, 12)}; }, ProviderOutcome::kFailed, 1,
       "HTTP 401"},
      {"valid refusal echoing the key",
       [](int) { return FakeReply{403, R"({"error":{"message":"key )" + kKey + R"( is revoked"}})"}; },
       ProviderOutcome::kFailed, 1, "HTTP 403: key *** is revoked"},
  };
  ProviderCallSettings settings;
  settings.timeout_seconds = 1;
  settings.attempts = 3;
  settings.backoff_ms = 20;
  settings.max_wait_ms = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    FakeProvider provider([&](const RecordedRequest&) { return c.reply(++calls); });
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto started = std::chrono::steady_clock::now();
    const ProviderReply reply = ask_provider(provider.url("/v1/chat/completions"), "OpenAI", "m", kKey, "p", settings);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::string printed = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply.outcome, c.outcome) << reply.failure;
    EXPECT_EQ(reply.attempts, c.attempts);
    EXPECT_EQ(calls.load(), c.attempts);
    EXPECT_GE(reply.waited_seconds, c.min_wait);
    EXPECT_LT(seconds, 1.5 + c.attempts * 0.3 + reply.waited_seconds);
    if (c.outcome == ProviderOutcome::kAnswered) {
      EXPECT_EQ(reply.answer, "the answer");
      EXPECT_EQ(reply.failure.find("HTTP 2"), std::string::npos);
    } else {
      EXPECT_NE(reply.failure.find(c.reason), std::string::npos) << reply.failure;
    }
    for (const std::string& text : {reply.failure, printed}) {
      EXPECT_EQ(text.find(kKey.substr(0, 8)), std::string::npos) << text;
    }
  }

  // A provider that keeps sending a byte now and then is cut off at the
  // deadline too.
  httplib::Server trickle;
  trickle.Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
      if (offset > 40) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      sink.write(" ", 1);
      return true;
    });
  });
  const int trickle_port = trickle.bind_to_any_port("127.0.0.1");
  std::thread trickle_thread([&] { trickle.listen_after_bind(); });
  while (!trickle.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto trickle_start = std::chrono::steady_clock::now();
  const ProviderReply slow = ask_provider("http://127.0.0.1:" + std::to_string(trickle_port) + "/v1/chat/completions",
                                          "OpenAI", "m", kKey, "p", settings);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - trickle_start).count(), 2.0);
  EXPECT_EQ(slow.outcome, ProviderOutcome::kFailed);
  EXPECT_NE(slow.failure.find("within 1 s"), std::string::npos) << slow.failure;
  trickle.stop();
  trickle_thread.join();

  ClosingServer closing;
  const ProviderReply cut = ask_provider(closing.url(), "OpenAI", "m", kKey, "p", settings);
  EXPECT_EQ(cut.outcome, ProviderOutcome::kFailed);
  EXPECT_EQ(cut.attempts, 1);
  EXPECT_NE(cut.failure.find("no complete reply from 127.0.0.1"), std::string::npos) << cut.failure;
}

TEST(ProviderRetry, RetryAfterAndBackOff) {
  EXPECT_EQ(retry_after_seconds(" 7 ", 0), 7.0);
  EXPECT_EQ(retry_after_seconds("Wed, 21 Oct 2015 07:28:00 GMT", 1445412470), 10.0);
  EXPECT_EQ(retry_after_seconds("Wed, 21 Oct 2015 07:28:00 GMT", 1445412490), 0.0);  // already past
  EXPECT_FALSE(retry_after_seconds("soon", 0));
  EXPECT_FALSE(retry_after_seconds("-3", 0));
  for (int status : {429, 500, 503, 529, 599}) EXPECT_TRUE(is_retryable_status(status)) << status;
  for (int status : {400, 401, 403, 404, 408, 600}) EXPECT_FALSE(is_retryable_status(status)) << status;

  ProviderCallSettings settings;
  settings.backoff_ms = 100;
  settings.max_wait_ms = 250;
  std::mt19937 random(1);
  int most[4] = {0, 0, 0, 0};
  for (int draw = 0; draw < 2000; ++draw) {
    for (int retry = 1; retry <= 3; ++retry) most[retry] = std::max(most[retry], backoff_wait_ms(retry, settings, random));
  }
  // Doubling per retry, capped, and spread over the whole range (jitter).
  EXPECT_LE(most[1], 100);
  EXPECT_GT(most[1], 90);
  EXPECT_GT(most[2], 180);
  EXPECT_LE(most[3], 250);
  EXPECT_GT(most[3], 240);
}

// When a refused exchange is tried again, and when the call ends there.
TEST(ProviderRetry, DecisionAfterARefusal) {
  ProviderCallSettings settings;
  settings.attempts = 3;
  settings.backoff_ms = 100;
  settings.max_wait_ms = 5000;
  std::mt19937 random(7);
  struct Case {
    int attempt;
    bool retryable;
    std::optional<double> retry_after;
    bool retry;
    int least_wait_ms, most_wait_ms;
    std::string note;
  };
  const std::vector<Case> cases = {
      {1, false, std::nullopt, false, 0, 0, ""},  // a refusal not worth another try
      {1, false, 1.0, false, 0, 0, ""},           // even when the provider names a wait
      {3, true, std::nullopt, false, 0, 0, ""},   // the last try
      {1, true, std::nullopt, true, 0, 100, ""},  // back-off
      {2, true, std::nullopt, true, 0, 200, ""},
      {1, true, 2.0, true, 2000, 2000 + 100 / 8, ""},  // never earlier than asked
      {1, true, 6.0, false, 0, 0, " (the provider asks to wait 6 s, longer than allowed)"},
  };
  for (const Case& c : cases) {
    const RetryDecision decision = decide_retry(c.attempt, c.retryable, c.retry_after, settings, random);
    SCOPED_TRACE(std::to_string(c.attempt) + (c.retryable ? " retryable" : "") + " " + c.note);
    EXPECT_EQ(decision.retry, c.retry);
    EXPECT_GE(decision.wait_ms, c.least_wait_ms);
    EXPECT_LE(decision.wait_ms, c.most_wait_ms);
    EXPECT_EQ(decision.note, c.note);
  }
}

TEST(SecretText, MaskingCoversWholeAndCutEchoes) {
  const std::string key = "sk-proj-ABCDEFGHIJKL";
  EXPECT_EQ(mask_secret("Bearer sk-proj-ABCDEFGHIJKL end", key), "Bearer *** end");
  EXPECT_EQ(mask_secret("cut sk-proj-ABCD", key), "cut ***");     // the echo stops inside the key
  EXPECT_EQ(mask_secret("twice sk-proj-ABCDEFGHIJKLsk-proj-ABCDEFGHIJKL", key), "twice ******");
  EXPECT_EQ(mask_secret("sk-proj short", key), "sk-proj short");   // less than the key's first 8 characters
  EXPECT_EQ(mask_secret("anything", ""), "anything");
  EXPECT_EQ(without_parser_quote("[json.exception.parse_error.101] parse error at line 1, column 9: syntax error "
                                 "while parsing value - invalid string: missing closing quote; last read: '\"sk-x'"),
            "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while parsing value - "
            "invalid string: missing closing quote");
}

}  // namespace

// A stand-in LLM provider for the agent tests: a plain-HTTP server on a free
// loopback port that records every POST it receives and answers it with
// what the test's `reply` function returns. With `hold_replies`, each
// request waits until the test releases it (`release(n)`), so a test can
// watch a task's progress one answer at a time.
//
// Thread safety: every member may be called from the test thread while the
// server's threads serve requests. The destructor releases held requests
// and stops the server.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct RecordedRequest {
  std::string path;  // the request target as sent (not decoded)
  httplib::Headers headers;
  std::string body;
};

struct FakeReply {
  int status = 200;
  std::string body;
  httplib::Headers headers = {};
};

class FakeProvider {
 public:
  using ReplyFunction = std::function<FakeReply(const RecordedRequest&)>;

  explicit FakeProvider(ReplyFunction reply, bool hold_replies = false)
      : reply_(std::move(reply)), hold_(hold_replies) {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      RecordedRequest request{req.target, req.headers, req.body};
      {
        std::unique_lock<std::mutex> lock(mutex_);
        requests_.push_back(request);
        arrived_.notify_all();
        const size_t number = requests_.size();
        released_changed_.wait(lock, [&] { return !hold_ || released_ >= number || stopping_; });
      }
      const FakeReply reply = reply_(request);
      res.status = reply.status;
      for (const auto& [name, value] : reply.headers) res.set_header(name, value);
      res.set_content(reply.body, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~FakeProvider() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    released_changed_.notify_all();
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Lets the first `count` requests (in arrival order) be answered.
  void release(size_t count) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = count;
    }
    released_changed_.notify_all();
  }

  // Waits (at most 20 s) until `count` requests have arrived.
  bool wait_requests(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return requests_.size() >= count; });
  }

  std::vector<RecordedRequest> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  ReplyFunction reply_;
  const bool hold_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::condition_variable released_changed_;
  std::vector<RecordedRequest> requests_;  // guarded by mutex_
  size_t released_ = 0;                    // guarded by mutex_
  bool stopping_ = false;                  // guarded by mutex_
};

// An OpenAI-compatible reply whose answer is `text`.
inline FakeReply openai_reply(const std::string& text) {
  return {200, R"({"choices":[{"message":{"content":)" + nlohmann::json(text).dump() + R"(,"role":"assistant"}}]})"};
}

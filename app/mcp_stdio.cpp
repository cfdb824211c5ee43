/*
 * Forwards MCP traffic from standard input to the service. run reads lines on the main thread,
 * notes each in the pending table and queues it. kMcpBridgeWorkers worker threads each hold their
 * own keep-alive client; they pop lines, POST them to /mcp and write the answers under out_mutex_.
 * The session id and protocol version taken from a successful initialize are shared under
 * state_mutex_ and added to later requests' headers. probe runs before run.
 */
#include "app/mcp_stdio.h"

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "app/access_policy.h"
#include "base/logging.h"
#include "app/mcp_pending_requests.h"
#include "base/input_limits.h"
#include "rpc/mcp_protocol.h"

namespace {

using json = nlohmann::json;

// How long to wait for the TCP connection, and then for an answer; a call still running after
// kAnswerSeconds comes back as a failed result and is reported as unreachable.
constexpr time_t kConnectSeconds = 5;
constexpr time_t kAnswerSeconds = 600;

std::string service_url(const McpBridgeTarget& target) {
  const std::string host = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
  return "http://" + host + ":" + std::to_string(target.port);
}

class Bridge {
 public:
  explicit Bridge(McpBridgeTarget target) : target_(std::move(target)) {}

  // False (and a message on standard error) when the service does not
  // answer a ping on POST /mcp.
  bool probe() {
    auto client = make_client();
    // A real JSON-RPC request without a session, so its status checks both that the service is
    // reachable and that the access token is accepted.
    const json ping = {{"jsonrpc", "2.0"}, {"id", "lumenfold-agent-probe"}, {"method", "ping"}};
    auto result = client->Post("/mcp", headers(std::nullopt), ping.dump(), "application/json");
    if (!result) {
      print_console_line(ConsoleStream::kError,
                         "lumenfold-agent --mcp: no lumenfold service answers at " + service_url(target_) + " (" +
                             httplib::to_string(result.error()) +
                             "). Start the service first (lumenfold-agent), or give its port with --port N or "
                             "QUIREWISE_HTTP_PORT.",
                         spdlog::level::err);
      return false;
    }
    if (result->status != 200) {
      print_console_line(ConsoleStream::kError,
                         "lumenfold-agent --mcp: the service at " + service_url(target_) + " answered HTTP " +
                             std::to_string(result->status) + " on /mcp: " + input_excerpt(result->body) +
                             (result->status == 401 ? " (set LUMENFOLD_ACCESS_TOKEN to the service's token)" : ""),
                         spdlog::level::err);
      return false;
    }
    return true;
  }

  void run() {
    std::vector<std::thread> workers;
    // Workers start before reading, so lines are forwarded while input continues, and answers can
    // be written in a different order than their requests.
    for (int i = 0; i < kMcpBridgeWorkers; ++i) workers.emplace_back([this] { work(); });
    std::string line;
    while (std::getline(std::cin, line)) {
      // A trailing CR from CRLF input is dropped, and blank or whitespace-only lines are skipped,
      // never forwarded.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      // Parsing does not throw. A line that is not JSON gives a discarded value but is still
      // queued, and its raw text is posted to the service.
      json message = json::parse(line, nullptr, false);
      // Noted before queuing, so the request is already pending when a worker can answer it, and a
      // cancellation read later finds it.
      pending_.note(message);
      {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        queue_.push_back({std::move(line), std::move(message)});
      }
      queue_ready_.notify_one();
      // The line was moved into the queue; clear returns it to a known empty state before getline
      // reuses it.
      line.clear();
    }
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      // Set under the lock, so waiting workers wake, drain what is still queued and then return.
      // join makes run wait for every queued line's answer.
      input_ended_ = true;
    }
    queue_ready_.notify_all();
    for (auto& worker : workers) worker.join();
  }

 private:
  std::unique_ptr<httplib::Client> make_client() const {
    auto client = std::make_unique<httplib::Client>(target_.host, target_.port);
    client->set_connection_timeout(kConnectSeconds);
    client->set_read_timeout(kAnswerSeconds);
    client->set_keep_alive(true);
    client->set_tcp_nodelay(true);
    return client;
  }

  httplib::Headers headers(const std::optional<std::string>& session) const {
    httplib::Headers h = {{"Accept", "application/json, text/event-stream"}};
    if (session && !session->empty()) h.emplace("Mcp-Session-Id", *session);
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      if (!protocol_version_.empty()) h.emplace("MCP-Protocol-Version", protocol_version_);
    }
    if (!target_.access_token.empty()) h.emplace("Authorization", "Bearer " + target_.access_token);
    return h;
  }

  void work() {
    auto client = make_client();
    while (true) {
      Incoming incoming;
      {
        std::unique_lock<std::mutex> lock(queue_mutex_);
        queue_ready_.wait(lock, [this] { return input_ended_ || !queue_.empty(); });
        // Reached with an empty queue only after input has ended, so this is the worker's only
        // exit.
        if (queue_.empty()) return;
        incoming = std::move(queue_.front());
        queue_.pop_front();
      }
      forward(*client, incoming.line, incoming.message);
    }
  }

  void forward(httplib::Client& client, const std::string& line, const json& message) {
    const bool request = lumenfold_mcp::classify_message(message) == lumenfold_mcp::MessageKind::kRequest;
    // An initialize request is sent without the stored session; a 200 answer to it replaces the
    // stored one.
    const bool initialize = request && message["method"] == "initialize";
    std::optional<std::string> session;
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      if (!initialize) session = session_id_;
    }
    auto result = client.Post("/mcp", headers(session), line, "application/json");
    if (result && result->status == 404 && session && !session->empty()) {
      // The service no longer knows the session (it was restarted): go on
      // without one.
      {
        std::lock_guard<std::mutex> lock(state_mutex_);
        // Cleared only if no other worker has already stored a different id, such as one from a
        // concurrent initialize.
        if (session_id_ == *session) session_id_.clear();
      }
      result = client.Post("/mcp", headers(std::nullopt), line, "application/json");
    }
    if (!result) {
      print_console_line(ConsoleStream::kError,
                         "lumenfold-agent --mcp: the service at " + service_url(target_) +
                             " is not reachable: " + httplib::to_string(result.error()),
                         spdlog::level::err);
      // A request gets a JSON-RPC internal error in place of the answer unless it was cancelled;
      // notifications get nothing. take_cancelled also ends the pending entry.
      if (request && !pending_.take_cancelled(message["id"])) {
        write(lumenfold_mcp::error_message(message["id"], lumenfold_mcp::kInternalError,
                                           "the lumenfold service at " + service_url(target_) + " is not reachable (" +
                                               httplib::to_string(result.error()) + ")")
                  .dump());
      }
      return;
    }
    if (initialize && result->status == 200) remember_session(*result);
    // Checked after the POST returns, so a cancellation read while the service worked drops this
    // answer. An empty body writes nothing.
    if (request && pending_.take_cancelled(message["id"])) return;
    if (!result->body.empty()) write(result->body);
  }

  void remember_session(const httplib::Response& response) {
    const json answer = json::parse(response.body, nullptr, false);
    std::lock_guard<std::mutex> lock(state_mutex_);
    // The session id is replaced even when the header is absent, which leaves it empty. The
    // protocol version changes only when result.protocolVersion is a string.
    session_id_ = response.get_header_value("Mcp-Session-Id");
    if (answer.is_object() && answer.contains("result") && answer["result"].is_object() &&
        answer["result"].contains("protocolVersion") && answer["result"]["protocolVersion"].is_string()) {
      protocol_version_ = answer["result"]["protocolVersion"];
    }
  }

  void write(const std::string& text) {
    std::lock_guard<std::mutex> lock(out_mutex_);
    // Flushed line by line so each answer reaches the client at once; the mutex keeps lines from
    // different workers whole.
    std::cout << text << '\n' << std::flush;
  }

  const McpBridgeTarget target_;
  std::mutex queue_mutex_;
  std::condition_variable queue_ready_;
  struct Incoming {
    std::string line;
    json message;  // discarded (not JSON) when the line does not parse
  };
  std::deque<Incoming> queue_;  // guarded by queue_mutex_
  bool input_ended_ = false;       // guarded by queue_mutex_
  mutable std::mutex state_mutex_;
  std::string session_id_;          // guarded by state_mutex_
  std::string protocol_version_;    // guarded by state_mutex_
  McpPendingRequests pending_;
  std::mutex out_mutex_;            // one writer of standard output at a time
};

}  // namespace

McpBridgeTarget mcp_bridge_target(int port, const char* bind_address, const char* access_token) {
  McpBridgeTarget target;
  target.port = port;
  if (bind_address != nullptr && *bind_address != '\0') {
    const std::string address = unbracketed_address(bind_address);
    if (address != "0.0.0.0" && address != "::") target.host = address;
  }
  if (access_token != nullptr) target.access_token = access_token;
  return target;
}

int run_mcp_stdio(const McpBridgeTarget& target) {
  Bridge bridge(target);
  // The probe comes before the start-up line, so with no service the bridge returns 1 and writes
  // nothing to standard output.
  if (!bridge.probe()) return 1;
  print_console_line(ConsoleStream::kError,
                     "lumenfold-agent: MCP server (protocol " + std::string(lumenfold_mcp::kLatestProtocolVersion) +
                         ") on standard input and output, serving the library of the service at " + service_url(target),
                     spdlog::level::info);
  bridge.run();
  return 0;
}

// embedding-server <model file> <tokenizer file> <port>
//
// Answers on 127.0.0.1:<port> only:
// - POST /v1/embeddings with {"input": [texts]} ->
//   {"embeddings": [[numbers] per text], "model": <model id>};
// - GET /v1/models -> {"data": [{"id", "dimensions", "max_tokens",
//   "score_floor"}]} ("score_floor" null when every hit counts).
// Requests run in parallel on a pool of workers. A worker serves one
// connection at a time, so idle kept-alive connections are closed after a
// short time and the pool is larger than the connections the service keeps.
// Requests marked "X-Embedding-Priority: background" (page embedding) are
// computed one at a time by a thread at the lowest priority, so a question
// never waits behind a batch of pages for the CPU.
// It ends when the process that started it ends (Linux parent-death signal),
// so a stopped service leaves no server behind.
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <charconv>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>

#include "tools/embedder.h"

namespace {

// Workers of the HTTP pool: each serves one connection while it is open.
constexpr unsigned kMinWorkers = 16;
// An idle kept-alive connection is closed after this long, giving its worker
// back (the service's connections reconnect on their next call).
constexpr time_t kKeepAliveSeconds = 2;
// Pending connections the kernel queues while every worker is busy (the
// library's own backlog is 5).
constexpr int kListenBacklog = 128;

void answer_error(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(nlohmann::json{{"error", message}}.dump(), "application/json");
}

// One thread at nice 19 that runs background computations in arrival order.
class BackgroundLane {
 public:
  BackgroundLane() : thread_([this] { run(); }) {}
  ~BackgroundLane() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  // Runs `work` on the lane and waits for it.
  void run_and_wait(const std::function<void()>& work) {
    std::packaged_task<void()> task(work);
    std::future<void> done = task.get_future();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(task));
    }
    wake_.notify_one();
    done.get();
  }

 private:
  void run() {
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
    for (;;) {
      std::packaged_task<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};


}  // namespace

int main(int argc, char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // A parent that ended before the signal was armed sends none: this
  // process then belongs to init or to a subreaper. The service names itself
  // in LUMENFOLD_SERVICE_PID; a server started otherwise checks for init.
  const pid_t parent = getppid();
  const char* service = std::getenv("LUMENFOLD_SERVICE_PID");
  if (parent == 1 || (service != nullptr && *service != '\0' && std::to_string(parent) != service)) return 0;

  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <model file> <tokenizer file> <port>\n", argv[0]);
    return 2;
  }
  int port = 0;
  const std::string port_text = argv[3];
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 1 || port > 65535) {
    std::fprintf(stderr, "embedding-server: bad port %s\n", argv[3]);
    return 2;
  }
  std::string error;
  std::unique_ptr<Embedder> embedder = load_embedder(argv[1], argv[2], error);
  if (!embedder) {
    std::fprintf(stderr, "embedding-server: %s\n", error.c_str());
    return 1;
  }

  const ModelInfo info = embedder->info();
  const std::string model_id = info.id;
  nlohmann::json model = {{"id", info.id}, {"dimensions", info.dimensions}, {"max_tokens", nullptr},
                          {"score_floor", nullptr}};
  if (info.max_tokens) model["max_tokens"] = *info.max_tokens;
  if (info.score_floor) model["score_floor"] = *info.score_floor;
  const std::string models = nlohmann::json{{"data", nlohmann::json::array({model})}}.dump();

  BackgroundLane background;
  httplib::Server server;
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(100000);
  server.set_keep_alive_timeout(kKeepAliveSeconds);
  server.set_payload_max_length(64 * 1024 * 1024);
  // Only SO_REUSEADDR: the library's default SO_REUSEPORT would let a second
  // server share the port and take half of the connections.
  socket_t listening = INVALID_SOCKET;
  server.set_socket_options([&listening](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    listening = sock;
  });
  const unsigned workers = std::max(kMinWorkers, 2 * std::thread::hardware_concurrency());
  server.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  server.Post("/v1/embeddings", [&embedder, &model_id, &background](const httplib::Request& req,
                                                                    httplib::Response& res) {
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("input")) return answer_error(res, 400, "body needs \"input\"");
    // The texts are moved out of the parsed body, not copied.
    nlohmann::json input = std::move(body["input"]);
    if (input.is_string()) input = nlohmann::json::array({input});
    if (!input.is_array()) return answer_error(res, 400, "\"input\" must be an array of strings");
    std::vector<std::string> texts;
    texts.reserve(input.size());
    for (auto& text : input) {
      if (!text.is_string()) return answer_error(res, 400, "\"input\" must be an array of strings");
      texts.push_back(std::move(text.get_ref<std::string&>()));
    }
    nlohmann::json embeddings;
    auto compute = [&] { embeddings = embedder->embed_batch(texts); };
    if (req.get_header_value("X-Embedding-Priority") == "background") {
      background.run_and_wait(compute);
    } else {
      compute();
    }
    res.set_content(nlohmann::json{{"embeddings", std::move(embeddings)}, {"model", model_id}}.dump(
                         -1, ' ', false, nlohmann::json::error_handler_t::replace),
                     "application/json");
  });
  server.Get("/v1/models", [&models](const httplib::Request&, httplib::Response& res) {
    res.set_content(models, "application/json");
  });
  if (!server.bind_to_port("127.0.0.1", port)) {
    std::fprintf(stderr, "embedding-server: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  if (listening != INVALID_SOCKET) ::listen(listening, kListenBacklog);
  std::printf("embedding-server listening on 127.0.0.1:%d, model %s\n", port, model_id.c_str());
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}

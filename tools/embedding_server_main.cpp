// embedding-server <model file> <tokenizer file> <port>
//
// Answers POST /v1/embeddings with {"input": [texts]} ->
// {"embeddings": [[numbers] per text], "model": id}, and GET /v1/models with
// {"data": [{"id", "dimensions", "max_tokens", "score_floor"}]}, on
// 127.0.0.1:<port> only, with a pool of worker threads. It ends when the process that started it ends (Linux
// parent-death signal), so a stopped service leaves no server behind.
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tools/embedder.h"

namespace {

void answer_error(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(nlohmann::json{{"error", message}}.dump(), "application/json");
}

}  // namespace

int main(int argc, char** argv) {
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 0;  // the parent ended before the signal was armed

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

  httplib::Server server;
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(100000);
  server.set_payload_max_length(64 * 1024 * 1024);
  // Only SO_REUSEADDR: the library's default SO_REUSEPORT would let a second
  // server share the port and take half of the connections.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  const unsigned workers = std::max(4u, std::thread::hardware_concurrency());
  server.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  server.Post("/v1/embeddings", [&embedder, &model_id](const httplib::Request& req, httplib::Response& res) {
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("input")) return answer_error(res, 400, "body needs \"input\"");
    nlohmann::json input = body["input"];
    if (input.is_string()) input = nlohmann::json::array({input});
    if (!input.is_array()) return answer_error(res, 400, "\"input\" must be an array of strings");
    std::vector<std::string> texts;
    texts.reserve(input.size());
    for (const auto& text : input) {
      if (!text.is_string()) return answer_error(res, 400, "\"input\" must be an array of strings");
      texts.push_back(text.get<std::string>());
    }
    nlohmann::json embeddings = embedder->embed_batch(texts);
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
  std::printf("embedding-server listening on 127.0.0.1:%d, model %s\n", port, model_id.c_str());
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}

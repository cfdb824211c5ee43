#include "semantic/embedding_service.h"

#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <thread>

#include "base/logging.h"
#include "base/platform.h"
#include "base/settings.h"
#include "base/shutdown.h"
#include "base/thread_pool.h"
#include "semantic/embedding_state.h"
#include "semantic/embedding_watchdog.h"
#include "semantic/page_embedding.h"
#include "semantic/vector_engine.h"

const char* const kEmbeddingServerProgram = "embedding-server";
const char* const kEmbeddingModelFile = "model.json";
const char* const kEmbeddingTokenizerFile = "tokenizer.json";

namespace {

// How long start-up waits for a launched server to listen before it lets
// the embedding callers in.
constexpr auto kListenWait = std::chrono::seconds(15);
// An embedding call that takes longer than this is a failed call: a hung
// server must not hold a request or a worker for ever.
constexpr time_t kCallTimeoutSeconds = 60;

httplib::Client& thread_client() {
  thread_local std::unique_ptr<httplib::Client> client;
  thread_local int client_port = 0;
  if (!client || client_port != embedding_server_port) {
    client = std::make_unique<httplib::Client>("127.0.0.1", embedding_server_port);
    client->set_keep_alive(true);
    client->set_tcp_nodelay(true);
    client->set_read_timeout(kCallTimeoutSeconds, 0);
    client->set_write_timeout(kCallTimeoutSeconds, 0);
    client_port = embedding_server_port;
  }
  return *client;
}

}  // namespace

std::string embedding_dir() { return local_llm_root_dir + "/embeddings"; }

EmbeddingReply embed_text(const std::string& text) {
  EmbeddingReply reply;
  const std::string body = nlohmann::json{{"input", nlohmann::json::array({text})}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  httplib::Result result = thread_client().Post("/v1/embeddings", body, "application/json");
  if (!result) {
    reply.error = "embedding call failed: " + httplib::to_string(result.error());
    return reply;
  }
  nlohmann::json answer = nlohmann::json::parse(result->body, nullptr, false);
  if (answer.is_discarded()) {
    reply.error = "unreadable embedding reply";
    return reply;
  }
  reply.ok = true;
  if (!answer.is_object()) return reply;
  auto embeddings = answer.find("embeddings");
  if (embeddings == answer.end() || !embeddings->is_array() || embeddings->empty() ||
      !(*embeddings)[0].is_array())
    return reply;
  for (const auto& number : (*embeddings)[0]) {
    if (!number.is_number()) {
      reply.vector.clear();
      return reply;
    }
    reply.vector.push_back(number.get<float>());
  }
  return reply;
}

std::optional<std::vector<float>> embed_query(const std::string& text) {
  EmbeddingReply reply = embed_text(text);
  if (!reply.ok) log_warn("{}", reply.error);
  if (!reply.ok || reply.vector.size() != static_cast<size_t>(kEmbeddingDim)) return std::nullopt;
  return std::move(reply.vector);
}

void normalizeFast(float* values, size_t count) {
  if (count == 0) return;
  double sum = 0.0;
  for (size_t i = 0; i < count; ++i) sum += static_cast<double>(values[i]) * values[i];
  if (!(sum > 0.0)) return;
  const float factor = static_cast<float>(1.0 / std::sqrt(sum));
  for (size_t i = 0; i < count; ++i) values[i] *= factor;
}

int check_embedding_server() {
  const int status = tcp_port_listening(embedding_server_port);
  if (status == -1) {
    std::cerr << "check llm server cmd error!" << std::endl;
    log_error("check llm server cmd error!");
  }
  return status;
}

int start_embedding_server() {
  const std::string dir = embedding_dir();
  const std::vector<std::string> argv = {dir + "/" + kEmbeddingServerProgram, dir + "/" + kEmbeddingModelFile,
                                         dir + "/" + kEmbeddingTokenizerFile,
                                         std::to_string(embedding_server_port)};
  std::optional<ChildProcess> child = start_child_process(argv, false, false);
  if (!child) {
    log_info("start llm failed");
    return -1;
  }
  const pid_t pid = child->pid;
  log_info("embedding server started (pid {}, port {})", pid, embedding_server_port);
  add_shutdown_hook("embedding server", [pid] { ::kill(pid, SIGTERM); });
  const int status = wait_child(pid);
  log_info("embedding server ended with status {}", status);
  return 0;
}

void check_sqlite_vexdb_ready() {
  struct stat st {};
  if (!is_embedding_server_ok && ::stat(embedding_dir().c_str(), &st) == 0) {
    if (is_embedding_package_downloaded) {
      if (check_embedding_server() != 0) {
        start_embedding_watchdog();
        const auto deadline = std::chrono::steady_clock::now() + kListenWait;
        while (tcp_port_listening(embedding_server_port) != 0 && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      is_embedding_server_ok = true;
      // Also watches a server found listening: started again if it stops.
      start_embedding_watchdog();
    } else {
      std::cout << "is_embedding_package_downloaded is false!" << std::endl;
      log_warn("is_embedding_package_downloaded is false!");
    }
  }
  if (!init_vdb_engines()) {
    std::cerr << "init vector db failed!" << std::endl;
    log_error("init vector db failed!");
  }
  vector_tables_opened();
}

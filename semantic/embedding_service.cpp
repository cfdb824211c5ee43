/*
 * Talks to the local embedding server over pooled kept-alive HTTP connections. Texts are posted to
 * "/v1/embeddings" and the replies are read into vectors, aligned one per text. The model's
 * description comes from "/v1/models" and is held in `EmbeddingModelCache`. Every reply naming a
 * different model marks that cache stale, so the next `embedding_model` call asks the server
 * again. The file also fits and normalises query vectors, launches the server process and waits
 * for it, and runs the start-up readiness check that opens the vector tables.
 */
#include "semantic/embedding_service.h"

#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <thread>

#include "base/logging.h"
#include "base/platform.h"
#include "base/settings.h"
#include "base/shutdown.h"
#include "base/thread_pool.h"
#include "semantic/semantic_state.h"
#include "semantic/embedding_connections.h"
#include "semantic/embedding_watchdog.h"
#include "semantic/page_embedding.h"

// These names build both the server's command line at 713 and the package file list.
const char* const kEmbeddingServerProgram = "embedding-server";
const char* const kEmbeddingModelFile = "model.json";
const char* const kEmbeddingTokenizerFile = "tokenizer.json";

namespace {

// How long start-up waits for a launched server to listen before it lets
// the embedding callers in.
constexpr auto kListenWait = std::chrono::seconds(15);

// POSTs `body` to "/v1/embeddings". A kept-alive connection the server has
// closed meanwhile (its idle time-out) fails at once: the call is made once
// more on a new connection.
httplib::Result post_embeddings(const std::string& body, EmbeddingPriority priority) {
  httplib::Headers headers;
  if (priority == EmbeddingPriority::kBackground) headers.emplace("X-Embedding-Priority", "background");
  // A failure on a reused connection marks it broken and loops once more. The second attempt
  // returns whatever it gets, and so does a first attempt on a new connection. Each lease is
  // returned to the pool at the end of its iteration, and a broken one is closed then.
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<EmbeddingConnections::Lease> lease = semantic_state().embedding_connections().take();
    httplib::Result result = lease->client().Post("/v1/embeddings", headers, body, "application/json");
    if (result) return result;
    lease->mark_broken();
    if (!lease->reused() || attempt > 0) return result;
  }
}


// Any transport failure, non-200 status or unexpected shape gives nullopt. Only a transport
// failure closes the connection. Only the first entry of "data" is read. A missing or non-integer
// "dimensions" becomes 0, and "max_tokens" is clamped to at least 0.
std::optional<EmbeddingModel> ask_model() {
  std::unique_ptr<EmbeddingConnections::Lease> lease = semantic_state().embedding_connections().take();
  httplib::Result result = lease->client().Get("/v1/models");
  if (!result) {
    lease->mark_broken();
    return std::nullopt;
  }
  if (result->status != 200) return std::nullopt;
  const nlohmann::json answer = nlohmann::json::parse(result->body, nullptr, false);
  if (!answer.is_object() || !answer.contains("data") || !answer["data"].is_array() || answer["data"].empty())
    return std::nullopt;
  const nlohmann::json& entry = answer["data"][0];
  if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string()) return std::nullopt;
  EmbeddingModel model;
  model.id = entry["id"].get<std::string>();
  auto int_member = [&entry](const char* name) {
    auto it = entry.find(name);
    return it != entry.end() && it->is_number_integer() ? it->get<int>() : 0;
  };
  model.dimensions = int_member("dimensions");
  model.max_tokens = std::max(0, int_member("max_tokens"));
  auto floor = entry.find("score_floor");
  if (floor != entry.end() && floor->is_number()) model.score_floor = floor->get<double>();
  return model;
}

}  // namespace

std::string embedding_dir() { return local_llm_root_dir + "/embeddings"; }

// `error` is set only when the call fails or the reply does not parse. A parsed reply of another
// shape, or one holding any non-number, gives `ok` with an empty vector.
EmbeddingReply embed_text(const std::string& text) {
  EmbeddingReply reply;
  const std::string body = nlohmann::json{{"input", nlohmann::json::array({text})}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  httplib::Result result = post_embeddings(body, EmbeddingPriority::kInteractive);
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

EmbeddingBatch embed_texts(const std::vector<std::string>& texts, EmbeddingPriority priority) {
  EmbeddingBatch batch;
  // An empty input makes no call and succeeds with no vectors.
  if (texts.empty()) {
    batch.ok = true;
    return batch;
  }
  const std::string body =
      nlohmann::json{{"input", texts}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  httplib::Result result = post_embeddings(body, priority);
  if (!result) {
    batch.error = "embedding call failed: " + httplib::to_string(result.error());
    return batch;
  }
  const nlohmann::json answer = nlohmann::json::parse(result->body, nullptr, false);
  if (!answer.is_object()) {
    batch.error = "unreadable embedding reply (HTTP " + std::to_string(result->status) + ")";
    return batch;
  }
  auto embeddings = answer.find("embeddings");
  // The reply must hold exactly one entry per text, else the server's own "error" message is
  // reported when it gives one.
  if (embeddings == answer.end() || !embeddings->is_array() || embeddings->size() != texts.size()) {
    auto message = answer.find("error");
    batch.error = message != answer.end() && message->is_string() ? "embedding server: " + message->get<std::string>()
                                                                   : "embedding reply without one vector per text";
    return batch;
  }
  batch.vectors.reserve(texts.size());
  for (const auto& embedding : *embeddings) {
    std::vector<float> vector;
    // An entry that is not an array, or holds a non-number, becomes an empty vector rather than
    // being skipped, so `vectors[i]` still belongs to `texts[i]`.
    if (embedding.is_array()) {
      vector.reserve(embedding.size());
      for (const auto& number : embedding) {
        if (!number.is_number()) {
          vector.clear();
          break;
        }
        vector.push_back(number.get<float>());
      }
    }
    batch.vectors.push_back(std::move(vector));
  }
  auto model = answer.find("model");
  if (model != answer.end() && model->is_string()) {
    batch.model = model->get<std::string>();
    // Noting the model marks the cache stale when the id differs from the known one.
    note_embedding_model(batch.model);
  }
  batch.ok = true;
  return batch;
}

// The outer optional is empty when stale, meaning ask the server. Otherwise it holds the last
// stored model, which itself may be empty if none was stored.
std::optional<std::optional<EmbeddingModel>> EmbeddingModelCache::fresh() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stale_) return std::nullopt;
  return known_;
}

std::optional<EmbeddingModel> EmbeddingModelCache::store(const std::optional<EmbeddingModel>& model) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A failed ask leaves the known model and the staleness as they were: the old description is
  // served, and the next call asks again.
  if (model) {
    if (!known_ || known_->id != model->id)
      log_info("embedding model {} ({} numbers, {} tokens)", model->id, model->dimensions, model->max_tokens);
    known_ = model;
    stale_ = false;
  }
  return known_;
}

void EmbeddingModelCache::note(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!known_ || known_->id != id) stale_ = true;
}

std::optional<EmbeddingModel> embedding_model() {
  EmbeddingModelCache& cache = semantic_state().embedding_model_cache();
  if (std::optional<std::optional<EmbeddingModel>> known = cache.fresh()) return *known;
  return cache.store(ask_model());
}

void note_embedding_model(const std::string& id) { semantic_state().embedding_model_cache().note(id); }

// Pads with zeros up to the table width; zeros change neither inner products nor length. For
// example, with a width of 5, [a, b, c] becomes [a, b, c, 0, 0]. An empty vector or one wider than
// the table is refused.
bool fit_to_table_dim(std::vector<float>& vector) {
  if (vector.empty() || vector.size() > static_cast<size_t>(kEmbeddingDim)) return false;
  vector.resize(static_cast<size_t>(kEmbeddingDim), 0.0f);
  return true;
}

std::optional<std::vector<float>> embed_query(const std::string& text, std::string* model) {
  EmbeddingBatch batch = embed_texts({text}, EmbeddingPriority::kInteractive);
  if (!batch.ok) {
    log_warn("{}", batch.error);
    return std::nullopt;
  }
  if (model != nullptr) *model = batch.model;
  // `ok` implies exactly one entry for the one text, so index 0 exists.
  std::vector<float> vector = std::move(batch.vectors[0]);
  if (!fit_to_table_dim(vector)) return std::nullopt;
  return vector;
}

// The squares are summed in double. For example, [3, 4] sums to 25, giving a factor of 0.2 and
// [0.6, 0.8]. A zero or NaN sum leaves the values unchanged.
void normalizeFast(float* values, size_t count) {
  if (count == 0) return;
  double sum = 0.0;
  for (size_t i = 0; i < count; ++i) sum += static_cast<double>(values[i]) * values[i];
  if (!(sum > 0.0)) return;
  const float factor = static_cast<float>(1.0 / std::sqrt(sum));
  for (size_t i = 0; i < count; ++i) values[i] *= factor;
}

int check_embedding_server() {
  // 0 means listening, as the wait at 736 reads it; -1 is an error, which is logged.
  const int status = tcp_port_listening(embedding_server_port);
  if (status == -1) {
    print_console_line(ConsoleStream::kError, "check llm server cmd error!", spdlog::level::err);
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
  // Blocks until the server exits, so the caller's thread is held for the server's whole life. The
  // SIGTERM hook ends it at shutdown.
  const int status = wait_child(pid);
  log_info("embedding server ended with status {}", status);
  return 0;
}

void check_sqlite_vexdb_ready() {
  struct stat st {};
  // Runs only while the server is not yet marked ready and the embedding directory exists.
  if (!semantic_state().is_embedding_server_ok && ::stat(embedding_dir().c_str(), &st) == 0) {
    if (semantic_state().is_embedding_package_downloaded) {
      if (check_embedding_server() != 0) {
        start_embedding_watchdog();
        const auto deadline = std::chrono::steady_clock::now() + kListenWait;
        // Polls every 20 ms for up to `kListenWait`. The server is marked ready afterwards even if
        // the deadline passed without it listening.
        while (tcp_port_listening(embedding_server_port) != 0 && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      semantic_state().is_embedding_server_ok = true;
      // Also watches a server found listening: started again if it stops.
      start_embedding_watchdog();
    } else {
      print_console_line(ConsoleStream::kOutput, "is_embedding_package_downloaded is false!", spdlog::level::warn);
    }
  }
  // The vector engines are initialised whether or not the server check ran.
  if (!semantic_state().vector_engine().init_vdb_engines()) {
    print_console_line(ConsoleStream::kError, "init vector db failed!", spdlog::level::err);
  }
  vector_tables_opened();
}

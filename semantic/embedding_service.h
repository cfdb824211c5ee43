// The embedding server as the service uses it: the one-text embedding call
// over loopback HTTP, the port check, starting the server program, the
// start-up readiness step, and vector normalisation.
//
// Thread safety: every function may be called from any thread. Calls share
// a small pool of kept-alive connections to the server (at most
// `kEmbeddingConnections` at once; a caller beyond that waits for one).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "semantic/embedding_connections.h"

// Files of the embedding package under <root>/embeddings.
extern const char* const kEmbeddingServerProgram;  // "embedding-server"
extern const char* const kEmbeddingModelFile;      // "model.json"
extern const char* const kEmbeddingTokenizerFile;  // "tokenizer.json"
std::string embedding_dir();                       // <root>/embeddings

// What an embedding call gave: the first embedding of the reply as floats
// (empty when the reply held none), or `error` for a failed call or an
// unreadable reply.
struct EmbeddingReply {
  bool ok = false;
  std::vector<float> vector;
  std::string error;
};

// POSTs {"input": [text]} to 127.0.0.1:<embedding port>/v1/embeddings.
EmbeddingReply embed_text(const std::string& text);

// How urgent an embedding call is: a question someone waits for, or page
// embedding that trails indexing (the server computes it at its lowest
// priority, behind every question).
enum class EmbeddingPriority { kInteractive, kBackground };

// What one batched call gave: one vector per text in input order (each as
// the server sent it), and the id of the model that made them ("" when the
// reply names none). `ok` false with `error` for a failed call, an
// unreadable reply or a reply without one vector per text.
struct EmbeddingBatch {
  bool ok = false;
  std::vector<std::vector<float>> vectors;
  std::string model;
  std::string error;
};

// POSTs {"input": texts} once; an empty list gives an empty, ok batch.
EmbeddingBatch embed_texts(const std::vector<std::string>& texts, EmbeddingPriority priority);

// The model the embedding server runs, as its GET "/v1/models" describes it.
struct EmbeddingModel {
  std::string id;
  int dimensions = 0;
  int max_tokens = 0;  // tokens the model reads of a text; 0 = the whole text
  // Inner product below which the model's vector hits carry no meaning;
  // none when every hit counts.
  std::optional<double> score_floor;
};

// The server's model, asked once and asked again after a reply named another
// model (`note_embedding_model`); nullopt while the server cannot tell (not
// running, or a server without "/v1/models").
std::optional<EmbeddingModel> embedding_model();
// Remembers that the server answered with model `id`: a model other than the
// known one makes the next `embedding_model` ask the server again.
void note_embedding_model(const std::string& id);

// The model the server was last found to run, owned by the semantic state.
// Thread safety: every member may be called from any thread.
class EmbeddingModelCache {
 public:
  // The known model (nullopt inside when none is known), or nullopt when
  // the server must be asked again.
  std::optional<std::optional<EmbeddingModel>> fresh() const;
  // Keeps what the server said (nothing when it could not tell) and answers
  // the model now known.
  std::optional<EmbeddingModel> store(const std::optional<EmbeddingModel>& model);
  // The server answered with model `id`: another model than the known one
  // makes the cache stale.
  void note(const std::string& id);

 private:
  mutable std::mutex mutex_;
  // Guarded by mutex_:
  std::optional<EmbeddingModel> known_;
  bool stale_ = true;
};

// Vectors of the tables hold `kEmbeddingDim` numbers: a shorter model vector
// is padded with zeros (inner products and distances are unchanged).
// Returns false for a vector longer than that or empty.
bool fit_to_table_dim(std::vector<float>& vector);

// A query vector: the embedding when the call worked, padded to the tables'
// 768 numbers (`fit_to_table_dim`), else nullopt. `model` (when given) gets
// the id of the model that made it.
std::optional<std::vector<float>> embed_query(const std::string& text, std::string* model = nullptr);

// 0 listening, -1 cannot check, -2 port unused, -3 port used but not
// listening.
int check_embedding_server();
// Runs the server program (argument vector, no shell) and waits for it to
// end: 0 when it ran and ended, -1 when it could not be started. The server
// is stopped by a shutdown hook and, being started with a parent-death
// signal, ends with the service in any case.
int start_embedding_server();
// Start-up: when the package is present, starts the server unless
// something listens on the port and sets `is_embedding_server_ok`; then
// opens the vector tables.
void check_sqlite_vexdb_ready();

// Scales `values` in place to unit Euclidean length (all-zero stays zero).
void normalizeFast(float* values, size_t count);

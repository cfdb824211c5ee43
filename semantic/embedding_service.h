// The embedding server as the service uses it: the one-text embedding call
// over loopback HTTP, the port check, starting the server program, the
// start-up readiness step, and vector normalisation.
//
// Thread safety: every function may be called from any thread; each thread
// keeps its own connection to the server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// A query vector: the embedding when the call worked and it holds exactly
// 768 numbers, else nullopt.
std::optional<std::vector<float>> embed_query(const std::string& text);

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

// The semantic layer's process-wide objects, gathered in one object that the
// service's start-up builds and owns (app/service_runtime.h); the layer's
// code reaches it through `semantic_state()`.
//
// Thread safety: each member states its own. Lifetime: the members live as
// long as the state; references handed out stay valid as long.
#pragma once

#include <atomic>
#include <memory>

#include "base/process_object.h"
#include "semantic/vector_engine.h"

class AddBatchQueue;
class AddJournal;
class EmbeddingConnections;
class EmbeddingModelCache;
class EmbeddingWatchdog;
class PassageStores;
class ReembeddingPass;
class VectorStartup;

class SemanticState {
 public:
  SemanticState();
  ~SemanticState();
  SemanticState(const SemanticState&) = delete;
  SemanticState& operator=(const SemanticState&) = delete;

  // Flags of the embedding service, read by the vector routes, the agent
  // tasks and the model routes. The embedding program and its files are
  // present under <root>/embeddings:
  std::atomic<bool> is_embedding_package_downloaded{false};
  // The service found the embedding server listening or launched it (the
  // watchdog keeps it following the server):
  std::atomic<bool> is_embedding_server_ok{false};

  // The vector engine library, its tables and `vdb_engines` (vector_engine.h).
  VectorEngine& vector_engine() { return vector_engine_; }
  // Kept-alive connections to the embedding server and the model it runs
  // (embedding_connections.h, embedding_service.h).
  EmbeddingConnections& embedding_connections() { return *embedding_connections_; }
  EmbeddingModelCache& embedding_model_cache() { return *embedding_model_cache_; }
  // The embedding server's keeper (embedding_watchdog.h).
  EmbeddingWatchdog& embedding_watchdog() { return *embedding_watchdog_; }
  // "/add" batches waiting for the embedding server, and their journal
  // (add_batches.h, add_journal.h).
  AddBatchQueue& add_batches() { return *add_batches_; }
  AddJournal& add_journal() { return *add_journal_; }
  // Passage vectors of the local-documents tables and the re-embedding
  // pass (passage_embedding.h).
  PassageStores& passage_stores() { return *passage_stores_; }
  ReembeddingPass& reembedding_pass() { return *reembedding_pass_; }
  // Start-up milestones page embedding waits for (page_embedding.h).
  VectorStartup& vector_startup() { return *vector_startup_; }

 private:
  VectorEngine vector_engine_;
  std::unique_ptr<EmbeddingConnections> embedding_connections_;
  std::unique_ptr<EmbeddingModelCache> embedding_model_cache_;
  std::unique_ptr<EmbeddingWatchdog> embedding_watchdog_;
  std::unique_ptr<AddBatchQueue> add_batches_;
  std::unique_ptr<AddJournal> add_journal_;
  std::unique_ptr<PassageStores> passage_stores_;
  std::unique_ptr<ReembeddingPass> reembedding_pass_;
  std::unique_ptr<VectorStartup> vector_startup_;
};

inline SemanticState& semantic_state() { return ProcessObject<SemanticState>::get(); }

/*
 * Each owned member is built in the constructor; the destructor is defaulted here, where the
 * forward-declared types are complete, so that the unique_ptr members can delete them.
 */
#include "semantic/semantic_state.h"

#include "semantic/add_batches.h"
#include "semantic/add_journal.h"
#include "semantic/embedding_connections.h"
#include "semantic/embedding_service.h"
#include "semantic/embedding_watchdog.h"
#include "semantic/page_embedding.h"
#include "semantic/passage_embedding.h"

SemanticState::SemanticState()
    : embedding_connections_(std::make_unique<EmbeddingConnections>()),
      embedding_model_cache_(std::make_unique<EmbeddingModelCache>()),
      embedding_watchdog_(std::make_unique<EmbeddingWatchdog>()),
      add_batches_(std::make_unique<AddBatchQueue>()),
      add_journal_(std::make_unique<AddJournal>()),
      passage_stores_(std::make_unique<PassageStores>()),
      reembedding_pass_(std::make_unique<ReembeddingPass>()),
      vector_startup_(std::make_unique<VectorStartup>()) {}

SemanticState::~SemanticState() = default;

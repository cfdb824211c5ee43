#include "app/startup.h"

#include <chrono>
#include <mutex>
#include <thread>

#include <cstdlib>

#include "agent/provider_endpoints.h"
#include "agent/task_pipeline.h"
#include "agent/task_store.h"
#include "ingest/documents_jobs.h"
#include "ingest/indexing_journal.h"
#include "ingest/indexing_state.h"
#include "ingest/library_rescan.h"
#include "ingest/zotero_library.h"
#include "ingest/pdf_text.h"
#include "models/local_llm_init.h"
#include "models/local_model_catalogue.h"
#include "rpc/meta_cache.h"
#include "semantic/add_batches.h"
#include "semantic/embedding_package.h"
#include "semantic/page_embedding.h"
#include "base/logging.h"
#include "base/settings.h"
#include "base/thread_pool.h"

namespace {

void init_lumenfold_mcp() { init_lumenfold_mcp_server(get_zotero_data_dir()); }


}  // namespace

void resume_library_indexing() {
  if (auto dir = remembered_zotero_data_dir()) set_zotero_data_dir(*dir);
  if (!documents_jobs_unfinished()) return;
  // Queued before the first request can ask "indexStatus"; the documents-job
  // thread runs it once the stored indexes are loaded.
  log_info("resuming the documents job cut short by the last stop");
  try {
    if (!queue_storage_scan(false)) note_documents_jobs_drained();
  } catch (const std::exception& e) {
    log_error("cannot resume the documents job: {}", e.what());
  }
}

void connect_layers() {
  apply_provider_endpoint_overrides([](const char* name) { return std::getenv(name); });
  set_pages_added_hook(embed_added_pages);
  set_library_changed_hook(quirewise_rpc::invalidate_meta_cache);
}

void queue_startup_jobs() {
  thread_pool().enqueue(checkAllLocalModels);
  thread_pool().enqueue(init_local_llm);
  thread_pool().enqueue(init_lumenfold_mcp);
  // Pages "/add" acknowledged before the last stop and not yet stored.
  thread_pool().enqueue(replay_add_journal);
}

void queue_stored_state_loading() {
  // The task database first; only when it opened are the full-text indexes
  // loaded (private, then general).
  thread_pool().enqueue([] {
    if (init_sqlite3()) {
      load_full_text_indexes();
      full_text_indexes_loaded();
    } else {
      mark_full_text_indexes_settled();
    }
  });
}

void start_long_lived_threads() {
  std::thread(agent_processing_task).detach();
  std::thread(mydocs_processing_task).detach();
}

#include "ingest/indexing_state.h"

#include <algorithm>

#include "base/settings.h"
#include "base/shutdown.h"
#include "text_search/inverted_index.h"

std::atomic<int32_t> global_docid{0};
std::mutex g_extra_meta_mutex;
std::map<std::string, DocumentMeta> extraDocsMeta;

namespace {
std::atomic<bool> g_indexes_settled{false};
}  // namespace

bool full_text_indexes_settled() { return g_indexes_settled.load(); }
void mark_full_text_indexes_settled() { g_indexes_settled.store(true); }

void load_full_text_indexes() {
  load_index(general_text_index_dir, private_text_index_dir);
  const int32_t largest = std::max(mydocs_text_index().maxStoredDocId(), mydocs_private_text_index().maxStoredDocId());
  int32_t current = global_docid.load();
  while (current <= largest && !global_docid.compare_exchange_weak(current, largest + 1)) {
  }
  add_shutdown_hook("full-text indexes", commit_documents_indexes);
  mark_full_text_indexes_settled();
}

void commit_documents_indexes() {
  mydocs_private_text_index().commit();
  mydocs_text_index().commit();
}

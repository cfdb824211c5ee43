/*
 * Tracks start-up's loading of the stored full-text indexes and performs that loading.
 * `FullTextIndexReadiness` keeps its begun/ended/settled flags under one mutex and wakes waiters
 * on begin and end. `load_full_text_indexes` marks loading begun, loads both indexes, and moves
 * `global_docid` past every stored number. It then registers the commit shutdown hook and marks
 * the indexes settled; a guard marks loading ended on any exit.
 */
#include "ingest/indexing_state.h"

#include <algorithm>

#include "base/settings.h"
#include "base/shutdown.h"
#include "ingest/ingest_state.h"
#include "text_search/inverted_index.h"

void FullTextIndexReadiness::mark_loading_begun() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    begun_ = true;
  }
  // Notifies after the lock is released, so woken waiters can take it at once.
  changed_.notify_all();
}

void FullTextIndexReadiness::mark_loading_ended() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
}

// No waiter depends on `settled_`, so nothing is notified.
void FullTextIndexReadiness::mark_settled() {
  std::lock_guard<std::mutex> lock(mutex_);
  settled_ = true;
}

bool FullTextIndexReadiness::settled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return settled_;
}

bool FullTextIndexReadiness::wait_until_loading_ended(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Example: if loading never begins, this returns false after `limit`; if it began, the second
  // wait has no limit.
  changed_.wait_for(lock, limit, [this] { return begun_ || ended_; });
  if (begun_) changed_.wait(lock, [this] { return ended_; });
  return ended_;
}

bool full_text_indexes_settled() { return ingest_state().full_text_indexes.settled(); }
void mark_full_text_indexes_settled() { ingest_state().full_text_indexes.mark_settled(); }

void load_full_text_indexes() {
  FullTextIndexReadiness& readiness = ingest_state().full_text_indexes;
  readiness.mark_loading_begun();
  // Loading ends however it ends, so that no documents job waits for ever.
  struct LoadingEnd {
    FullTextIndexReadiness& readiness;
    // The destructor also runs when `load_index` throws, so the documents-job thread is released
    // even then.
    ~LoadingEnd() { readiness.mark_loading_ended(); }
  } loading_end{readiness};
  load_index(general_text_index_dir, private_text_index_dir);
  const int32_t largest = std::max(mydocs_text_index().maxStoredDocId(), mydocs_private_text_index().maxStoredDocId());
  std::atomic<int32_t>& global_docid = ingest_state().global_docid;
  int32_t current = global_docid.load();
  // Only ever raises the counter: stored maximum 41 with current 10 gives 42; current 50 stays. A
  // failed exchange reloads `current`, and the loop retries while it is still too low.
  while (current <= largest && !global_docid.compare_exchange_weak(current, largest + 1)) {
  }
  add_shutdown_hook("full-text indexes", commit_documents_indexes);
  readiness.mark_settled();
}

void commit_documents_indexes() {
  // Commits the private index first, then the general one.
  mydocs_private_text_index().commit();
  mydocs_text_index().commit();
}

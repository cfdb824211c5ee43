// Process-wide state shared by every ingestion road (PDF worker stage,
// Office files, Zotero storage items, group items), held by the layer's
// state object (ingest_state.h):
//
// - `global_docid`: source document numbers, taken with fetch_add(1).
// - Source identities are not kept here: each index records its own
//   (`InvertedIndex::recordSourceIdentity`, an atomic test-and-record).
// - `extraDocsMeta`: the plug-in's item metadata by item key, replaced whole
//   per key, never removed; read and written only under `g_extra_meta_mutex`.
// - whether start-up has loaded the stored full-text indexes, which the
//   documents-job thread waits for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "text_search/document.h"

// The plug-in's item metadata. Every member is read and written only under
// `g_extra_meta_mutex`, which is never held while another lock of the layer
// or an index's lock is taken.
struct PluginItemMetadata {
  std::mutex g_extra_meta_mutex;
  std::map<std::string, DocumentMeta> extraDocsMeta;
  // Items whose abstract waits for their first page (item_metadata.h).
  std::set<std::string> first_page_pending;
};

// Start-up's progress in loading the stored full-text indexes.
// Thread safety: every member may be called from any thread.
class FullTextIndexReadiness {
 public:
  // Loading has begun: it will end (mark_loading_ended), however long it takes.
  void mark_loading_begun();
  // Loading has ended: the indexes hold what was stored and the document
  // numbers are past the stored ones (or loading failed half-way).
  void mark_loading_ended();
  // Start-up has loaded the indexes or has given up on loading them.
  void mark_settled();
  bool settled() const;
  // Waits until loading has ended. When loading has not begun within
  // `limit` (start-up never loads), returns then; once loading has begun,
  // waits for its end without limit. True when loading has ended.
  bool wait_until_loading_ended(std::chrono::milliseconds limit);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;  // signalled when loading begins or ends
  bool begun_ = false;    // guarded by mutex_
  bool ended_ = false;   // guarded by mutex_
  bool settled_ = false;  // guarded by mutex_
};

// Start-up: loads the private index from `private_text_index_dir`, then the
// general index from `general_text_index_dir`, seeds `global_docid` past
// every source number stored in either index (so numbers stay unique across
// runs), registers a shutdown hook that seals and writes both indexes, and
// marks the indexes loaded (which releases the documents-job thread).
void load_full_text_indexes();

// True once start-up has loaded the stored indexes (or has given up on
// loading them); until then the indexes look empty, and the library status
// says "building" instead of "missing" or "ready". Start-up calls
// mark_full_text_indexes_settled when it gives up on loading.
bool full_text_indexes_settled();
void mark_full_text_indexes_settled();

// Seals and writes what both full-text indexes hold unwritten (nothing for an
// index that has no directory yet). Run after every documents job, group
// batch and at shutdown.
void commit_documents_indexes();

// Putting page vectors into the vector tables.
//
// - `write_to_vexdb`: pages the plug-in sends through "/add", stored with
//   their text, page number and source in the page table named by the key;
//   a page's vector is the mean of its passages' (`embed_page_text`), so a
//   model with a short window still reads the whole page.
// - Index pages: every page the documents jobs or group indexing add to the
//   general (private) full-text index is embedded into "LumenFoldGeneral"
//   ("LumenFoldPrivate") with "_id" = the page's index document id, on the
//   single worker of `mydocs_embedding_thread_pool()`, so "/searchContext"
//   can fuse vector hits with the full-text ranking. That worker (and the
//   table's index training it starts) runs at nice 19: during a documents
//   job the vectors trail the full-text index and catch up afterwards. Pages
//   the tables lack, or whose vectors another model made, are embedded in
//   the background once start-up has both loaded the full-text indexes and
//   opened the vector tables (`queue_reembedding`).
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ingest/pages_added_hook.h"

class VectorTable;

// A "/add" key is a table directory name: 1 to 128 bytes of ASCII letters,
// digits, '-', '_' and '.', and not "." or "..".
bool is_valid_table_key(const std::string& key);

// What storing a batch of "/add" pages came to.
struct PageBatchOutcome {
  size_t stored = 0;
  size_t failed = 0;      // pages tried and not stored (not retried)
  std::string first_error;  // why the first of them failed
  size_t next = 0;        // first page not tried: the batch's size when done
  bool no_table = false;  // the table could not be had: nothing tried
};

// Stores pages[first..] in the page table `key`, opened or created on first
// use. Stops early (next < size) when the embedding server cannot be reached
// (it is down or being started again); the caller tries the rest later.
// Pages it cannot read are counted as failed and reported in one line.
PageBatchOutcome write_to_vexdb(const std::string& key, const nlohmann::json& pages, size_t first = 0);

// Start-up has opened the vector tables (or given up on them).
bool vector_tables_are_open();

// Embeds `pages` into the general (private) local-documents table, one
// document per page keyed by its index id, from the page's passages
// (passage_embedding.h). Returns how many were stored.
size_t process_embeddings_task(bool is_private, const std::vector<AddedPage>& pages);

// The general (private) local-documents table, created when missing; null
// when it cannot be created. Called on the embedding worker only.
const VectorTable* local_documents_table(bool is_private);

// The ingestion hook: queues the pages for embedding into the table of
// their index.
void embed_added_pages(bool is_private, std::vector<AddedPage> pages);

// Start-up milestones; the background embedding of already indexed pages
// starts when both have happened.
void full_text_indexes_loaded();
void vector_tables_opened();

// The start-up milestones, owned by the semantic state. Thread safety:
// every member may be called from any thread.
class VectorStartup {
 public:
  // Waits until start-up has opened the vector tables, at most `limit` from
  // the first wait of the process (later waits share that deadline); whether
  // they are open.
  bool wait_for_tables(std::chrono::steady_clock::duration limit);
  bool tables_opened() const;
  // Marks a milestone; true when this call completed both.
  bool mark_tables_opened();
  bool mark_indexes_loaded();
  // Logs that indexed pages are not embedded, the first time only.
  void warn_not_ready_once();

 private:
  bool mark(bool VectorStartup::*milestone);

  mutable std::mutex mutex_;
  std::condition_variable opened_;
  // Guarded by mutex_:
  bool tables_opened_ = false;
  bool indexes_loaded_ = false;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::once_flag not_ready_logged_;
};

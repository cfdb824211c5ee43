// Page vectors of the local-documents tables, made from passages: each page
// is cut into passages that fit the model's window (`split_passages`), the
// passages are embedded in batches, their vectors go to the table's passage
// store and their normalised mean, as the page's vector, to the vector
// table. The store records which model made each page's vectors; pages of
// another model (or none) are embedded again by the re-embedding pass,
// oldest page first, at the lowest priority, while searches go on.
//
// Thread safety: every function may be called from any thread; embedding
// itself runs on the single worker of `mydocs_embedding_thread_pool()`.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ingest/pages_added_hook.h"
#include "semantic/embedding_service.h"

class PassageStore;
class VectorTable;

// The passage store of a local-documents table, opened on first use; null
// when it cannot be opened (the reason is logged once).
PassageStore* passage_store_of(const std::string& table);

// Embeds `pages` into `table` (a local-documents table) and its passage
// store; returns how many pages were stored. Page texts without a word store
// nothing. The model is the one the server names in its reply.
size_t embed_pages_into(const VectorTable* table, const std::vector<AddedPage>& pages);

// A page's vector for a table without a passage store (the "/add" page
// tables): the page is cut into passages that fit the model's window, and
// its vector is the normalised mean of theirs, asked for in one call; a
// page of one passage, or a model that reads whole texts, as `embed_text`.
EmbeddingReply embed_page_text(const std::string& text);

// Queues a pass over the general and the private index that embeds, in
// page order, every live page whose vectors the server's current model did
// not make. A pass already queued or running for that model is not queued
// again.
void queue_reembedding();
// The server answered with model `model`: queues the pass when no pass has
// covered that model yet (the server's model changed).
void note_model_in_use(const std::string& model);

// Progress of the pass, for "indexStatus": the model the vectors are being
// brought to, pages still to embed when it started, pages done since.
struct ReembeddingProgress {
  bool running = false;
  std::string model;
  int64_t done = 0;
  int64_t total = 0;
  // Live pages of the two indexes, and how many of them have vectors of
  // that model (new pages trail indexing).
  int64_t pages = 0;
  int64_t embedded = 0;
};
ReembeddingProgress reembedding_progress();

// Names the calling thread "lf-embedding" and lowers it to nice 19, once.
void lower_embedding_thread_priority();

// The passage stores of the local-documents tables, opened on first use and
// kept (also a store that failed to open, as null, so that it is not tried
// again at every page); owned by the semantic state. Thread safety: `of`
// may be called from any thread; stores live as long as this object.
class PassageStores {
 public:
  PassageStores();
  ~PassageStores();
  PassageStore* of(const std::string& table);

 private:
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<PassageStore>> stores_;  // guarded by mutex_
};

// The re-embedding pass: the model it brings the vectors to and its
// progress; owned by the semantic state. Thread safety: every member may be
// called from any thread. Each call is one step under the pass's mutex, so
// a pass for a newer model takes over between two steps of an older one.
class ReembeddingPass {
 public:
  // Whether `model` is the model of the pass queued or running.
  bool is_current(const std::string& model) const;
  // Makes `model` the pass's model; false when it already was.
  bool claim(const std::string& model);
  // The pass for `model` starts with `total` pages to embed.
  void begin(const std::string& model, int64_t total);
  // A step of the pass for `model` embedded `pages` pages of the general
  // (private) table, `other_model` of which held another model's vectors.
  void record_step(const std::string& model, bool is_private, int64_t pages, int64_t other_model);
  // Ends the pass for `model`: whether the general and the private table
  // had vectors of another model replaced (their index is then trained
  // again); nullopt when a pass for another model took over.
  std::optional<std::array<bool, 2>> finish(const std::string& model);
  ReembeddingProgress progress() const;

 private:
  mutable std::mutex mutex_;
  // Guarded by mutex_:
  std::string model_;
  ReembeddingProgress progress_;
  // Pages of each table (general, private) whose earlier vectors another
  // model made, replaced by the running pass.
  int64_t replaced_other_model_[2] = {0, 0};
};

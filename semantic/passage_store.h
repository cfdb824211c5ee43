// The passage vectors of one local-documents vector table, kept beside it
// in <root>/vectors/passages/<table>/passages.bin, and the model that made
// each page's vectors.
//
// The vector table holds one vector per page (the normalised mean of its
// passages: it finds the candidate pages); this store gives each candidate
// its best-passage score. Passages are kept as 8-bit numbers with one scale
// per passage (a quarter of the floats' size; inner products move by well
// under 0.01), read from the file at each search (nothing of them stays
// resident but 16 bytes per page).
//
// File: the 8 bytes "LFPASS1\n", then one record per embedded page, appended:
//   u32 payload length | u32 page id | u32 model hash | u16 dim | u16 count |
//   count x (f32 scale | dim x i8)
// A later record of a page replaces the earlier one. A torn last record is
// cut off at open. The model hash is FNV-1a 32 of the model id.
//
// Thread safety: every member may be called from any thread; appends are
// serialised by a mutex, reads use pread under a shared lock of the page
// table.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

uint32_t model_hash(const std::string& model_id);

class PassageStore {
 public:
  ~PassageStore();
  PassageStore(const PassageStore&) = delete;
  PassageStore& operator=(const PassageStore&) = delete;

  // Opens (or creates) the store in `dir`; null with `error` on failure.
  static std::unique_ptr<PassageStore> open(const std::string& dir, std::string& error);

  // Stores the unit-length passage vectors of page `page_id` made by the
  // model with hash `model` (none for a page without a word: it then counts
  // as seen by that model, with no score); false when the write failed.
  bool put(int32_t page_id, uint32_t model, const std::vector<std::vector<float>>& passages);

  // The model hash of a page's vectors, or nullopt when the page has none.
  std::optional<uint32_t> model_of(int32_t page_id) const;
  // Pages whose vectors were made by model `model`.
  size_t pages_of_model(uint32_t model) const;
  size_t pages() const;

  // Best inner product of `query` (its first `dim` numbers) with a passage
  // of each page, for pages whose vectors model `model` made; nullopt for
  // the others (no vectors, another model, unreadable record).
  std::vector<std::optional<float>> best_scores(const std::vector<int32_t>& page_ids, uint32_t model,
                                                const std::vector<float>& query) const;

 private:
  struct Entry {
    uint64_t offset = 0;  // of the record's payload length; 0 = none
    uint32_t model = 0;
  };
  explicit PassageStore(int fd);

  int fd_;
  mutable std::shared_mutex mutex_;  // guards entries_, end_ and counts_
  std::mutex append_mutex_;
  std::vector<Entry> entries_;  // by page id
  uint64_t end_ = 0;
  std::unordered_map<uint32_t, size_t> counts_;  // pages per model hash
};

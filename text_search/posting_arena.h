// The postings of the active segment's pages as they were added: one record
// per page, appended to large blocks instead of to a growing column per term.
// A page touches a few hundred terms; appending it to each term's column
// cost an allocation or a copy whenever one of them grew, under the index's
// exclusive lock. Here a page's record is built by the adding thread before
// the lock (see `PageRecordWriter`), appending it is one copy, and the
// columns are built once, at seal time, outside the lock (`buildColumns`).
//
// A page record (all values variable-byte, as Compression::encodeVB writes
// them):
//   run count, byte length of the run headers,
//   per run: term id, term frequency, byte length of its positions,
//   then the positions of every run in the same order, each run's encoded
//   as PostingColumn::addPosition writes them (first position absolute,
//   then differences).
// A page lists each term id once.
//
// Thread safety: none; the active segment's owner guards it (the index's
// exclusive lock while it receives pages; the sealing thread alone once it
// has been cut off). `PageRecordWriter` is per thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "text_search/compression.h"
#include "text_search/postings.h"

// Builds one page record in buffers that keep their capacity from page to
// page.
class PageRecordWriter {
 public:
  // Writes the runs of one page, each run's positions ascending. Kept in a
  // local variable by the caller, so that its cursors stay in registers.
  class Runs {
   public:
    void start(uint32_t termId) {
      termId_ = termId;
      tf_ = 0;
      last_ = 0;
      runStart_ = positions_;
    }
    void add(const uint32_t* positions, size_t count) {
      uint8_t* at = positions_;
      uint32_t last = last_;
      for (size_t i = 0; i < count; ++i) {
        at = Compression::putVB(positions[i] - last, at);
        last = positions[i];
      }
      positions_ = at;
      last_ = last;
      tf_ += static_cast<uint32_t>(count);
    }
    // Ends the current run (a run without positions is dropped).
    void end() {
      if (tf_ == 0) return;
      uint8_t* at = Compression::putVB(termId_, header_);
      at = Compression::putVB(tf_, at);
      header_ = Compression::putVB(static_cast<uint32_t>(positions_ - runStart_), at);
      ++runs_;
    }

   private:
    friend class PageRecordWriter;
    uint8_t* header_ = nullptr;
    uint8_t* positions_ = nullptr;
    uint8_t* runStart_ = nullptr;
    uint32_t termId_ = 0;
    uint32_t tf_ = 0;
    uint32_t last_ = 0;
    size_t runs_ = 0;
  };

  // Starts a record of at most `maxRuns` runs and `maxPositions` positions
  // in all.
  Runs begin(size_t maxRuns, size_t maxPositions);
  // Ends the record `runs` wrote.
  void finish(const Runs& runs);

  size_t runCount() const { return runs_; }
  // Total bytes of the record.
  size_t size() const;
  // Writes the record (`size()` bytes) to `out`.
  void copyTo(uint8_t* out) const;

 private:
  // Grow-only buffers and the bytes used in each.
  std::vector<uint8_t> headers_;
  std::vector<uint8_t> positions_;
  size_t headerBytes_ = 0;
  size_t positionBytes_ = 0;
  size_t runs_ = 0;
};

class PostingArena {
 public:
  static constexpr size_t kDefaultBlockBytes = size_t{1} << 20;

  explicit PostingArena(size_t blockBytes = kDefaultBlockBytes) : blockBytes_(blockBytes) {}
  PostingArena(PostingArena&&) = default;
  PostingArena& operator=(PostingArena&&) = default;

  // Appends the record of page `docId` (above every id held). A record
  // larger than a block gets a block of its own size.
  void append(int32_t docId, const PageRecordWriter& record);
  // The same for a record's bytes.
  void append(int32_t docId, const uint8_t* record, size_t length);

  size_t pageCount() const { return pages_.size(); }
  bool empty() const { return pages_.empty(); }
  // Bytes of the blocks held.
  size_t byteCount() const { return heldBytes_; }
  size_t blockCount() const { return blocks_.size(); }

  // Calls `visit(termId, docId, tf, positions, length)` for every run of
  // every page, pages in the order they were appended.
  void forEachRun(const std::function<void(uint32_t, int32_t, uint32_t, const uint8_t*, size_t)>& visit) const;

  // Appends every page's runs to the columns of `columns` (by term id) with
  // PostingColumn::appendDocument, then empties the arena.
  void appendTo(std::unordered_map<uint32_t, PostingColumn>& columns);

  // Builds the columns of every term in ascending term id order and hands
  // each to `take(termId, column)` (which may move from it). A column of
  // `before` (ids below the arena's) comes first in its term's column.
  // Releases the arena's blocks once their runs have been read.
  void buildColumns(std::unordered_map<uint32_t, PostingColumn>&& before,
                    const std::function<void(uint32_t, PostingColumn&)>& take);

  // Forgets every page and releases the blocks.
  void clear();

 private:
  struct Page {
    int32_t docId;
    uint32_t block;
    uint32_t offset;
    uint32_t length;
  };
  template <typename Visit>
  void walk(Visit&& visit) const;
  // Room for a record of `length` bytes of page `docId`.
  uint8_t* reserve(int32_t docId, size_t length);

  size_t blockBytes_;
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  size_t used_ = 0;      // bytes used in the last block
  size_t capacity_ = 0;  // bytes of the last block
  size_t heldBytes_ = 0;
  std::vector<Page> pages_;
};

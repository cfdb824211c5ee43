/*
 * Stores page records in large blocks and later turns them into per-term posting columns.
 * PageRecordWriter fills two grow-only buffers, one for run headers and one for position bytes,
 * through a Runs cursor; finish notes how far the cursor got, and copyTo lays out both counts, the
 * headers, then the positions. PostingArena::append reserves room in the last block or a new one
 * and notes each page's block, offset and length. walk re-reads every record in append order for
 * forEachRun, appendTo and buildColumns, and the last two release the blocks once read.
 */
#include "text_search/posting_arena.h"

#include <algorithm>
#include <cstring>

namespace {

// Frequencies above this are clamped when stored in the 16-bit tfs list.
constexpr uint32_t kMaxTf = 65535;

// Bytes putVB needs for `value` at seven bits a byte: 127 takes one, 128 takes two, 16384 takes
// three.
inline size_t vb_length(size_t value) {
  size_t length = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++length;
  }
  return length;
}

// Reads a value written by put_vb (records are built here, so they are
// well formed).
inline uint32_t get_vb(const uint8_t*& at) {
  uint32_t value = *at & 0x7F;
  // Each byte with its high bit set is followed by one whose seven bits go seven places higher,
  // and `at` ends past the last byte: 0x81 0x01 gives 1 | 1 << 7 = 129.
  for (int shift = 7; *at++ & 0x80; shift += 7) value |= static_cast<uint32_t>(*at & 0x7F) << shift;
  return value;
}

}  // namespace

// ---- PageRecordWriter ----

PageRecordWriter::Runs PageRecordWriter::begin(size_t maxRuns, size_t maxPositions) {
  // Three values of at most five bytes a run header, five bytes a position.
  if (headers_.size() < 15 * maxRuns) headers_.resize(15 * maxRuns);
  if (positions_.size() < 5 * maxPositions) positions_.resize(5 * maxPositions);
  Runs runs;
  runs.header_ = headers_.data();
  runs.positions_ = positions_.data();
  // runStart_ marks where the first run's positions begin, so a run's length is positions_ -
  // runStart_ when it ends.
  runs.runStart_ = positions_.data();
  return runs;
}

void PageRecordWriter::finish(const Runs& runs) {
  // Both byte counts are how far the cursors moved from the buffer starts, so `runs` must come
  // from this writer's latest begin, with no resize in between.
  headerBytes_ = static_cast<size_t>(runs.header_ - headers_.data());
  positionBytes_ = static_cast<size_t>(runs.positions_ - positions_.data());
  runs_ = runs.runs_;
}

size_t PageRecordWriter::size() const {
  // The position bytes' length is not stored: a reader finds them right after headerBytes and
  // steps through them by each run's length.
  return vb_length(runs_) + vb_length(headerBytes_) + headerBytes_ + positionBytes_;
}

void PageRecordWriter::copyTo(uint8_t* out) const {
  out = Compression::putVB(static_cast<uint32_t>(runs_), out);
  out = Compression::putVB(static_cast<uint32_t>(headerBytes_), out);
  // Headers and positions are written back to back, matching the layout walk expects.
  if (headerBytes_ > 0) std::memcpy(out, headers_.data(), headerBytes_);
  if (positionBytes_ > 0) std::memcpy(out + headerBytes_, positions_.data(), positionBytes_);
}

// ---- PostingArena ----

uint8_t* PostingArena::reserve(int32_t docId, size_t length) {
  // A new block opens when there is none or the record does not fit in the rest of the last one;
  // the old block's remainder stays unused. A record longer than blockBytes_ gets a block of
  // exactly its length.
  if (blocks_.empty() || capacity_ - used_ < length) {
    capacity_ = std::max(blockBytes_, length);
    blocks_.push_back(std::make_unique<uint8_t[]>(capacity_));
    heldBytes_ += capacity_;
    used_ = 0;
  }
  // Pages index their block by its position in blocks_, which only grows until clear, so the index
  // stays valid.
  pages_.push_back({docId, static_cast<uint32_t>(blocks_.size() - 1), static_cast<uint32_t>(used_),
                    static_cast<uint32_t>(length)});
  uint8_t* at = blocks_.back().get() + used_;
  used_ += length;
  return at;
}

void PostingArena::append(int32_t docId, const PageRecordWriter& record) {
  record.copyTo(reserve(docId, record.size()));
}

void PostingArena::append(int32_t docId, const uint8_t* record, size_t length) {
  // A zero-length record adds no page, while the writer overload always writes at least its two
  // counts and so always adds one.
  if (length > 0) std::memcpy(reserve(docId, length), record, length);
}

template <typename Visit>
void PostingArena::walk(Visit&& visit) const {
  for (const Page& page : pages_) {
    const uint8_t* at = blocks_[page.block].get() + page.offset;
    const uint32_t runs = get_vb(at);
    const uint32_t headerBytes = get_vb(at);
    // Positions start right after the headers; `at` keeps reading headers while `positions` moves
    // on by each run's length.
    const uint8_t* positions = at + headerBytes;
    for (uint32_t r = 0; r < runs; ++r) {
      const uint32_t termId = get_vb(at);
      const uint32_t tf = get_vb(at);
      const uint32_t length = get_vb(at);
      visit(termId, page.docId, tf, positions, length);
      positions += length;
    }
  }
}

void PostingArena::forEachRun(
    const std::function<void(uint32_t, int32_t, uint32_t, const uint8_t*, size_t)>& visit) const {
  walk(visit);
}

void PostingArena::appendTo(std::unordered_map<uint32_t, PostingColumn>& columns) {
  walk([&columns](uint32_t termId, int32_t docId, uint32_t tf, const uint8_t* positions, size_t length) {
    columns[termId].appendDocument(docId, positions, length, tf);
  });
  // Clearing frees the blocks, so the arena is empty once its runs are in `columns`.
  clear();
}

void PostingArena::clear() {
  blocks_.clear();
  blocks_.shrink_to_fit();
  pages_.clear();
  pages_.shrink_to_fit();
  used_ = capacity_ = heldBytes_ = 0;
}

void PostingArena::buildColumns(std::unordered_map<uint32_t, PostingColumn>&& before,
                                const std::function<void(uint32_t, PostingColumn&)>& take) {
  // 1. Documents and position bytes per term.
  std::vector<uint32_t> docEnds;
  std::vector<size_t> byteEnds;
  size_t runs = 0;
  walk([&](uint32_t termId, int32_t, uint32_t, const uint8_t*, size_t length) {
    if (termId >= docEnds.size()) {
      // Grows to at least termId + 1 and at least double, so a run of rising term ids resizes only
      // a logarithmic number of times.
      const size_t size = std::max<size_t>(termId + 1, docEnds.size() * 2);
      docEnds.resize(size, 0);
      byteEnds.resize(size, 0);
    }
    ++docEnds[termId];
    byteEnds[termId] += length;
    ++runs;
  });
  // 2. Each term's range in flat lists: counts become starts, which the
  //    scatter below moves on to the ends.
  uint32_t docAt = 0;
  size_t byteAt = 0;
  for (size_t t = 0; t < docEnds.size(); ++t) {
    const uint32_t docs = docEnds[t];
    const size_t bytes = byteEnds[t];
    docEnds[t] = docAt;
    byteEnds[t] = byteAt;
    docAt += docs;
    byteAt += bytes;
  }
  std::vector<int32_t> ids(runs);
  std::vector<uint16_t> tfs(runs);
  std::vector<uint32_t> lengths(runs);
  std::vector<uint8_t> bytes(byteAt);
  walk([&](uint32_t termId, int32_t docId, uint32_t tf, const uint8_t* positions, size_t length) {
    const uint32_t at = docEnds[termId]++;
    ids[at] = docId;
    // Clamped to fit the 16-bit tfs; a larger tf is kept as 65535.
    tfs[at] = static_cast<uint16_t>(std::min(tf, kMaxTf));
    lengths[at] = static_cast<uint32_t>(length);
    // Most runs hold one or two positions: a call to memcpy costs more.
    uint8_t* to = bytes.data() + byteEnds[termId];
    if (length <= 8) {
      for (size_t i = 0; i < length; ++i) to[i] = positions[i];
    } else {
      std::memcpy(to, positions, length);
    }
    byteEnds[termId] += length;
  });
  // Both walks are done, so the blocks are freed before the columns are assembled.
  clear();

  // 3. The columns in ascending term id order, those of `before` first.
  std::vector<uint32_t> earlier;
  earlier.reserve(before.size());
  for (const auto& [termId, column] : before) earlier.push_back(termId);
  std::sort(earlier.begin(), earlier.end());
  PostingColumn column;
  // One column is reused for every term: a column of `before` is moved into it, the arena's
  // documents go after its own, and it is reset after `take`.
  auto emit = [&](uint32_t termId) {
    if (auto it = before.find(termId); it != before.end()) {
      column = std::move(it->second);
      before.erase(it);
    }
    const bool inArena = termId < docEnds.size();
    // Terms past docEnds come only from `before` and get an empty range.
    const uint32_t docBegin = !inArena || termId == 0 ? 0 : docEnds[termId - 1];
    const uint32_t docEnd = inArena ? docEnds[termId] : 0;
    if (docEnd > docBegin) {
      const size_t byteBegin = termId == 0 ? 0 : byteEnds[termId - 1];
      // An empty column starts posOffsets at [0] so each document adds just its end offset.
      if (column.docIds.empty()) column.posOffsets.assign(1, 0);
      // Whole documents are appended, so no document can be continued by addPosition.
      column.lastPos.clear();
      column.docIds.insert(column.docIds.end(), ids.begin() + docBegin, ids.begin() + docEnd);
      column.tfs.insert(column.tfs.end(), tfs.begin() + docBegin, tfs.begin() + docEnd);
      uint32_t offset = static_cast<uint32_t>(column.positions.size());
      // Offsets continue from the column's existing bytes: with 6 bytes already and run lengths 3
      // and 2, the new ends are 9 and 11.
      for (uint32_t i = docBegin; i < docEnd; ++i) column.posOffsets.push_back(offset += lengths[i]);
      column.positions.insert(column.positions.end(), bytes.begin() + static_cast<std::ptrdiff_t>(byteBegin),
                              bytes.begin() + static_cast<std::ptrdiff_t>(byteEnds[termId]));
    }
    // The clears below reset the column whether or not `take` moved from it.
    take(termId, column);
    column.compressed = false;
    column.blocks.clear();
    column.docIds.clear();
    column.posOffsets.clear();
    column.positions.clear();
    column.lastPos.clear();
    column.tfs.clear();
  };
  size_t next = 0;  // in `earlier`
  // Merges the sorted ids of `before` into the arena's ids, so every term is emitted once and in
  // ascending order.
  for (uint32_t termId = 0; termId < docEnds.size(); ++termId) {
    const bool wasBefore = next < earlier.size() && earlier[next] == termId;
    if (wasBefore) ++next;
    const uint32_t docBegin = termId == 0 ? 0 : docEnds[termId - 1];
    if (docEnds[termId] > docBegin || wasBefore) emit(termId);
  }
  while (next < earlier.size()) emit(earlier[next++]);
}

// Posting columns and merged posting lists.
//
// `PostingColumn` holds, for one term inside one segment, the ascending index
// document ids containing the term, the term frequency per document and the
// term's positions per document (variable-byte, delta coded per document).
// `PostingsList` is what a query reads: the ids and frequencies of one term
// concatenated over segments, with `SegmentColumnRef`s that lead back to the
// columns holding the positions.
//
// Thread safety: plain values, not internally locked. A column of the active
// segment is only touched under its index's exclusive lock; a column of a
// sealed segment is immutable and may be read from any thread.
// Lifetime: a `SegmentColumnRef` points into a segment, or into a column its
// list decoded (`PostingsList::decodedColumns`); it stays valid while the
// segment lives (readers keep it alive through their snapshot) and the list
// lives. A reference that reads positions in place (`EncodedPositions`)
// keeps the bytes it reads alive itself; it remembers how far it decoded
// the offsets, so such a list is read by one thread at a time (a searcher's
// lists are).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "text_search/compression.h"

class ByteReader;

struct PostingColumn {
  bool compressed = false;  // ids live in `blocks` (sealed columns only)
  std::vector<Compression::CompressedBlock> blocks;
  std::vector<int32_t> docIds;
  std::vector<uint32_t> posOffsets;  // n + 1 entries once a document exists
  std::vector<uint8_t> positions;
  std::vector<int32_t> lastPos;      // emptied by sealShrink
  std::vector<uint16_t> tfs;         // saturating at 65535

  // Records one occurrence. Documents arrive in ascending id order and the
  // positions of one document in non-decreasing order.
  void addPosition(int docId, int pos);

  // Appends a whole new document (id above every id held) whose positions
  // are already variable-byte encoded as addPosition would have written
  // them; `tf` saturates at 65535. A column filled this way keeps no
  // `lastPos` (addPosition may start new documents on it, not continue
  // one added here).
  void appendDocument(int docId, const uint8_t* encoded, size_t length, uint32_t tf);

  // Moves the first min(k, n) documents into `out` (appending); returns the
  // number moved. Uncompressed columns only.
  size_t extractPrefix(size_t k, PostingColumn& out);

  // Drops `lastPos` and the spare capacity of every list.
  void sealShrink();

  // Number of documents of the column (compressed or not).
  size_t docCount() const;

  // Document ids of the column, decoding the blocks when compressed.
  std::vector<int32_t> decodedDocIds() const;

  // Appends the running sums of the variable-byte values in [from, to).
  static void decodePosRange(const std::vector<uint8_t>& bytes, uint32_t from, uint32_t to,
                             std::vector<int>& out);
  // The same for `size` bytes at `bytes`.
  static void decodePosRange(const uint8_t* bytes, size_t size, uint32_t from, uint32_t to,
                             std::vector<int>& out);

  // Positions of document i of the column (absolute values).
  void positionsOf(size_t i, std::vector<int>& out) const;

  // The positions block of the `inverted_index` file (see
  // docs/index-format.md), appended to `out`.
  void writePositions(std::string& out) const;

  // Reads one positions block and appends it to `target`. Returns false when
  // the block is incomplete or inconsistent; `target` is then unchanged.
  static bool readPositions(ByteReader& in, PostingColumn& target);
};

// The positions of one column read in place from its encoded form (the
// positions block of an `inverted_index` entry, see docs/index-format.md):
// the n + 1 offsets as variable-byte differences and the position bytes.
// Offsets are decoded only as far as entries are asked for, with a cursor
// that moves forward (ranking asks in ascending order) and starts over for
// an earlier entry; nothing is copied or allocated.
class EncodedPositions {
 public:
  EncodedPositions() = default;
  // `owner` keeps the bytes alive; [offsets, offsetsEnd) holds the offset
  // differences of `count` documents, `positions` the `positionsLength`
  // position bytes.
  EncodedPositions(std::shared_ptr<const void> owner, const uint8_t* offsets, const uint8_t* offsetsEnd,
                   const uint8_t* positions, uint32_t positionsLength, uint32_t count);

  // Appends the positions of document k of the column (absolute values);
  // nothing when k is out of range.
  void positionsOf(size_t k, std::vector<int>& out) const;

 private:
  void restart() const;
  uint32_t nextDifference(const uint8_t*& at) const;

  std::shared_ptr<const void> owner_;
  const uint8_t* offsets_ = nullptr;
  const uint8_t* offsetsEnd_ = nullptr;
  const uint8_t* positions_ = nullptr;
  uint32_t positionsLength_ = 0;
  uint32_t count_ = 0;
  // Cursor: offset of document `index_`, and where the difference to the
  // next offset starts.
  mutable uint32_t index_ = 0;
  mutable uint32_t offset_ = 0;
  mutable const uint8_t* next_ = nullptr;
};

struct SegmentColumnRef {
  SegmentColumnRef() = default;
  SegmentColumnRef(const PostingColumn* column, size_t begin, size_t end, EncodedPositions encoded = {})
      : column(column), begin(begin), end(end), encoded(std::move(encoded)) {}

  const PostingColumn* column = nullptr;  // may be null: no positions
  size_t begin = 0;                       // range of PostingsList entries
  size_t end = 0;
  // Used instead of `column` when the positions are read in place.
  EncodedPositions encoded;

  // Appends the positions of entry `i` of the list (begin <= i < end);
  // nothing when the reference holds no positions.
  void positionsOf(size_t i, std::vector<int>& out) const;
};

struct PostingsList {
  std::vector<int32_t> docIds;              // ascending over all segments
  std::vector<std::vector<int>> positions;  // one empty list per document
  std::vector<uint16_t> tfs;
  std::vector<SegmentColumnRef> columns;
  // Columns decoded for this list from segments that keep their postings
  // encoded; entries of `columns` may point into them.
  std::vector<std::shared_ptr<const PostingColumn>> decodedColumns;

  // Positions of entry i through its column reference (empty when the
  // reference has no column).
  void positionsOf(size_t i, std::vector<int>& out) const;
};

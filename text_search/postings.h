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
// lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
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
  // them; `tf` saturates at 65535.
  void appendDocument(int docId, const uint8_t* encoded, size_t length, uint32_t tf, int lastPosition);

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

  // Positions of document i of the column (absolute values).
  void positionsOf(size_t i, std::vector<int>& out) const;

  // The positions block of the `inverted_index` file (see
  // docs/index-format.md), appended to `out`.
  void writePositions(std::string& out) const;

  // Reads one positions block and appends it to `target`. Returns false when
  // the block is incomplete or inconsistent; `target` is then unchanged.
  static bool readPositions(ByteReader& in, PostingColumn& target);
};

struct SegmentColumnRef {
  const PostingColumn* column = nullptr;  // may be null: no positions
  size_t begin = 0;                       // range of PostingsList entries
  size_t end = 0;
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

// Posting columns: occurrence recording, prefix extraction, the positions
// block codec and position lookup through merged lists.
#include "text_search/postings.h"

#include <gtest/gtest.h>

#include "text_search/byte_reader.h"

namespace {

// Copies the positions of the column's i-th document into a fresh vector, so tests can compare
// them directly with EXPECT_EQ.
std::vector<int> positions_of(const PostingColumn& column, size_t i) {
  std::vector<int> out;
  column.positionsOf(i, out);
  return out;
}

// Feeds each (id, position) pair to addPosition in list order, finishing one document's positions
// before the next document's begin.
PostingColumn column_of(const std::vector<std::pair<int, std::vector<int>>>& docs) {
  PostingColumn column;
  for (const auto& [id, positions] : docs)
    for (int pos : positions) column.addPosition(id, pos);
  return column;
}

}  // namespace

TEST(PostingColumnTest, AddPositionEncodesDeltasPerDocument) {
  // Within a document each position is stored as its difference from the previous one, so 3, 7, 7,
  // 12 are expected as 3, 4, 0, 5; the repeated 7 gives 0, and posOffsets brackets the document's
  // bytes as 0 to 4.
  PostingColumn column = column_of({{5, {3, 7, 7, 12}}});
  EXPECT_EQ(column.docIds, std::vector<int32_t>{5});
  EXPECT_EQ(column.tfs, std::vector<uint16_t>{4});
  EXPECT_EQ(column.positions, (std::vector<uint8_t>{0x03, 0x04, 0x00, 0x05}));
  EXPECT_EQ(column.posOffsets, (std::vector<uint32_t>{0, 4}));

  column.addPosition(9, 200);  // a new document starts absolute: 200 = C8 01
  // posOffsets gains one end offset per document, so entry i spans posOffsets[i] to
  // posOffsets[i+1]; the two bytes of 200 give the new end offset 6.
  EXPECT_EQ(column.posOffsets, (std::vector<uint32_t>{0, 4, 6}));
  EXPECT_EQ(positions_of(column, 1), std::vector<int>{200});
  EXPECT_EQ(positions_of(column, 0), (std::vector<int>{3, 7, 7, 12}));
}

TEST(PostingColumnTest, TermFrequencySaturates) {
  PostingColumn column;
  // 70000 positions in one document exceed what a uint16_t term frequency holds; tf must stop at
  // 65535 while every position is still stored and read back.
  for (int pos = 0; pos < 70000; ++pos) column.addPosition(1, pos);
  EXPECT_EQ(column.tfs, std::vector<uint16_t>{65535});
  EXPECT_EQ(positions_of(column, 0).size(), 70000u);
}

TEST(PostingColumnTest, ExtractPrefixMovesDocumentsAndRebasesTheRest) {
  PostingColumn column = column_of({{1, {0, 5}}, {2, {300}}, {4, {1, 2, 3}}});
  PostingColumn out;
  // Extracting zero documents returns 0 and moves nothing, as the counts checked after the next
  // call show.
  EXPECT_EQ(column.extractPrefix(0, out), 0u);
  EXPECT_EQ(column.extractPrefix(2, out), 2u);
  EXPECT_EQ(out.docIds, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(out.tfs, (std::vector<uint16_t>{2, 1}));
  // The moved documents keep offsets starting at 0: two one-byte deltas for document 1, then two
  // bytes for the 300 of document 2.
  EXPECT_EQ(out.posOffsets, (std::vector<uint32_t>{0, 2, 4}));
  EXPECT_EQ(positions_of(out, 1), std::vector<int>{300});

  EXPECT_EQ(column.docIds, std::vector<int32_t>{4});
  // The remaining document is rebased, so its offsets start at 0 again and its three position
  // bytes sit at the front.
  EXPECT_EQ(column.posOffsets, (std::vector<uint32_t>{0, 3}));
  EXPECT_EQ(positions_of(column, 0), (std::vector<int>{1, 2, 3}));

  PostingColumn rest;
  // Asking for more documents than remain moves only those present, here 1, and leaves every array
  // empty, not even holding a lone 0 offset.
  EXPECT_EQ(column.extractPrefix(10, rest), 1u);
  EXPECT_TRUE(column.docIds.empty());
  EXPECT_TRUE(column.posOffsets.empty());
  EXPECT_TRUE(column.positions.empty());
}

TEST(PostingColumnTest, PositionsBlockRoundTripsAndRebasesIntoAFilledColumn) {
  PostingColumn first = column_of({{1, {2, 9}}, {3, {4}}});
  PostingColumn second = column_of({{7, {1, 1000}}});
  std::string bytes;
  second.writePositions(bytes);
  // n, then offsets 0 and 3 as differences, tf-1, the position bytes.
  const std::string expected("\x01\0\0\0" "\x02\0\0\0" "\x00\x03" "\x01\0\0\0" "\x01" "\x03\0\0\0" "\x01\xe7\x07", 22);
  EXPECT_EQ(bytes, expected);

  PostingColumn target = first;
  // The block carries counts, offsets and position bytes but no document ids, so the id is
  // appended by hand before reading.
  target.docIds.push_back(7);
  ByteReader in(bytes);
  ASSERT_TRUE(PostingColumn::readPositions(in, target));
  EXPECT_TRUE(in.atEnd());
  EXPECT_EQ(target.tfs, (std::vector<uint16_t>{2, 1, 2}));
  // The block's offsets 0 and 3 are shifted by the target's existing end offset 3, giving 3 and 6
  // after the first column's 0, 2, 3.
  EXPECT_EQ(target.posOffsets, (std::vector<uint32_t>{0, 2, 3, 6}));
  EXPECT_EQ(positions_of(target, 2), (std::vector<int>{1, 1000}));
  EXPECT_EQ(positions_of(target, 0), (std::vector<int>{2, 9}));
}

TEST(PostingColumnTest, ReadPositionsIgnoresEmptyBlocksAndRejectsTornOnes) {
  PostingColumn empty;
  std::string bytes;
  empty.writePositions(bytes);
  // An empty column still writes a 16-byte block, and reading it must leave the target's offsets
  // and positions as they were.
  EXPECT_EQ(bytes, std::string(16, '\0'));
  PostingColumn target = column_of({{1, {4}}});
  const PostingColumn before = target;
  ByteReader in(bytes);
  ASSERT_TRUE(PostingColumn::readPositions(in, target));
  EXPECT_EQ(target.posOffsets, before.posOffsets);
  EXPECT_EQ(target.positions, before.positions);

  std::string full;
  column_of({{2, {1, 2, 3}}}).writePositions(full);
  // Every strict prefix of a valid block, including the empty one, must fail with the reader
  // rewound to where it started and the target unchanged, so a failed read has no partial effect.
  for (size_t cut = 0; cut < full.size(); ++cut) {
    const std::string torn = full.substr(0, cut);
    ByteReader tornIn(torn);
    PostingColumn untouched = before;
    EXPECT_FALSE(PostingColumn::readPositions(tornIn, untouched)) << "cut at " << cut;
    EXPECT_EQ(tornIn.pos(), 0u);
    EXPECT_EQ(untouched.positions, before.positions);
  }
}

TEST(PostingsListTest, PositionsFollowTheColumnReferences) {
  PostingColumn a = column_of({{1, {0}}, {2, {5, 6}}});
  PostingColumn b = column_of({{10, {7}}});
  PostingsList list;
  list.docIds = {1, 2, 10, 11};
  list.tfs = {1, 2, 1, 1};
  list.positions.resize(4);
  // Each reference maps list entries from begin up to end onto a column, entry i reading the
  // column's document i - begin: entries 0 and 1 read a's documents 0 and 1, entry 2 reads b's
  // document 0. The entry whose column is null yields no positions.
  list.columns = {{&a, 0, 2}, {&b, 2, 3}, {nullptr, 3, 4}};
  const std::vector<std::vector<int>> expected = {{0}, {5, 6}, {7}, {}};
  for (size_t i = 0; i < expected.size(); ++i) {
    std::vector<int> out;
    list.positionsOf(i, out);
    EXPECT_EQ(out, expected[i]) << "entry " << i;
  }
}

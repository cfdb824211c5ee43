// Sealed columns read in place (what searches do): ids, frequencies and
// positions read from the encoded bytes equal the columns that were sealed,
// in whatever order the positions are asked for; and a term is found in the
// term table exactly when the segment holds it, however its ids spread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "text_search/encoded_postings.h"

namespace {

std::vector<int> positions_of(const PostingColumn& column, size_t i) {
  std::vector<int> out;
  column.positionsOf(i, out);
  return out;
}

TEST(InPlaceReading, ColumnsReadInPlaceMatchTheSealedColumns) {
  // Block-coded and plain ids; pages whose positions take one byte in runs
  // longer than eight, and pages whose positions take more than 127 bytes
  // (a position offset difference of several bytes).
  EncodedPostings::ColumnMap columns;
  for (int id = 0; id < 700; ++id) {
    columns[3].addPosition(id, id % 5);
    if (id % 3 == 0) columns[3].addPosition(id, 40 + id % 7);
    for (int q = 0; id % 50 == 7 && q < 90; ++q) columns[3].addPosition(id, 300 + 200 * q);
    if (id % 97 == 0) columns[8].addPosition(id * 1000, 2);
  }
  columns[11].addPosition(5, 70000);
  const EncodedPostings::ColumnMap sealed = columns;
  const EncodedPostings encoded = EncodedPostings::seal(std::move(columns));
  ASSERT_TRUE(encoded.at(3).compressed);
  ASSERT_FALSE(encoded.at(8).compressed);

  for (uint32_t termId : encoded.termIds()) {
    SCOPED_TRACE(termId);
    const PostingColumn& original = sealed.at(termId);
    EncodedPostings::ColumnView view;
    ASSERT_TRUE(encoded.view(termId, view));
    EXPECT_GE(view.idCountBound(), original.docIds.size());
    // Read after lists already hold another column's entries, as a merged
    // list of several segments does.
    std::vector<int32_t> ids = {-1};
    std::vector<uint16_t> tfs = {9};
    const EncodedPositions positions = view.read(ids, tfs);
    view.owner.reset();  // the positions keep the bytes alive themselves
    ASSERT_EQ(ids.size(), original.docIds.size() + 1);
    EXPECT_TRUE(std::equal(original.docIds.begin(), original.docIds.end(), ids.begin() + 1));
    EXPECT_TRUE(std::equal(original.tfs.begin(), original.tfs.end(), tfs.begin() + 1));

    // Forward with gaps of every size, then backwards, then each page twice.
    const size_t n = original.docIds.size();
    std::vector<size_t> order;
    for (size_t k = 0, step = 1; k < n; k += step++) order.push_back(k);
    for (size_t k = n; k-- > 0;) order.push_back(k);
    for (size_t k = 0; k < n; ++k) order.insert(order.end(), {k, k});
    for (size_t k : order) {
      std::vector<int> got = {-7};
      positions.positionsOf(k, got);
      got.erase(got.begin());
      ASSERT_EQ(got, positions_of(original, k)) << "page " << k;
    }
    std::vector<int> none;
    positions.positionsOf(n, none);
    EXPECT_TRUE(none.empty());
  }
  EncodedPostings::ColumnView absent;
  EXPECT_FALSE(encoded.view(4, absent));
  EXPECT_FALSE(encoded.view(12, absent));
}

TEST(InPlaceReading, TermTableFindsExactlyTheHeldTerms) {
  struct Case {
    const char* name;
    std::vector<uint32_t> termIds;
  };
  std::vector<Case> cases = {{"one term", {0}}, {"one late term", {4000000000u}}, {"dense", {}}, {"sparse", {}},
                             {"clustered", {}}};
  for (uint32_t t = 0; t < 3000; ++t) cases[2].termIds.push_back(t);
  for (uint32_t t = 5; t < 400000; t += 131) cases[3].termIds.push_back(t);
  // A dense run among far-apart ids: some ranges of ids hold many terms.
  for (uint32_t t = 0; t < 2000; ++t) cases[4].termIds.push_back(t < 1500 ? 70000 + t : 70000 + t * 997);
  cases[4].termIds.push_back(0xFFFFFFFFu);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncodedPostings::ColumnMap columns;
    for (uint32_t termId : c.termIds) columns[termId].addPosition(static_cast<int>(termId % 1000), 1);
    const EncodedPostings encoded = EncodedPostings::seal(std::move(columns));
    ASSERT_EQ(encoded.termIds(), c.termIds);
    const std::set<uint32_t> held(c.termIds.begin(), c.termIds.end());
    std::set<uint32_t> probes = {0, 1, 0xFFFFFFFEu, 0xFFFFFFFFu};
    for (uint32_t termId : c.termIds) {
      probes.insert(termId);
      probes.insert(termId - 1);
      probes.insert(termId + 1);
    }
    for (uint32_t probe : probes) {
      ASSERT_EQ(encoded.count(probe), held.count(probe)) << "term id " << probe;
      const auto column = encoded.find(probe);
      ASSERT_EQ(column != nullptr, held.count(probe) == 1) << "term id " << probe;
      if (column) { EXPECT_EQ(column->docIds, std::vector<int32_t>{static_cast<int32_t>(probe % 1000)}); }
    }
  }
  EXPECT_EQ(EncodedPostings().count(0), 0u);
}

}  // namespace

// Every form in which an index holds its segments answers alike: the index
// as built (segments sealed in memory), merged, loaded with texts and
// metadata resident, and loaded with them left on disk give the same pages
// with the same scores, texts and metadata; and encoded postings decode to
// the columns that were sealed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "text_search/encoded_postings.h"
#include "text_search/inverted_index.h"
#include "text_search/searcher.h"
#include "text_search/segment_merger.h"

namespace {

using namespace std::chrono_literals;

struct Hit {
  int32_t id;
  double score;
  std::string text;
  std::string title;
};

struct Query {
  std::string text;
  double minShouldMatch;
  SearchFilters filters;
};

const std::vector<Query>& queries() {
  static const std::vector<Query> table = {
      {"alpha", 0.5, {}},
      {"alpha beta gamma", 0.5, {}},
      {"alpha AND beta", 0.5, {}},
      {"kernel OR omega OR rare17", 0.5, {}},
      {"signal AND NOT vector", 0.5, {}},
      {"title:graph", 0.5, {}},
      {"model", 0.5, {{"tags", {"tag3"}}}},
      {"rare5 rare40 network", 0, {}},
  };
  return table;
}

// 1,200 pages from 150 sources of 8 pages, words drawn by a fixed
// generator: common words, a tail of rare ones, titles and tags.
// `afterSource` runs after each source's pages.
void add_pages(InvertedIndex& index, const std::function<void(int source)>& afterSource = {}) {
  const std::vector<std::string> common = {"neural", "network", "graph", "kernel", "signal", "vector",
                                           "model",  "delta",   "omega", "alpha",  "beta",   "gamma"};
  uint32_t state = 20261213;
  auto next = [&state](uint32_t bound) {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % bound;
  };
  for (int source = 0; source < 150; ++source) {
    DocumentMeta meta;
    meta.docId = source;
    meta.key = "KEY" + std::to_string(source);
    meta.fileHash = "hash" + std::to_string(source);
    meta.title = common[next(12)] + " " + common[next(12)] + " study " + std::to_string(source);
    meta.tags = {"tag" + std::to_string(source % 7)};
    meta.creators = {"Author" + std::to_string(source % 11)};
    for (int page = 1; page <= 8; ++page) {
      Document doc;
      doc.docId = source;
      doc.pageNo = page;
      const int words = 20 + static_cast<int>(next(120));
      for (int w = 0; w < words; ++w) {
        if (w > 0) doc.text += ' ';
        doc.text += next(5) == 0 ? "rare" + std::to_string(next(60)) : common[next(12)];
      }
      index.addDocument(doc, meta);
    }
    if (afterSource) afterSource(source);
  }
}

std::vector<std::vector<Hit>> answers(InvertedIndex& index) {
  Searcher searcher(index);
  std::vector<std::vector<Hit>> all;
  for (const Query& q : queries()) {
    std::vector<Hit> hits;
    for (const SearchResult& r : searcher.searchScored(q.text, 25, q.minShouldMatch, q.filters)) {
      const Document* doc = index.getDocument(r.docId);
      const DocumentMeta* meta = doc ? index.getDocumentMeta(doc->docId) : nullptr;
      hits.push_back({r.docId, r.score, getDocText(doc), meta ? meta->title : std::string("(none)")});
    }
    all.push_back(std::move(hits));
  }
  return all;
}

void expect_same(const std::vector<std::vector<Hit>>& expected, const std::vector<std::vector<Hit>>& actual) {
  ASSERT_EQ(expected.size(), actual.size());
  for (size_t q = 0; q < expected.size(); ++q) {
    SCOPED_TRACE(queries()[q].text);
    ASSERT_EQ(expected[q].size(), actual[q].size());
    for (size_t i = 0; i < expected[q].size(); ++i) {
      EXPECT_EQ(expected[q][i].id, actual[q][i].id);
      EXPECT_EQ(expected[q][i].score, actual[q][i].score);
      EXPECT_EQ(expected[q][i].text, actual[q][i].text);
      EXPECT_EQ(expected[q][i].title, actual[q][i].title);
    }
  }
}

TEST(MemoryModes, LoadedIndexAnswersAlikeInEveryForm) {
  TempDir dir;
  std::vector<std::vector<Hit>> built;
  {
    // Seals of 97 pages: thirteen segments, each term spread over many.
    InvertedIndex index(97, 97, 0ms, 1000);
    index.load_index(dir.path());
    add_pages(index);
    index.commit();
    ASSERT_GT(index.getView().segments.size(), 10u);
    built = answers(index);
    for (const auto& hits : built) EXPECT_FALSE(hits.empty());
  }
  const struct {
    const char* name;
    size_t budget;
  } forms[] = {{"texts and metadata resident", std::numeric_limits<size_t>::max()},
               {"texts and metadata on disk", 1}};
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    InvertedIndex index(97, 97, 0ms, 1000);
    index.setResidentBudget(form.budget);
    ASSERT_TRUE(index.load_index(dir.path()));
    expect_same(built, answers(index));
  }
}

TEST(MemoryModes, MergedSegmentsAnswerAlike) {
  // The merge thread joins the small segments once there are more than
  // four; the answers before and after are the same.
  InvertedIndex sealed(97, 97, 0ms, 1000);
  add_pages(sealed);
  sealed.commit();
  const auto expected = answers(sealed);

  InvertedIndex merging(97, 97, 0ms, 4);
  add_pages(merging);
  merging.commit();
  for (int i = 0; i < 500 && merging.getView().segments.size() > 4; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_LE(merging.getView().segments.size(), 4u);
  expect_same(expected, answers(merging));
}

// Sealed segments of the index's current view.
std::vector<std::shared_ptr<SealedSegmentReader>> sealed_segments(const InvertedIndex& index) {
  std::vector<std::shared_ptr<SealedSegmentReader>> out;
  for (const auto& segment : index.getView().segments)
    out.push_back(std::dynamic_pointer_cast<SealedSegmentReader>(segment));
  return out;
}

TEST(MemoryModes, AnIndexOutgrowingItsBudgetWhileRunningAnswersAlike) {
  TempDir sealedDir;
  InvertedIndex sealed(97, 97, 0ms, 1000);
  sealed.load_index(sealedDir.path());  // so that commit seals the last pages
  add_pages(sealed);
  sealed.commit();
  const auto expected = answers(sealed);

  // Realtime seals that the flusher would write only after an hour, and a
  // budget of 64 KiB: the budget has them written, then the texts of every
  // written segment offloaded, while merges go on over offloaded segments
  // (whose texts must then come from the merged segment's own files).
  TempDir dir;
  IndexOptions options;
  options.maxSealDocs = options.sealThresholdDocs = 1u << 20;
  options.flushInterval = std::chrono::hours(1);
  options.realtimeSealMs = 1;
  options.mergeThreshold = 3;
  options.residentBudget = 64 << 10;
  {
    InvertedIndex index(options);
    index.load_index(dir.path());
    add_pages(index, [&index](int source) {
      if (source % 10 != 9) return;
      for (int i = 0; i < 500 && index.getView().totalDocs < index.nextDocId(); ++i) std::this_thread::sleep_for(10ms);
    });
    auto settled = [&index] {
      const auto segments = sealed_segments(index);
      if (index.getView().totalDocs < index.nextDocId() || segments.size() > 3) return false;
      for (const auto& segment : segments)
        if (segment->segmentNo < 0 || segment->residentTextBytes() > 0 || !segment->hasOffloadedRecords()) return false;
      return true;
    };
    for (int i = 0; i < 1000 && !settled(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(settled());
    expect_same(expected, answers(index));
  }
  // Everything reached the files: loaded again, every page answers alike.
  InvertedIndex reloaded(97, 97, 0ms, 1000);
  reloaded.setResidentBudget(std::numeric_limits<size_t>::max());
  ASSERT_TRUE(reloaded.load_index(dir.path()));
  expect_same(expected, answers(reloaded));
}

TEST(MemoryModes, EncodedColumnsDecodeToTheSealedColumns) {
  // Plain and block-coded ids, long and short position lists, runs of
  // one-byte and longer variable-byte values.
  EncodedPostings::ColumnMap columns;
  for (int id = 0; id < 700; ++id) {
    columns[3].addPosition(id, id % 5);
    if (id % 3 == 0) columns[3].addPosition(id, 40 + id % 7);
    if (id % 97 == 0) columns[8].addPosition(id * 1000, 2);
    // A page with 200 occurrences: frequency and position offset take more
    // than one byte.
    for (int q = 1; id == 291 && q < 200; ++q) columns[8].addPosition(id * 1000, 2 + 3 * q);
  }
  columns[11].addPosition(5, 70000);
  const EncodedPostings::ColumnMap copy = columns;
  const EncodedPostings encoded = EncodedPostings::seal(EncodedPostings::ColumnMap(columns));
  ASSERT_EQ(encoded.termIds(), (std::vector<uint32_t>{3, 8, 11}));
  EXPECT_TRUE(encoded.at(3).compressed);
  EXPECT_FALSE(encoded.at(8).compressed);
  for (uint32_t termId : encoded.termIds()) {
    SCOPED_TRACE(termId);
    const PostingColumn& original = copy.at(termId);
    const auto read = encoded.find(termId);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->docIds, original.docIds);
    EXPECT_EQ(read->tfs, original.tfs);
    EXPECT_EQ(read->posOffsets, original.posOffsets);
    EXPECT_EQ(read->positions, original.positions);
    EXPECT_EQ(encoded.at(termId).decodedDocIds(), original.docIds);
  }
  EXPECT_FALSE(encoded.find(4));
  EXPECT_EQ(encoded.count(4), 0u);

  // The same term in two chunks (as an appending writer would leave it) is
  // read as one column and kept in the one-chunk form.
  EncodedPostings::ColumnMap first, second;
  first[11].addPosition(5, 1);
  second[11].addPosition(9, 4);
  second[2].addPosition(1, 0);
  uint64_t unused = 1;
  const EncodedPostings joined = EncodedPostings::fromFile(
      EncodedPostings::seal(std::move(first)).bytes() + EncodedPostings::seal(std::move(second)).bytes(), unused);
  EXPECT_EQ(unused, 0u);
  ASSERT_EQ(joined.termIds(), (std::vector<uint32_t>{2, 11}));
  const auto both = joined.find(11);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->docIds, (std::vector<int32_t>{5, 9}));
  std::vector<int> positions;
  both->positionsOf(1, positions);
  EXPECT_EQ(positions, std::vector<int>{4});
  uint64_t again = 1;
  EXPECT_TRUE(EncodedPostings::fromFile(joined.bytes(), again).bytes() == joined.bytes());
  EXPECT_EQ(again, 0u);
}

}  // namespace

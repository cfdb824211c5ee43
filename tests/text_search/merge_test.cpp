// Background merging: which segments are joined, how they are joined, and
// what the index directory holds afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "text_search/inverted_index.h"
#include "text_search/merge_policy.h"
#include "text_search/searcher.h"
#include "text_search/segment_merger.h"

namespace {

using namespace std::chrono_literals;

std::vector<size_t> repeat(size_t count, size_t size) { return std::vector<size_t>(count, size); }

// The first list is taken by value, so the copy is extended and returned and the caller's list is
// left unchanged.
std::vector<size_t> concat(std::vector<size_t> a, const std::vector<size_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(MergePolicy, PicksTheSmallestAdjacentRunUnderTheCap) {
  // Start and length are checked only when picks says a window is expected.
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    bool offloaded;
    bool picks;
    size_t start;
    size_t length;
  };
  const std::vector<Case> cases = {
      {"at the threshold nothing merges", repeat(32, 1000), false, false, 0, 0},
      {"a 33rd segment merges the first pair", repeat(33, 1000), false, true, 0, 2},
      {"smallest pair wins", concat({5000, 10, 10, 7, 3}, repeat(28, 5000)), false, true, 3, 2},
      {"offloaded index never merges", repeat(40, 10), true, false, 0, 0},
      // 300000 is above the cap of 200000: the small segments on either
      // side of it are not joined through it.
      {"segments above the cap are left alone", concat({1, 300000, 2}, repeat(30, 10000)), false, true, 2, 2},
      // T / 8 = 3.3M lifts the cap above the floor, so big pairs qualify.
      {"cap grows with the index", concat(repeat(31, 800000), {900000, 900000}), false, true, 0, 2},
      // Extending the pair over an empty segment gives an equal sum, and the
      // shorter run met first is kept; the empty pair behind is smaller.
      {"empty segments merge first", concat({7, 0, 0}, repeat(30, 500)), false, true, 1, 2},
  };
  const MergePolicy policy;  // 32, 12, 200000
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case hands over segment sizes in list order and whether the index is offloaded; the
    // policy returns an adjacent run or nothing.
    auto window = pick_merge_window(c.sizes, c.offloaded, policy);
    ASSERT_EQ(window.has_value(), c.picks);
    if (window) {
      EXPECT_EQ(window->start, c.start);
      EXPECT_EQ(window->length, c.length);
    }
  }
}

// Starting from 33 sizes, the first window joins 7 and 3 into 10. The list then holds 32 entries,
// which is at the threshold, so the next call picks nothing and the loop ends after one round.
TEST(MergePolicy, MergingRepeatsUntilTheThresholdIsReached) {
  std::vector<size_t> sizes = concat({5000, 10, 10, 7, 3}, repeat(28, 5000));
  const MergePolicy policy;
  // Each round replaces the picked run with one entry holding its sum, the way a merge replaces
  // segments.
  while (auto window = pick_merge_window(sizes, false, policy)) {
    size_t sum = 0;
    for (size_t i = 0; i < window->length; ++i) sum += sizes[window->start + i];
    sizes.erase(sizes.begin() + window->start, sizes.begin() + window->start + window->length);
    sizes.insert(sizes.begin() + window->start, sum);
  }
  EXPECT_EQ(sizes, concat({5000, 10, 10, 10}, repeat(28, 5000)));
}

// A sealed segment holding pages [first, first + count) with the given
// source docId and title.
std::shared_ptr<SealedSegmentReader> segmentOf(int first, int count, int docId, const std::string& title) {
  // Every page id gets a Document of the one source, a length, and postings, and the segment gets
  // a single meta entry.
  SealedSegmentReader::PostingMap postings;
  SealedSegmentReader::DocMap docs;
  SealedSegmentReader::MetaMap metas;
  SealedSegmentReader::LengthMap lens;
  for (int id = first; id < first + count; ++id) {
    Document doc;
    doc.docId = docId;
    doc.pageNo = id - first + 1;
    docs[id] = doc;
    // Page lengths cycle through 2, 3 and 4 with the id; they are set directly, not counted from
    // the postings.
    lens[id] = 2 + static_cast<size_t>(id % 3);
    // Term 7 occurs twice on every page, at 0 and at 3 to 7, so its frequency is 2 and the
    // positions stay ascending; term 9 occurs only on even ids.
    postings[7].addPosition(id, 0);
    postings[7].addPosition(id, 3 + id % 5);
    if (id % 2 == 0) postings[9].addPosition(id, 1);
  }
  DocumentMeta meta;
  meta.docId = docId;
  meta.title = title;
  metas[docId] = meta;
  return SealedSegmentReader::fromInMemory(std::move(postings), std::move(docs), std::move(metas),
                                           std::move(lens));
}

TEST(SegmentMerger, CarriesPostingsOverAndKeepsTheLaterMetadata) {
  // 300 pages in the first segment make its column of term 7 compressed.
  auto a = segmentOf(0, 300, 42, "earlier");
  auto b = segmentOf(300, 5, 42, "later");
  // Both inputs hold source 42, so the merged meta map can keep only one of the two titles.
  auto merged = merge_sealed_segments({a, b});

  // The merged segment carries segmentNo -1, the same value a segment of an index with no
  // directory shows.
  EXPECT_EQ(merged->segmentNo, -1);
  EXPECT_EQ(merged->docs.size(), 305u);
  EXPECT_EQ(merged->minDocId, 0);
  // 300 + 5 pages give ids 0 to 304.
  EXPECT_EQ(merged->maxDocId, 304);
  EXPECT_EQ(merged->totalTokens, a->totalTokens + b->totalTokens);
  ASSERT_EQ(merged->metas.size(), 1u);
  EXPECT_EQ(merged->metas.at(42).title, "later");

  // The merged column must be a's column followed by b's, entry by entry, for ids, frequencies and
  // positions.
  for (uint32_t term : {7u, 9u}) {
    auto all = merged->getPostings(term);
    auto first = a->getPostings(term);
    auto second = b->getPostings(term);
    ASSERT_TRUE(all && first && second);
    std::vector<int32_t> ids = first->docIds;
    ids.insert(ids.end(), second->docIds.begin(), second->docIds.end());
    EXPECT_EQ(all->docIds, ids);
    std::vector<uint16_t> tfs = first->tfs;
    tfs.insert(tfs.end(), second->tfs.begin(), second->tfs.end());
    EXPECT_EQ(all->tfs, tfs);
    std::vector<int> got, want;
    for (size_t i = 0; i < all->docIds.size(); ++i) {
      all->positionsOf(i, got);
      // Entries past a's count are looked up in b at the shifted index i minus a's entry count.
      if (i < first->docIds.size()) {
        first->positionsOf(i, want);
      } else {
        second->positionsOf(i - first->docIds.size(), want);
      }
      EXPECT_EQ(got, want) << "term " << term << " entry " << i;
      // Both vectors are emptied so one entry's positions never carry into the next comparison.
      got.clear();
      want.clear();
    }
  }
}

Document page(int docId, const std::string& text) {
  Document doc;
  doc.docId = docId;
  doc.pageNo = 1;
  doc.text = text;
  return doc;
}

// Hash and key are unique per docId.
DocumentMeta metaFor(int docId) {
  DocumentMeta meta;
  meta.docId = docId;
  meta.fileHash = "hash" + std::to_string(docId);
  meta.key = "K" + std::to_string(docId);
  return meta;
}

size_t segmentCount(const InvertedIndex& index) { return index.getView().segments.size(); }

// Waits (polling) until the index holds `count` sealed segments.
bool waitForSegments(const InvertedIndex& index, size_t count, std::chrono::milliseconds limit = 20s) {
  // Polls every 5 ms; the last check after the deadline still counts a state reached at the final
  // moment.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (segmentCount(index) == count) return true;
    std::this_thread::sleep_for(5ms);
  }
  return segmentCount(index) == count;
}

// Waits (polling) until the merge thread has finished a round that began
// after this call, i.e. one that saw the segment list as it is now.
bool waitForFreshMergeRound(const InvertedIndex& index, std::chrono::milliseconds limit = 20s) {
  const uint64_t target = index.mergeRounds() + 2;  // the round under way may have begun before
  const auto end = std::chrono::steady_clock::now() + limit;
  while (index.mergeRounds() < target && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  return index.mergeRounds() >= target;
}

const char* kWords[] = {"neural", "network", "graph", "kernel", "signal", "vector", "model", "delta"};

// Page i has 6 + i % 7 words, each followed by a space. For i = 0 the words begin neural, signal,
// model: indices 0, 4 and 14 % 8 = 6.
std::string pageText(int i) {
  std::string text;
  for (int w = 0; w < 6 + i % 7; ++w) {
    text += kWords[(i * 7 + w * w * 3 + w) % 8];
    text += ' ';
  }
  return text;
}

void addPages(InvertedIndex& index, int count) {
  // Page i gets docId i, so ids run from 0 to count - 1.
  for (int i = 0; i < count; ++i) index.addDocument(page(i, pageText(i)), metaFor(i));
}

TEST(IndexMerge, ThirtyThreeSegmentsOfAThousandPagesMergeTheFirstPair) {
  // 1000 pages per seal and a threshold of 32: the 33 seals make 33 segments, and the policy then
  // joins the first two.
  InvertedIndex index(1000, 1000, 0ms, 32);
  for (int i = 0; i < 33000; ++i) index.addDocument(page(i, "w"), metaFor(i));
  ASSERT_TRUE(waitForSegments(index, 32));
  auto view = index.getView();
  auto first = std::dynamic_pointer_cast<SealedSegmentReader>(view.segments[0]);
  ASSERT_TRUE(first);
  // The first two segments of 1000 pages each, joined.
  EXPECT_EQ(first->docs.size(), 2000u);
  EXPECT_EQ(first->segmentNo, -1);  // no directory: nothing written
  EXPECT_EQ(view.totalDocs, 33000);
  // A round that starts after the merge sees 32 segments, which is at the threshold, so the count
  // must stay 32.
  ASSERT_TRUE(waitForFreshMergeRound(index));
  EXPECT_EQ(segmentCount(index), 32u);
}

TEST(IndexMerge, SearchesGiveTheSameScoresBeforeAndAfterMerging) {
  // Both indexes get 300 / 25 = 12 seals; only the one with a threshold of 4 merges them, down to
  // 4.
  InvertedIndex unmerged(25, 25, 0ms, 1000);
  InvertedIndex merged(25, 25, 0ms, 4);
  addPages(unmerged, 300);
  addPages(merged, 300);
  ASSERT_TRUE(waitForSegments(merged, 4));
  EXPECT_EQ(segmentCount(unmerged), 12u);

  Searcher before(unmerged);
  Searcher after(merged);
  for (const char* query : {"neural", "neural network", "graph kernel signal", "vector NOT delta",
                            "model AND graph OR signal"}) {
    SCOPED_TRACE(query);
    auto expected = before.searchScored(query, 50, 0.5);
    auto got = after.searchScored(query, 50, 0.5);
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].docId, expected[i].docId);
      // Scores are compared within a few ulps, because the two indexes hold different segment
      // layouts.
      EXPECT_DOUBLE_EQ(got[i].score, expected[i].score);
    }
  }
}

TEST(IndexMerge, SearchesRunWhileSegmentsAreSealedAndMerged) {
  InvertedIndex index(10, 10, 0ms, 4);
  std::atomic<bool> done{false};
  // The writer adds 400 pages in seals of 10 while the main thread searches, so searches meet
  // segments being sealed and merged.
  std::thread writer([&]() {
    addPages(index, 400);
    done = true;
  });
  Searcher searcher(index);
  size_t rounds = 0;
  // Runs at least one search, even if the writer has already finished.
  while (!done || rounds == 0) {
    for (const auto& r : searcher.searchScored("neural graph", 20, 0.5)) {
      ASSERT_GE(r.docId, 0);
      ASSERT_LT(r.docId, 400);
      ASSERT_TRUE(std::isfinite(r.score));
    }
    ++rounds;
  }
  writer.join();
  // The 40 seals end up merged down to 4 once the merge thread catches up.
  ASSERT_TRUE(waitForSegments(index, 4));
  EXPECT_EQ(index.getView().totalDocs, 400);
}

std::set<int> segmentDirectories(const std::string& dir) {
  std::set<int> numbers;
  // Every subdirectory name is read as a segment number with std::stoi, which throws on a name
  // that isn't numeric.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_directory()) numbers.insert(std::stoi(entry.path().filename().string()));
  }
  return numbers;
}

std::set<int> listedSegments(const InvertedIndex& index) {
  std::set<int> numbers;
  for (const auto& segment : index.getView().segments) {
    numbers.insert(std::dynamic_pointer_cast<SealedSegmentReader>(segment)->segmentNo);
  }
  return numbers;
}

TEST(IndexMerge, PersistedMergesLeaveOnlyListedDirectories) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/index";
  std::vector<SearchResult> expected;
  {
    // The same 60 pages with no directory and no merging give the scores the merged and reloaded
    // index must reproduce.
    InvertedIndex reference(10, 10, 0ms, 1000);
    addPages(reference, 60);
    expected = Searcher(reference).searchScored("neural graph", 60, 0.5);
  }
  {
    // A threshold of 4 merges the six written segments down to 4, and they are persisted before
    // the index is destroyed at the end of the scope.
    InvertedIndex index(10, 10, 0ms, 4);
    index.load_index(dir);
    addPages(index, 60);  // six persisting seals
    ASSERT_TRUE(waitForSegments(index, 4));
  }
  // A threshold of 1000 keeps the reloaded index from merging further, so the count read is the
  // count that was persisted.
  InvertedIndex reloaded(10, 10, 0ms, 1000);
  ASSERT_TRUE(reloaded.load_index(dir));
  EXPECT_EQ(segmentCount(reloaded), 4u);
  EXPECT_EQ(reloaded.getView().totalDocs, 60);
  // Replaced directories are gone and every listed one exists.
  EXPECT_EQ(segmentDirectories(dir), listedSegments(reloaded));

  auto got = Searcher(reloaded).searchScored("neural graph", 60, 0.5);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].docId, expected[i].docId);
    EXPECT_DOUBLE_EQ(got[i].score, expected[i].score);
  }
}

TEST(IndexMerge, AnIndexLoadedOffloadedNeverMerges) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/index";
  {
    // A threshold of 1000 leaves the 60 pages as six separate written segments.
    InvertedIndex writer(10, 10, 0ms, 1000);
    writer.load_index(dir);
    addPages(writer, 60);
  }
  InvertedIndex index(10, 10, 0ms, 4);
  // A budget of 1 loads the index with texts and metadata left on disk; the policy refuses any
  // window for an offloaded index.
  index.setResidentBudget(1);
  ASSERT_TRUE(index.load_index(dir));
  addPages(index, 20);  // two more seals wake the merge thread
  // Checked right after adding, so the two new seals are already in the view: 6 + 2 = 8.
  EXPECT_EQ(segmentCount(index), 8u);
  ASSERT_TRUE(waitForFreshMergeRound(index));
  // A full round ran over the eight segments and joined none.
  EXPECT_EQ(segmentCount(index), 8u);
}

}  // namespace

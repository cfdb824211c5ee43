// Deleting sources from an InvertedIndex: ranking without the deleted pages,
// the `deleted_pages` file across crashes and restarts, and merges that drop
// the deleted pages for good.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "tests/support/temp_dir.h"
#include "text_search/inverted_index.h"
#include "text_search/searcher.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Two pages per source: source s holds pages 2s and 2s + 1, identity "h<s>".
// Every page says "common"; a source's pages also say "only<s>", and a
// source with a larger number says "ranked" more often.
void add_sources(InvertedIndex& index, int first, int count) {
  for (int s = first; s < first + count; ++s) {
    DocumentMeta meta;
    meta.docId = s;
    meta.fileHash = "h" + std::to_string(s);
    meta.key = "K" + std::to_string(s);
    index.recordSourceIdentity(meta.fileHash);
    for (int p = 1; p <= 2; ++p) {
      Document doc;
      doc.docId = s;
      doc.pageNo = p;
      doc.text = "common only" + std::to_string(s);
      for (int r = 0; r < s; ++r) doc.text += " ranked";
      index.addDocument(doc, meta);
    }
  }
}

std::vector<int32_t> hits(InvertedIndex& index, const std::string& query, int topK = 1000) {
  Searcher searcher(index);
  return searcher.search(query, topK, 0.5);
}

std::set<int32_t> sources_of(InvertedIndex& index, const std::vector<int32_t>& ids) {
  std::set<int32_t> sources;
  for (int32_t id : ids) sources.insert(index.getDocument(id)->docId);
  return sources;
}

bool wait_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  return done();
}

}  // namespace

TEST(IndexDeletion, AnIndexWithoutTheDeletedFileLoadsAndSearchesAsBefore) {
  TempDir dir;
  const std::string path = dir.file("index");
  {
    InvertedIndex writer(32768, 32768, 0ms, 32);
    writer.load_index(path);
    add_sources(writer, 0, 5);
    EXPECT_EQ(writer.deleteSource(99), 0u);  // no such source: nothing written
    writer.commit();
  }
  EXPECT_FALSE(fs::exists(path + "/deleted_pages"));
  InvertedIndex reader(32768, 32768, 0ms, 32);
  ASSERT_TRUE(reader.load_index(path));
  EXPECT_EQ(reader.sourceCount(), 5);
  EXPECT_EQ(reader.deletedPageCount(), 0u);
  EXPECT_EQ(hits(reader, "common").size(), 10u);
  EXPECT_EQ(hits(reader, "only3"), (std::vector<int32_t>{6, 7}));
}

TEST(IndexDeletion, DeletedPagesNeverTakeATopKPlace) {
  InvertedIndex index(32768, 2, 0ms, 32);  // a segment per source, no directory
  add_sources(index, 0, 8);
  // The sources that rank best for "ranked" go; the top 4 are the next best.
  EXPECT_EQ(index.deleteSource(7), 2u);
  EXPECT_EQ(index.deleteSourceIdentity("h6"), 2u);
  EXPECT_EQ(index.deleteSource(7), 0u);  // already gone
  EXPECT_EQ(sources_of(index, hits(index, "ranked", 4)), (std::set<int32_t>{4, 5}));
  EXPECT_TRUE(hits(index, "only7").empty());
  // Negation lists live pages only.
  EXPECT_EQ(sources_of(index, hits(index, "NOT only0")), (std::set<int32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(index.sourceCount(), 6);
  EXPECT_FALSE(index.hasSourceIdentity("h7"));
  const auto view = index.getView();
  EXPECT_TRUE(view.isDeleted(14));
  EXPECT_EQ(view.live({0, 12, 13, 14, 15}), (std::vector<int>{0}));

  // The identity may be indexed again, under a new source number.
  EXPECT_TRUE(index.recordSourceIdentity("h7"));
  add_sources(index, 70, 1);
  EXPECT_EQ(index.sourceCount(), 8);
  EXPECT_EQ(hits(index, "only70").size(), 2u);
}

TEST(IndexDeletion, ACrashBetweenWritingTheDeletedSetAndTheNextMergeLosesNothing) {
  TempDir dir;
  const std::string path = dir.file("index");
  {
    InvertedIndex writer(32768, 32768, 0ms, 32);
    writer.load_index(path);
    add_sources(writer, 0, 4);
    writer.commit();
    add_sources(writer, 4, 2);  // pages 8..11, never persisted
    writer.deleteSource(1);
    writer.deleteSource(5);  // deleted before it reached disk
    // Destroyed without a commit: what a crash leaves.
  }
  ASSERT_TRUE(fs::exists(path + "/deleted_pages"));
  InvertedIndex reader(32768, 32768, 0ms, 32);
  ASSERT_TRUE(reader.load_index(path));
  EXPECT_EQ(reader.sourceCount(), 3);
  EXPECT_FALSE(reader.hasSourceIdentity("h1"));
  EXPECT_EQ(sources_of(reader, hits(reader, "common")), (std::set<int32_t>{0, 2, 3}));
  // The ids of the lost deleted pages are not handed out again.
  EXPECT_GE(reader.nextDocId(), 12);
  add_sources(reader, 9, 1);
  reader.commit();
  EXPECT_EQ(hits(reader, "only9").size(), 2u);
}

TEST(IndexDeletion, DeletionHoldsAcrossRestartAndMergeDropsThePagesForGood) {
  TempDir dir;
  const std::string path = dir.file("index");
  {
    InvertedIndex index(10, 10, 0ms, 4);  // a segment per 10 pages, merges past 4 segments
    index.load_index(path);
    add_sources(index, 0, 15);  // segments of pages 0-9, 10-19, 20-29
    index.commit();
    for (int s : {1, 3, 5, 7}) index.deleteSource(s);  // pages 2,3,6,7 and 10,11,14,15
    EXPECT_EQ(index.deletedPageCount(), 8u);
    const uintmax_t before = fs::file_size(path + "/deleted_pages");
    EXPECT_EQ(before, 4u + 8u * 4u);
    // Three more segments: the two with the fewest live pages merge first.
    add_sources(index, 15, 15);
    index.commit();
    ASSERT_TRUE(wait_until([&] { return index.getView().segments.size() <= 4 && index.deletedPageCount() == 0; }));
    EXPECT_EQ(fs::file_size(path + "/deleted_pages"), 4u);
    EXPECT_EQ(index.sourceCount(), 26);
    EXPECT_EQ(hits(index, "common").size(), 52u);
  }
  InvertedIndex reader(32768, 32768, 0ms, 32);
  ASSERT_TRUE(reader.load_index(path));
  EXPECT_EQ(reader.sourceCount(), 26);
  const auto found = sources_of(reader, hits(reader, "common"));
  for (int s : {1, 3, 5, 7}) EXPECT_EQ(found.count(s), 0u) << s;
  EXPECT_EQ(found.size(), 26u);
  EXPECT_TRUE(hits(reader, "only3").empty());
  EXPECT_EQ(reader.getDocument(2), nullptr);  // the bytes are gone, not hidden
  EXPECT_NE(reader.getDocument(4), nullptr);
}

// A source's pages and the sources of an identity are found wherever the
// pages are: sealed segments, a segment merged from them, the active
// segment; an identity two sources share is forgotten only with the last.
TEST(IndexDeletion, SourcesAreFoundInSealedMergedAndActiveSegments) {
  InvertedIndex index(10, 10, 0ms, 4);  // a segment per 10 pages, merges past 4 segments
  add_sources(index, 0, 15);            // segments of pages 0-9, 10-19, 20-29
  index.commit();
  EXPECT_EQ(index.pagesOfSource(4), (std::vector<int32_t>{8, 9}));
  EXPECT_EQ(index.sourcesWithIdentity("h4"), (std::vector<int32_t>{4}));
  index.deleteSource(1);
  // Three more segments make the first ones merge into a new segment.
  add_sources(index, 15, 15);
  index.commit();
  ASSERT_TRUE(wait_until([&] { return index.getView().segments.size() <= 4 && index.deletedPageCount() == 0; }));
  // One source more, left in the active segment, under the identity of source 4.
  DocumentMeta meta;
  meta.docId = 99;
  meta.fileHash = "h4";
  Document page;
  page.docId = 99;
  page.pageNo = 1;
  page.text = "common copy";
  const int32_t copy = index.addDocument(page, meta);

  struct Case {
    int32_t source;
    std::vector<int32_t> pages;
  };
  for (const Case& c : std::vector<Case>{{0, {0, 1}}, {1, {}}, {4, {8, 9}}, {14, {28, 29}}, {29, {58, 59}}, {99, {copy}}}) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(index.pagesOfSource(c.source), c.pages);
  }
  EXPECT_EQ(index.sourcesWithIdentity("h4"), (std::vector<int32_t>{4, 99}));
  EXPECT_TRUE(index.sourcesWithIdentity("h1").empty());
  EXPECT_EQ(index.sourcesWhere([](const std::string& h) { return h == "h2" || h == "h3"; }),
            (std::vector<int32_t>{2, 3}));

  const int32_t before = index.sourceCount();
  EXPECT_EQ(index.deleteSource(4), 2u);
  EXPECT_TRUE(index.hasSourceIdentity("h4"));  // source 99 still carries it
  EXPECT_EQ(index.deleteSourceIdentity("h4"), 1u);
  EXPECT_FALSE(index.hasSourceIdentity("h4"));
  EXPECT_EQ(index.sourceCount(), before - 1);
  EXPECT_TRUE(index.pagesOfSource(99).empty());
  EXPECT_EQ(index.deleteSource(4), 0u);
}

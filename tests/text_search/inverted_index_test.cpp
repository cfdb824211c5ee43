// InvertedIndex: adding pages, sealing, snapshots, persistence and loading,
// the term dictionary file, concurrency of adders and readers.
#include "text_search/inverted_index.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

Document page(int docId, int pageNo, std::string text) {
  Document doc;
  doc.docId = docId;
  doc.pageNo = pageNo;
  doc.text = std::move(text);
  return doc;
}

// The key "K" plus docId becomes the lowercase term seen as "k4" or "k10" in the position checks.
DocumentMeta source(int docId, std::string hash, std::string title = "") {
  DocumentMeta meta;
  meta.docId = docId;
  meta.fileHash = std::move(hash);
  meta.key = "K" + std::to_string(docId);
  meta.title = std::move(title);
  return meta;
}

// Each page reads "Page i studies neural networks" followed by i % 90 filler words cycling through
// filler0 to filler10, so page lengths differ and text_of(i) can check any page's stored text.
std::string text_of(int i) {
  std::string text = "Page " + std::to_string(i) + " studies neural networks";
  for (int w = 0; w < i % 90; ++w) text += " filler" + std::to_string(w % 11);
  return text;
}

// Positions of `term` in page `id`, read through the index's current view.
std::vector<int> positions(const InvertedIndex& index, const std::string& term, int id) {
  uint32_t termId = 0;
  if (!index.findTerm(term, termId)) return {};
  // Looks only at the view's segments and returns the first page whose index id matches; id is the
  // index's own page id, not the source docId, and an unknown term or unlisted page yields an
  // empty list.
  for (const auto& segment : index.getView().segments) {
    auto list = segment->getPostings(termId);
    if (!list) continue;
    for (size_t i = 0; i < list->docIds.size(); ++i) {
      if (list->docIds[i] != id) continue;
      std::vector<int> out;
      list->positionsOf(i, out);
      return out;
    }
  }
  return {};
}

// Checks every 20 ms and once more after the last sleep, so a condition met right at the deadline
// still passes.
bool wait_for(const std::function<bool()>& done, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return done();
}

}  // namespace

TEST(InvertedIndexTest, FieldsShareOnePositionCounterInFieldNameOrder) {
  InvertedIndex index(1, 1, milliseconds(0), 32);  // every page sealed at once
  DocumentMeta meta = source(4, "h4", "Neural");
  meta.tags = {"deep learning"};
  meta.fileName = "ignored.pdf";
  index.addDocument(page(4, 1, "Neural networks"), meta);

  // key k4 @0, tags deep @1 learning @2, text neural @3 network @4, title neural @5
  const std::vector<std::pair<std::string, std::vector<int>>> expected = {
      {"k4", {0}},          {"key_k4", {0}},       {"deep", {1}},     {"tags_deep", {1}},
      {"tags_learning", {2}}, {"neural", {3, 5}},  {"text_neural", {3}}, {"network", {4}},
      {"title_neural", {5}}, {"ignored", {}},      {"title_network", {}}};
  // The single page gets index id 0 although its source docId is 4; each unprefixed term shares
  // its position with its field-prefixed twin, fileName is not indexed, and "title_network" stays
  // empty because the title holds only "Neural".
  for (const auto& [term, want] : expected) EXPECT_EQ(positions(index, term, 0), want) << term;

  const auto view = index.getView();
  ASSERT_EQ(view.segments.size(), 1u);
  EXPECT_EQ(view.totalDocs, 1);
  EXPECT_EQ(view.nextDocId, 1);
  // Six tokens: k4, deep, learning, neural, network and neural again, so the average length over
  // one page is 6.0.
  EXPECT_EQ(view.segments[0]->getDocLength(0), 6u);
  EXPECT_DOUBLE_EQ(view.avgDocLength, 6.0);
  EXPECT_EQ(getDocText(index.getDocument(0)), "Neural networks");
  // Once sealed, the page's text member is empty and only getDocText returns its content, so
  // readers must go through getDocText.
  EXPECT_TRUE(index.getDocument(0)->text.empty());
  EXPECT_EQ(index.getDocumentMeta(0)->title, "Neural");
  // Ids past the last page, or negative, give nullptr rather than a page.
  EXPECT_EQ(index.getDocument(1), nullptr);
  EXPECT_EQ(index.getDocument(-1), nullptr);
}

// With a seal size of 3, the first two pages wait in the active segment, which the view doesn't
// count, and the third seals all three.
TEST(InvertedIndexTest, FirstMetadataOfASourceWinsAndEmptyPagesAreKept) {
  InvertedIndex index(3, 3, milliseconds(0), 32);
  index.addDocument(page(7, 1, ""), source(7, "first", "First"));
  index.addDocument(page(7, 2, "two"), source(7, "second", "Second"));
  EXPECT_EQ(index.getView().totalDocs, 0);  // still in the active segment
  index.addDocument(page(8, 1, "x"), source(8, "other"));
  ASSERT_EQ(index.getView().totalDocs, 3);
  EXPECT_EQ(getDocText(index.getDocument(0)), "");
  // Page 1 belongs to source 7, whose first metadata ("First") is kept over the later "Second";
  // the empty page still took id 0.
  EXPECT_EQ(index.getDocumentMeta(1)->title, "First");
  EXPECT_EQ(index.getDocumentMeta(2)->fileHash, "other");
}

// With realtimeSealMs at 50 the page becomes visible within the five-second wait without commit,
// and indexDir stays empty because load_index was never called.
TEST(InvertedIndexTest, RealtimeSealMakesPagesSearchableWithoutWriting) {
  IndexOptions options;
  options.realtimeSealMs = 50;
  InvertedIndex index(options);
  index.addDocument(page(1, 1, "fresh page"), source(1, "h"));
  EXPECT_TRUE(wait_for([&] { return index.getView().totalDocs == 1; }, 5000));
  EXPECT_EQ(getDocText(index.getDocument(0)), "fresh page");
  EXPECT_EQ(index.indexDir(), "");
}

TEST(InvertedIndexTest, ActiveSegmentIsSealedWithinItsShareOfTheBudget) {
  // No flusher and no size threshold: only the budget seals (an eighth of
  // 64 MiB of growing columns), and it keeps sealing.
  IndexOptions options;
  // Size thresholds are set far above 20000 pages and the flusher is off, so any seal here comes
  // from the resident budget.
  options.maxSealDocs = options.sealThresholdDocs = 1u << 30;
  options.flushInterval = milliseconds(0);
  options.residentBudget = size_t{64} << 20;
  InvertedIndex index(options);
  // At least two segments but fewer than 20000 pages visible shows the budget sealed more than
  // once while a tail stayed in the active segment.
  for (int i = 0; i < 20000; ++i) index.addDocument(page(i, 1, text_of(i)), source(i, "h" + std::to_string(i)));
  const auto view = index.getView();
  EXPECT_GE(view.segments.size(), 2u);
  EXPECT_GT(view.totalDocs, 10000);
  EXPECT_LT(view.totalDocs, 20000);
}

TEST(InvertedIndexTest, PersistedIndexReloadsResidentAndOffloaded) {
  TempDir dir;
  const std::string path = dir.file("index");
  {
    // Seals at 40 pages, so 100 pages give segments of 40, 40 and the 20 that commit seals.
    InvertedIndex writer(32768, 40, milliseconds(0), 32);
    EXPECT_FALSE(writer.load_index(path));  // nothing stored yet
    for (int i = 0; i < 100; ++i) {
      // Four pages per source (docId i / 4, 25 sources) and eight per hash (i / 8), so 13 hashes,
      // hash0 to hash12, and the highest stored docId is 24.
      DocumentMeta meta = source(i / 4, "hash" + std::to_string(i / 8), "Title " + std::to_string(i / 4));
      meta.creators = {"Ada", "Alan"};
      writer.addDocument(page(i / 4, i % 4 + 1, text_of(i)), meta);
    }
    writer.commit();  // two threshold seals of 40 and the remaining 20
    EXPECT_EQ(writer.getView().segments.size(), 3u);
  }
  for (bool offloaded : {false, true}) {
    SCOPED_TRACE(offloaded ? "offloaded" : "resident");
    InvertedIndex reader(32768, 32768, milliseconds(0), 32);
    // The budget is set before loading so that the loaded pages come back offloaded, which
    // getDocument(i)->offloaded checks.
    if (offloaded) reader.setResidentBudget(1024);
    ASSERT_TRUE(reader.load_index(path));
    const auto view = reader.getView();
    EXPECT_EQ(view.totalDocs, 100);
    EXPECT_EQ(view.nextDocId, 100);
    EXPECT_EQ(reader.sourceCount(), 13);  // hash0 .. hash12
    EXPECT_TRUE(reader.hasSourceIdentity("hash12"));
    EXPECT_EQ(reader.maxStoredDocId(), 24);
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(reader.getDocument(i));
      EXPECT_EQ(getDocText(reader.getDocument(i)), text_of(i));
      EXPECT_EQ(reader.getDocument(i)->offloaded != nullptr, offloaded);
      EXPECT_EQ(reader.getDocumentMeta(i)->title, "Title " + std::to_string(i / 4));
      EXPECT_EQ(reader.getDocumentMeta(i)->creators, (std::vector<std::string>{"Ada", "Alan"}));
    }
    // Page 42 is source 10; fields in name order give ada @0, alan @1, k10 @2, page @3, 42 @4,
    // study @5, neural @6, network @7.
    EXPECT_EQ(positions(reader, "network", 42), std::vector<int>{7});  // ada alan k10 page 42 study neural
    EXPECT_EQ(positions(reader, "creators_alan", 42), std::vector<int>{1});
    if (!offloaded) continue;
    // New pages continue the stored numbering.
    reader.addDocument(page(99, 1, "more"), source(99, "new"));
    reader.commit();
    EXPECT_EQ(reader.getView().totalDocs, 101);
    EXPECT_EQ(getDocText(reader.getDocument(100)), "more");
  }
}

TEST(InvertedIndexTest, TermDictionaryIsAppendedAsDeltas) {
  TempDir dir;
  const std::string path = dir.file("index");
  {
    InvertedIndex index(32768, 32768, milliseconds(0), 32);
    index.load_index(path);
    index.internTerm("ab");
    index.internTerm("c");
    index.commit();
    // A commit with no new terms must leave term_dict unchanged, and re-interning "ab" returns its
    // existing id 0 without adding a term.
    index.commit();  // nothing new: nothing written
    EXPECT_EQ(index.internTerm("ab"), 0u);
    index.internTerm("d");
    index.internTerm("e");
    index.internTerm("f");
    index.commit();
  }
  // The file holds two deltas, one per commit that interned new terms, and nothing for the empty
  // commit.
  const std::string expected("\x02\0\0\0" "\x02\0\0\0" "ab" "\x01\0\0\0" "c"
                             "\x03\0\0\0" "\x01\0\0\0" "d" "\x01\0\0\0" "e" "\x01\0\0\0" "f",
                             34);
  EXPECT_EQ(read_file(path + "/term_dict"), expected);
  EXPECT_EQ(read_file(path + "/metadata"),
            std::string("LUMENFOLD_TEXT_INDEX_V4" "\0\0\0\0" "\0\0\0\0" "\0\0\0\0", 35));

  // A delta torn by a crash is dropped and cut off, so later deltas stay readable.
  write_file(path + "/term_dict", expected + std::string("\x02\0\0\0" "\x01\0\0\0" "g" "\x05\0\0", 12));
  {
    std::vector<std::string> lines;
    IndexOptions options;
    options.flushInterval = milliseconds(0);
    options.log = [&lines](IndexLogLevel, const std::string& line) { lines.push_back(line); };
    InvertedIndex index(options);
    // Loading drops the partial delta, reports its 12 bytes through the log callback, keeps the
    // five earlier terms ("f" stays id 4) and truncates term_dict back to the two complete deltas.
    ASSERT_TRUE(index.load_index(path));
    // The log callback hears how many bytes were dropped, and from which file.
    EXPECT_EQ(lines, std::vector<std::string>{"[Index] " + path + "/term_dict: dropped 12 bytes of an incomplete last delta"});
    EXPECT_EQ(index.termCount(), 5u);
    uint32_t id = 0;
    ASSERT_TRUE(index.findTerm("f", id));
    EXPECT_EQ(id, 4u);
    EXPECT_EQ(read_file(path + "/term_dict"), expected);
    // "g" takes id 5, the next free one after the dropped delta, and commit writes it as a fresh
    // delta.
    EXPECT_EQ(index.internTerm("g"), 5u);
    index.commit();
  }
  InvertedIndex index(32768, 32768, milliseconds(0), 32);
  ASSERT_TRUE(index.load_index(path));
  // A reload sees six terms, so the delta written after the truncation is readable.
  EXPECT_EQ(index.termCount(), 6u);
}

// Two indexes in one process share nothing: terms, pages, source
// identities, directories and the log each index reports to.
TEST(InvertedIndexTest, TwoIndexesShareNothing) {
  TempDir first_dir, second_dir;
  std::vector<std::string> first_lines, second_lines;
  auto options_logging_to = [](std::vector<std::string>& lines) {
    IndexOptions options;
    options.flushInterval = milliseconds(0);
    options.log = [&lines](IndexLogLevel, const std::string& line) { lines.push_back(line); };
    return options;
  };
  InvertedIndex first(options_logging_to(first_lines));
  InvertedIndex second(options_logging_to(second_lines));

  first.load_index(first_dir.path());
  first.addDocument(page(1, 1, "alpha beta"), source(1, "h1"));
  ASSERT_TRUE(first.recordSourceIdentity("h1"));
  first.commit();
  EXPECT_EQ(first.getView().totalDocs, 1);
  const size_t first_terms = first.termCount();
  EXPECT_GT(first_terms, 0u);

  // The second index was never loaded and holds no terms, pages or source identities of the first,
  // and recordSourceIdentity returns true for "h1" in its own set.
  EXPECT_EQ(second.termCount(), 0u);
  EXPECT_EQ(second.nextDocId(), 0);
  EXPECT_EQ(second.getView().totalDocs, 0);
  EXPECT_FALSE(second.hasSourceIdentity("h1"));
  EXPECT_EQ(second.sourceCount(), 0);
  EXPECT_TRUE(second.recordSourceIdentity("h1"));  // its own set
  EXPECT_EQ(second.indexDir(), "");

  // A damaged term dictionary is reported by the index that loads it only.
  write_file(second_dir.file("metadata"), std::string("LUMENFOLD_TEXT_INDEX_V4") + std::string(12, '\0'));
  write_file(second_dir.file("term_dict"), std::string("\x01\0\0\0\x05\0", 6));
  ASSERT_TRUE(second.load_index(second_dir.path()));
  EXPECT_EQ(second_lines.size(), 1u);
  EXPECT_TRUE(first_lines.empty());
  EXPECT_EQ(first.termCount(), first_terms);
  EXPECT_EQ(first.indexDir(), first_dir.path());
}

TEST(InvertedIndexTest, OtherFormatVersionDeletesTheIndexAndTheGeneralVectors) {
  TempDir root;
  const std::string path = root.file("standard-text-index");
  write_file(path + "/metadata", std::string("LUMENFOLD_TEXT_INDEX_V3") + std::string(12, '\0'));
  write_file(path + "/0/metadata", "old");
  write_file(root.file("vectors/default/LumenFoldGeneral/table"), "vectors");
  write_file(root.file("vectors/default/Other/table"), "kept");
  InvertedIndex index(32768, 32768, milliseconds(0), 32);
  // A different format tag makes load_index return false and delete the index directory together
  // with the general vectors directory under the same root, while other vector tables stay.
  EXPECT_FALSE(index.load_index(path));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(root.file("vectors/default/LumenFoldGeneral")));
  EXPECT_TRUE(fs::exists(root.file("vectors/default/Other/table")));
  // The index starts empty and persists into the same directory.
  index.addDocument(page(1, 1, "again"), source(1, "h"));
  index.commit();
  InvertedIndex reloaded(32768, 32768, milliseconds(0), 32);
  EXPECT_TRUE(reloaded.load_index(path));
  EXPECT_EQ(reloaded.getView().totalDocs, 1);
}

TEST(InvertedIndexTest, SegmentWrittenBeforeItsMetadataIsReloadedIntoTheActiveSegment) {
  TempDir dir;
  const std::string path = dir.file("index");
  std::string metadataBefore;
  {
    InvertedIndex index(32768, 32768, milliseconds(0), 32);
    index.load_index(path);
    for (int i = 0; i < 3; ++i) index.addDocument(page(i, 1, text_of(i)), source(i, "h" + std::to_string(i)));
    index.commit();
    metadataBefore = read_file(path + "/metadata");
    for (int i = 3; i < 5; ++i) index.addDocument(page(i, 1, text_of(i)), source(i, "h" + std::to_string(i)));
    index.commit();
  }
  // As if the process died between writing segment 1 and the metadata.
  write_file(path + "/metadata", metadataBefore);
  {
    InvertedIndex index(32768, 32768, milliseconds(0), 32);
    ASSERT_TRUE(index.load_index(path));
    // Only the three listed pages count as sealed; the two pages found beyond the metadata go back
    // into the active segment, yet their sources count (5) and nextDocId stays past their ids.
    EXPECT_EQ(index.getView().totalDocs, 3);
    EXPECT_EQ(index.sourceCount(), 5);
    EXPECT_EQ(index.nextDocId(), 5);  // never reuses the ids of the reloaded pages
    index.addDocument(page(5, 1, "later"), source(5, "h5"));
    index.commit();
  }
  InvertedIndex index(32768, 32768, milliseconds(0), 32);
  ASSERT_TRUE(index.load_index(path));
  EXPECT_EQ(index.getView().totalDocs, 6);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(getDocText(index.getDocument(i)), text_of(i));
  EXPECT_EQ(getDocText(index.getDocument(5)), "later");
  // After the final commit all six pages are sealed; page 4 reads k4 @0, page @1, 4 @2, study @3,
  // neural @4.
  EXPECT_EQ(positions(index, "neural", 4), std::vector<int>{4});
}

TEST(InvertedIndexTest, ConcurrentAddersAndSnapshotReaders) {
  TempDir dir;
  // Seals every 50 pages, so readers see views change while writers add.
  InvertedIndex index(64, 50, milliseconds(0), 32);
  index.load_index(dir.file("index"));
  constexpr int kWriters = 3, kPerWriter = 200;
  std::atomic<bool> writing{true};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      // Each snapshot must be whole: ids rise strictly across segments in view order, every listed
      // page has text and exactly one position of "neural" (filler words never match), and the
      // postings of "neural" number exactly totalDocs.
      while (writing) {
        const auto view = index.getView();
        uint32_t termId = 0;
        if (!index.findTerm("neural", termId)) continue;
        int total = 0;
        int32_t previous = -1;
        for (const auto& segment : view.segments) {
          auto list = segment->getPostings(termId);
          if (!list) continue;
          for (size_t i = 0; i < list->docIds.size(); ++i) {
            ASSERT_GT(list->docIds[i], previous);
            previous = list->docIds[i];
            ASSERT_FALSE(getDocText(segment->getDocument(list->docIds[i])).empty());
            std::vector<int> pos;
            list->positionsOf(i, pos);
            ASSERT_EQ(pos.size(), 1u);
          }
          total += static_cast<int>(list->docIds.size());
        }
        ASSERT_EQ(total, view.totalDocs);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        // Writers use distinct docIds 0 to 599, but the index assigns page ids in arrival order,
        // so the final checks match pages to metadata and text through docId.
        const int n = w * kPerWriter + i;
        index.addDocument(page(n, 1, text_of(n)), source(n, "h" + std::to_string(n)));
      }
    });
  }
  for (auto& t : writers) t.join();
  writing = false;
  for (auto& t : readers) t.join();
  // Commit seals what is left in the active segment so all 600 pages are visible.
  index.commit();
  const auto view = index.getView();
  EXPECT_EQ(view.totalDocs, kWriters * kPerWriter);
  std::vector<int> ids;
  // Sorted ids must be exactly 0 to 599, so no page id is skipped or given twice.
  for (const auto& segment : view.segments) segment->collectAllDocIds(ids);
  std::sort(ids.begin(), ids.end());
  for (int i = 0; i < kWriters * kPerWriter; ++i) {
    ASSERT_EQ(ids[static_cast<size_t>(i)], i);
    EXPECT_EQ(index.getDocument(i)->docId, index.getDocumentMeta(i)->docId);
    EXPECT_EQ(getDocText(index.getDocument(i)), text_of(index.getDocument(i)->docId));
  }
}

// Adding threads keep their own cache of term ids: a term another thread
// added must be found in the dictionary (not interned twice), and ids
// cached for one index must not leak into another.
TEST(InvertedIndexTest, AddingThreadsShareTermIdsAndCachesFollowTheirIndex) {
  auto first = std::make_unique<InvertedIndex>(1, 1, milliseconds(0), 32);  // every page sealed at once
  first->addDocument(page(1, 1, "shared words only"), source(1, "a"));  // warms this thread's cache
  // Another thread interns "zebra"; the main thread's later add must find that id in the
  // dictionary rather than cache a second one, so termCount stays the same.
  std::thread([&] { first->addDocument(page(2, 1, "shared zebra"), source(2, "b")); }).join();
  const size_t terms = first->termCount();
  uint32_t zebra = 0;
  ASSERT_TRUE(first->findTerm("zebra", zebra));
  first->addDocument(page(2, 2, "zebra shared"), source(2, "b"));
  uint32_t again = 0;
  ASSERT_TRUE(first->findTerm("zebra", again));
  EXPECT_EQ(again, zebra);
  EXPECT_EQ(first->termCount(), terms);
  // key k2 @0, text shared @1 zebra @2; its second page: key k2 @0, text zebra @1
  EXPECT_EQ(positions(*first, "zebra", 1), std::vector<int>{2});
  // Page ids follow add order: 0 is source 1, 1 and 2 are the two pages of source 2.
  EXPECT_EQ(positions(*first, "text_zebra", 2), std::vector<int>{1});
  EXPECT_EQ(positions(*first, "zebra", 0), std::vector<int>{});
  // Destroying the first index leaves this thread's cache with ids that a new index on the same
  // thread must not reuse.
  first.reset();

  // A fresh index on the same thread: "zebra" has no id there until added.
  InvertedIndex second(1, 1, milliseconds(0), 32);
  second.addDocument(page(1, 1, "zebra"), source(1, "a"));
  ASSERT_TRUE(second.findTerm("zebra", zebra));
  // The id found must lie within the second index's own term count.
  EXPECT_LT(zebra, second.termCount());
}

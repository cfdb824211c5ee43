// Adding from several threads while other threads search, list and delete,
// with small seal thresholds and merging on, so that seals (built and written
// outside the index lock), merges and the flusher overlap the adding. Meant
// to be run under ThreadSanitizer as well (scripts/tsan.sh); here it checks
// that no page is lost or doubled and that the files reload to the same
// index.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "text_search/inverted_index.h"
#include "text_search/searcher.h"

namespace {

using namespace std::chrono_literals;

constexpr int kAdders = 3;
constexpr int kSourcesPerAdder = 60;
constexpr int kPagesPerSource = 3;

// Source s carries the word "marker<s>" on every page, besides common words.
Document pageOf(int source, int page) {
  Document doc;
  doc.docId = source;
  doc.pageNo = page + 1;
  doc.text = "alpha beta gamma page" + std::to_string(page) + " marker" + std::to_string(source) +
             " delta epsilon " + (source % 2 ? "odd" : "even");
  return doc;
}

TEST(ConcurrentIndexTest, AddersSearchersAndDeletionTogether) {
  TempDir dir;
  IndexOptions options;
  options.maxSealDocs = 40;
  options.sealThresholdDocs = 25;
  options.flushInterval = 20ms;
  options.realtimeSealMs = 5;
  options.mergeThreshold = 4;
  auto writer = std::make_unique<InvertedIndex>(options);
  InvertedIndex& index = *writer;
  index.load_index(dir.file("index"));

  std::atomic<int> addersDone{0};
  std::vector<std::thread> threads;
  for (int a = 0; a < kAdders; ++a) {
    threads.emplace_back([&index, &addersDone, a] {
      for (int i = 0; i < kSourcesPerAdder; ++i) {
        const int source = a * kSourcesPerAdder + i;
        DocumentMeta meta;
        meta.docId = source;
        meta.fileHash = "hash" + std::to_string(source);
        meta.title = "title of source " + std::to_string(source);
        ASSERT_TRUE(index.recordSourceIdentity(meta.fileHash));
        if (i % 2 == 0) {
          std::vector<Document> docs;
          for (int p = 0; p < kPagesPerSource; ++p) docs.push_back(pageOf(source, p));
          index.addDocuments(docs, std::vector<DocumentMeta>(docs.size(), meta));
        } else {
          for (int p = 0; p < kPagesPerSource; ++p) index.addDocument(pageOf(source, p), meta);
        }
      }
      addersDone.fetch_add(1);
    });
  }
  // Searches and reads of stored pages while the adders run.
  threads.emplace_back([&index, &addersDone] {
    Searcher searcher(index);
    while (addersDone.load() < kAdders) {
      for (int32_t id : searcher.search("alpha AND odd", 10, 1.0)) {
        // A page deleted since the search may have left with a merge.
        const Document* doc = index.getDocument(id);
        if (doc) { EXPECT_EQ(doc->docId % 2, 1); }
      }
      searcher.search("marker7 OR title:source", 5, 0.5);
    }
  });
  // Every seventh source deleted once it has all its pages.
  std::set<int> deleted;
  threads.emplace_back([&index, &addersDone, &deleted] {
    while (addersDone.load() < kAdders || deleted.size() < static_cast<size_t>(kAdders * kSourcesPerAdder / 7)) {
      for (int source = 0; source < kAdders * kSourcesPerAdder; source += 7) {
        if (deleted.count(source) || index.pagesOfSource(source).size() < kPagesPerSource) continue;
        EXPECT_EQ(index.deleteSource(source), static_cast<size_t>(kPagesPerSource));
        deleted.insert(source);
      }
      index.sourcesWithIdentity("hash1");
    }
  });
  for (auto& t : threads) t.join();
  index.commit();

  const int sources = kAdders * kSourcesPerAdder;
  EXPECT_EQ(index.nextDocId(), sources * kPagesPerSource);
  auto check = [&](InvertedIndex& reader, const char* which) {
    SCOPED_TRACE(which);
    Searcher searcher(reader);
    for (int source = 0; source < sources; ++source) {
      SCOPED_TRACE(source);
      const auto hits = searcher.search("marker" + std::to_string(source), 10, 0.5);
      if (deleted.count(source)) {
        EXPECT_TRUE(hits.empty());
        continue;
      }
      ASSERT_EQ(hits.size(), static_cast<size_t>(kPagesPerSource));
      std::set<int> pageNos;
      for (int32_t id : hits) {
        const Document* doc = reader.getDocument(id);
        ASSERT_NE(doc, nullptr);
        EXPECT_EQ(doc->docId, source);
        pageNos.insert(doc->pageNo);
      }
      EXPECT_EQ(pageNos.size(), static_cast<size_t>(kPagesPerSource));
    }
  };
  check(index, "while open");
  writer.reset();  // waits for a merge still being installed
  InvertedIndex reloaded(IndexOptions{});
  ASSERT_TRUE(reloaded.load_index(dir.file("index")));
  check(reloaded, "reloaded");
}

}  // namespace

// Start-up loading of the two process-wide indexes: source numbers handed
// out after loading never repeat a stored `docId`.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ingest/indexing_state.h"
#include "ingest/ingest_state.h"
#include "base/settings.h"
#include "tests/support/temp_dir.h"
#include "text_search/inverted_index.h"

namespace {

void store_pages(const std::string& dir, const std::vector<int>& docIds) {
  InvertedIndex index(32768, 32768, std::chrono::milliseconds(0), 32);
  index.load_index(dir);
  for (int docId : docIds) {
    Document doc;
    doc.docId = docId;
    doc.text = "page of source " + std::to_string(docId);
    DocumentMeta meta;
    meta.docId = docId;
    meta.fileHash = "sha-" + std::to_string(docId);
    index.addDocument(doc, meta);
  }
  index.commit();
}

}  // namespace

TEST(IndexStartup, LoadingSeedsSourceNumbersPastEveryStoredDocId) {
  TempDir root;
  general_text_index_dir = root.file("standard-text-index");
  private_text_index_dir = root.file("private-text-index");
  store_pages(general_text_index_dir, {3, 41, 7});
  store_pages(private_text_index_dir, {99, 0});
  std::atomic<int32_t>& global_docid = ingest_state().global_docid;
  global_docid = 5;
  load_full_text_indexes();
  EXPECT_EQ(global_docid.load(), 100);
  EXPECT_EQ(mydocs_text_index().sourceCount(), 3);
  EXPECT_EQ(mydocs_private_text_index().sourceCount(), 2);
  EXPECT_EQ(mydocs_text_index().getView().totalDocs, 3);
}

// The documents-job thread waits on this before its first job: past the
// limit only when loading never began, and never while loading runs.
TEST(IndexStartup, JobsWaitForLoadingToEndHoweverLongItRuns) {
  using std::chrono::milliseconds;
  FullTextIndexReadiness never_loaded;
  EXPECT_FALSE(never_loaded.wait_until_loading_ended(milliseconds(20)));
  EXPECT_FALSE(never_loaded.settled());

  FullTextIndexReadiness loading;
  loading.mark_loading_begun();
  std::atomic<bool> ended{false};
  std::thread loader([&] {
    std::this_thread::sleep_for(milliseconds(200));
    ended = true;
    loading.mark_loading_ended();
  });
  EXPECT_TRUE(loading.wait_until_loading_ended(milliseconds(1)));
  EXPECT_TRUE(ended.load());
  loader.join();
  // Ending alone does not make the library status leave "building".
  EXPECT_FALSE(loading.settled());
  loading.mark_settled();
  EXPECT_TRUE(loading.settled());
}

TEST(IndexStartup, LoadingMarksTheIndexesLoadedAndSettled) {
  TempDir root;
  general_text_index_dir = root.file("standard-text-index");
  private_text_index_dir = root.file("private-text-index");
  load_full_text_indexes();
  EXPECT_TRUE(ingest_state().full_text_indexes.wait_until_loading_ended(std::chrono::milliseconds(0)));
  EXPECT_TRUE(full_text_indexes_settled());
}

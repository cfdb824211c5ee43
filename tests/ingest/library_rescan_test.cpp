// Re-scans of item folders through documents jobs, at the edges the
// end-to-end table does not reach: a folder rewritten with the same text
// keeps its source, a replacement cut short between the commit of the new
// pages and the deletion of the old source is mended by the next scan, a
// rewrite of the same length is seen by its time, and the new pages are on
// disk before the old ones are deleted.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "ingest/documents_jobs.h"
#include "ingest/folder_scan.h"
#include "ingest/library_rescan.h"
#include "ingest/storage_item_text.h"
#include "ingest/zotero_library.h"
#include "tests/support/temp_dir.h"
#include "text_search/index_options.h"
#include "text_search/inverted_index.h"

namespace fs = std::filesystem;

namespace {

// The general index with a directory of its own, so that a job's commit
// seals what it added (the first call loads an empty index).
InvertedIndex& general_index_with_dir() {
  static TempDir index_dir;
  static const bool loaded = mydocs_text_index().load_index(index_dir.path()) || true;
  (void)loaded;
  return mydocs_text_index();
}

MyDocsData storage_job(const std::string& storage) {
  MyDocsData job;
  job.root = storage;
  scanDirectory(storage, job);
  return job;
}

std::string only_text(InvertedIndex& index, const std::string& identity) {
  const std::vector<int32_t> sources = index.sourcesWithIdentity(identity);
  if (sources.size() != 1) return "(" + std::to_string(sources.size()) + " sources)";
  const std::vector<int32_t> pages = index.pagesOfSource(sources.front());
  const InvertedIndex::IndexView view = index.getView();
  return pages.size() == 1 ? getDocText(index.getDocument(pages.front())) : "(pages)";
}

}  // namespace

TEST(LibraryRescan, TouchedItemKeepsItsSourceAndACutShortReplacementIsMended) {
  TempDir dir;
  const std::string storage = dir.file("storage");
  const std::string touched = storage + "/TOUCH001/.zotero-ft-cache";
  const std::string crashed = storage + "/CRASH001/.zotero-ft-cache";
  write_file(touched, "touched tapir\n");
  write_file(crashed, "crashed cassowary\n");
  InvertedIndex& index = general_index_with_dir();
  run_documents_job(storage_job(storage));
  const std::vector<int32_t> touched_source = index.sourcesWithIdentity("zotero:TOUCH001");
  ASSERT_EQ(touched_source.size(), 1u);
  const int32_t sources = index.sourceCount();

  // The same text written again, with a later modification time.
  write_file(touched, "touched tapir\n");
  fs::last_write_time(touched, fs::last_write_time(touched) + std::chrono::seconds(10));
  // The new text of CRASH001 was added and committed, then the process
  // ended before the old source was deleted and the record saved.
  write_file(crashed, "crashed cassowary, edited\n");
  ASSERT_EQ(add_storage_item_pages("CRASH001", false, cache_item_text(crashed)), 1);
  index.commit();
  ASSERT_EQ(index.sourcesWithIdentity("zotero:CRASH001").size(), 2u);

  run_documents_job(storage_job(storage));
  EXPECT_EQ(index.sourcesWithIdentity("zotero:TOUCH001"), touched_source);
  EXPECT_EQ(only_text(index, "zotero:TOUCH001"), "touched tapir\n");
  EXPECT_EQ(only_text(index, "zotero:CRASH001"), "crashed cassowary, edited\n");
  EXPECT_EQ(index.sourceCount(), sources);
}

// An item indexed before the record of library files existed counts as
// unchanged at the first scan (nothing is read again by surprise), is
// recorded then, and is replaced once its files change after that.
TEST(LibraryRescan, ItemsTheRecordDoesNotKnowCountAsUnchangedUntilTheyChange) {
  TempDir dir;
  const std::string storage = dir.file("storage");
  const std::string cache = storage + "/OLDIDX01/.zotero-ft-cache";
  write_file(cache, "walrus tusks\n");
  InvertedIndex& index = general_index_with_dir();
  ASSERT_EQ(quirewise_index_storage_item("OLDIDX01", false, cache), 1);
  index.commit();

  write_file(cache, "walrus tusks, changed before the record existed\n");
  run_documents_job(storage_job(storage));
  EXPECT_EQ(only_text(index, "zotero:OLDIDX01"), "walrus tusks\n");

  write_file(cache, "walrus tusks, changed since\n");
  fs::last_write_time(cache, fs::last_write_time(cache) + std::chrono::seconds(10));
  run_documents_job(storage_job(storage));
  EXPECT_EQ(only_text(index, "zotero:OLDIDX01"), "walrus tusks, changed since\n");

  // Rewritten with text of the same length: only the modification time
  // tells the change.
  const fs::file_time_type before = fs::last_write_time(cache);
  write_file(cache, "walrus tusks, altered since\n");
  fs::last_write_time(cache, before + std::chrono::seconds(10));
  run_documents_job(storage_job(storage));
  EXPECT_EQ(only_text(index, "zotero:OLDIDX01"), "walrus tusks, altered since\n");
}

// The old pages of a changed item leave only once the new ones are on disk:
// the index folder, read afresh at the moment of the deletion, already holds
// the new text.
TEST(LibraryRescan, NewPagesAreOnDiskWhenTheOldAreDeleted) {
  TempDir dir;
  const std::string storage = dir.file("storage");
  const std::string cache = storage + "/ORDER001/.zotero-ft-cache";
  write_file(cache, "old okapi\n");
  InvertedIndex& index = general_index_with_dir();
  run_documents_job(storage_job(storage));
  ASSERT_EQ(only_text(index, "zotero:ORDER001"), "old okapi\n");

  write_file(cache, "new narwhal lines\n");
  std::string on_disk = "(no deletion seen)";
  set_library_changed_hook([&] {
    TempDir copy;
    fs::copy(index.indexDir(), copy.file("index"), fs::copy_options::recursive);
    IndexOptions options;
    options.flushInterval = std::chrono::milliseconds(0);
    InvertedIndex reread(options);
    on_disk = reread.load_index(copy.file("index")) ? only_text(reread, "zotero:ORDER001") : "(no index)";
  });
  run_documents_job(storage_job(storage));
  set_library_changed_hook(nullptr);
  EXPECT_EQ(on_disk, "new narwhal lines\n");
  EXPECT_EQ(only_text(index, "zotero:ORDER001"), "new narwhal lines\n");
}

// Zotero storage items, the plug-in's item metadata and Office files through
// the service's own general index (shared by every test of this program, so
// each test uses item keys and file contents of its own).
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ingest/documents_jobs.h"
#include "ingest/indexing_state.h"
#include "ingest/ingest_state.h"
#include "ingest/item_metadata.h"
#include "ingest/office_documents.h"
#include "ingest/zotero_library.h"
#include "tests/ingest/pdf_fixtures.h"
#include "base/settings.h"
#include "tests/ingest/office_fixtures.h"
#include "tests/support/temp_dir.h"
#include "text_search/inverted_index.h"

namespace {

// One indexed page as read back from the general index: its text, its page number and a copy of
// its metadata.
struct StoredPage {
  std::string text;
  int32_t pageNo;
  DocumentMeta meta;
};

// Gives the general index a directory of its own, so that `commit` seals what
// was added; called before a test adds anything (the first call loads an
// empty index).
void use_index_dir() {
  // The static directory and the flag make `load_index` run only once per test program. Later
  // calls reuse the same index, which keeps what earlier tests added.
  static TempDir index_dir;
  static const bool loaded = (mydocs_text_index().load_index(index_dir.path()), true);
  (void)loaded;
}

// Every page of the general index whose source identity is `identity`, after
// sealing what was added.
std::vector<StoredPage> pages_of(const std::string& identity) {
  // Pages added since the last commit cannot be seen in the view until they are sealed.
  mydocs_text_index().commit();
  const InvertedIndex::IndexView view = mydocs_text_index().getView();
  std::vector<StoredPage> pages;
  // Every document number below `nextDocId` is scanned. A number with no document or no metadata
  // is skipped.
  for (int id = 0; id < view.nextDocId; ++id) {
    const Document* doc = mydocs_text_index().getDocument(id);
    const DocumentMeta* meta = mydocs_text_index().getDocumentMeta(id);
    // Storage items carry their identity, "zotero:" plus the item key, in `fileHash`. Filtering on
    // it keeps only this item's pages in a shared index.
    if (doc != nullptr && meta != nullptr && meta->fileHash == identity) {
      pages.push_back({getDocText(doc), doc->pageNo, *meta});
    }
  }
  return pages;
}

bool recorded(const std::string& identity) {
  return mydocs_text_index().hasSourceIdentity(identity);
}

TEST(StorageItem, CacheTextIsOnePageAndIndexedOnce) {
  use_index_dir();
  TempDir dir;
  const std::string folder = dir.file("storage/CACHE001");
  // Leading blank lines, tabs and a "\r" surround the title line. The title comes out trimmed,
  // while the page text stays the whole cache unchanged.
  const std::string cache = "\n  \n\t Deep Learning for Cats \r\nbody text about whiskers\n";
  write_file(folder + "/.zotero-ft-cache", cache);

  const int before = mydocs_text_index().sourceCount();
  // The return value is the number of pages added: one for a cache with no PDF beside it.
  EXPECT_EQ(quirewise_index_storage_item("CACHE001", false, folder + "/.zotero-ft-cache"), 1);
  EXPECT_EQ(mydocs_text_index().sourceCount(), before + 1);
  // A PDF that appears later does not index the item a second time.
  pdf_fixtures::write_pdf(folder + "/paper.pdf", {"", {}, {{"pdf words never indexed"}}});
  // The item is already recorded under "zotero:CACHE001", so neither its new PDF nor its cache
  // adds anything.
  EXPECT_EQ(quirewise_index_storage_item("CACHE001", false, folder + "/paper.pdf"), 0);
  EXPECT_EQ(quirewise_index_storage_item("CACHE001", false, folder + "/.zotero-ft-cache"), 0);

  const auto pages = pages_of("zotero:CACHE001");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].text, cache);
  EXPECT_EQ(pages[0].pageNo, 1);
  EXPECT_EQ(pages[0].meta.title, "Deep Learning for Cats");
  EXPECT_EQ(pages[0].meta.key, "CACHE001");
  EXPECT_EQ(pages[0].meta.fileName, "CACHE001");
  EXPECT_EQ(pages[0].meta.totalPages, 1);
}

TEST(StorageItem, PdfBesideACacheGivesThePagesOnce) {
  use_index_dir();
  TempDir dir;
  const std::string folder = dir.file("storage/CACHEPDF");
  write_file(folder + "/.zotero-ft-cache", "Cache Title\nzotero extraction without page breaks");
  pdf_fixtures::write_pdf(folder + "/paper.pdf", pdf_fixtures::make_paper({"Paged Paper", "From The PDF"}, 3, -1, -1));

  const int before = mydocs_text_index().sourceCount();
  // The cache path is passed, yet three pages come back, because the PDF beside the cache is read
  // instead of the cache text.
  EXPECT_EQ(quirewise_index_storage_item("CACHEPDF", false, folder + "/.zotero-ft-cache"), 3);
  // The second call adds nothing, and the source count rises by one only.
  EXPECT_EQ(quirewise_index_storage_item("CACHEPDF", false, folder + "/.zotero-ft-cache"), 0);
  EXPECT_EQ(mydocs_text_index().sourceCount(), before + 1);
  const auto pages = pages_of("zotero:CACHEPDF");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_NE(pages[2].text.find("Body page 3"), std::string::npos);
  EXPECT_EQ(pages[2].pageNo, 3);
  EXPECT_NE(pages[0].meta.title.find("Paged Paper"), std::string::npos);
  EXPECT_EQ(pages[0].meta.fileName, "CACHEPDF");
  EXPECT_EQ(pages[0].meta.totalPages, 3);

  // A fallback cache split at form feeds keeps the numbers of its pages.
  write_file(dir.file("storage/CACHEFF1/.zotero-ft-cache"), "first\f\fthird");
  // "first\f\fthird" has an empty middle part. It is dropped, so two pages are added: 1 and 3.
  // `totalPages` still counts all three parts.
  EXPECT_EQ(quirewise_index_storage_item("CACHEFF1", false, dir.file("storage/CACHEFF1/.zotero-ft-cache")), 2);
  const auto split = pages_of("zotero:CACHEFF1");
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[1].pageNo, 3);
  EXPECT_EQ(split[1].text, "third");
  EXPECT_EQ(split[1].meta.totalPages, 3);
}

TEST(StorageItem, CacheTitles) {
  const std::string long_line(300, 'w');
  const std::string cut_inside_character = std::string(199, 'a') + "\xC3\xA9" + "tail";
  // A title is the first non-blank line, trimmed and cut to at most 200 bytes. In the last case
  // the two bytes of "é" sit at 199 and 200, so the cut backs off to 199 bytes rather than split
  // the character.
  const std::pair<std::string, std::string> cases[] = {
      {"\n\n" + long_line + "\nnext", long_line.substr(0, 200)},
      {"  \t\r\n\r\n  Title  \t\r\nrest", "Title"},
      {"only line", "only line"},
      {" \n\t\n", ""},
      {cut_inside_character, std::string(199, 'a')},  // stays valid UTF-8
  };
  for (const auto& [text, title] : cases) EXPECT_EQ(storage_cache_title(text), title) << text;
}

TEST(StorageItem, EmptyCacheIsRetriedLater) {
  use_index_dir();
  TempDir dir;
  const std::string cache = dir.file("storage/EMPTY001/.zotero-ft-cache");
  write_file(cache, "");
  // An empty cache and a missing file both add nothing and leave no record, so a later call with
  // text indexes the item.
  EXPECT_EQ(quirewise_index_storage_item("EMPTY001", false, cache), 0);
  EXPECT_EQ(quirewise_index_storage_item("EMPTY001", false, dir.file("storage/EMPTY001/missing")), 0);
  EXPECT_FALSE(recorded("zotero:EMPTY001"));
  write_file(cache, "   \nnow there is text\n");
  EXPECT_EQ(quirewise_index_storage_item("EMPTY001", false, cache), 1);
  EXPECT_TRUE(recorded("zotero:EMPTY001"));
  EXPECT_EQ(pages_of("zotero:EMPTY001").at(0).meta.title, "now there is text");
}

TEST(StorageItem, PdfPagesShareOneDocumentNumber) {
  use_index_dir();
  TempDir dir;
  const std::string pdf = dir.file("storage/PDFITEM1/paper.pdf");
  pdf_fixtures::write_pdf(pdf, pdf_fixtures::make_paper({"Sparse Retrieval", "for Scholarly Papers"}, 3, -1, -1));
  // The three pages are numbered 1 to 3 and share one `docId`.
  EXPECT_EQ(quirewise_index_storage_item("PDFITEM1", false, pdf), 3);
  const auto pages = pages_of("zotero:PDFITEM1");
  ASSERT_EQ(pages.size(), 3u);
  for (size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(pages[i].pageNo, static_cast<int32_t>(i + 1));
    EXPECT_EQ(pages[i].meta.docId, pages[0].meta.docId);
    EXPECT_EQ(pages[i].meta.totalPages, 3);
  }
  EXPECT_NE(pages[0].meta.title.find("Sparse Retrieval"), std::string::npos);
  EXPECT_NE(pages[1].text.find("Body page 2"), std::string::npos);

  // An upper-case extension is still read as a PDF, not as cache text.
  const std::string upper = dir.file("storage/PDFITEM2/paper.PDF");
  pdf_fixtures::write_pdf(upper, pdf_fixtures::make_paper({"Upper Case", "Extension"}, 2, -1, -1));
  EXPECT_EQ(quirewise_index_storage_item("PDFITEM2", false, upper), 2);
  // If the file were taken as cache text, the raw PDF bytes starting with "%PDF" would become the
  // page.
  EXPECT_EQ(pages_of("zotero:PDFITEM2").at(0).text.find("%PDF"), std::string::npos);

  // A damaged PDF adds nothing and is not recorded.
  pdf_fixtures::write_damaged_pdf(dir.file("storage/PDFBAD01/x.pdf"));
  // Nothing is recorded for a damaged PDF, so it is not marked as done.
  EXPECT_EQ(quirewise_index_storage_item("PDFBAD01", false, dir.file("storage/PDFBAD01/x.pdf")), 0);
  EXPECT_FALSE(recorded("zotero:PDFBAD01"));
}

// Builds one item of plug-in metadata with every field the batch readers expect. The title and the
// abstract are the parts the tests vary.
nlohmann::json doc_item(const std::string& key, const std::string& abstract) {
  return {{"key", key},           {"title", "Plug-in title " + key}, {"abstractNote", abstract},
          {"annotation", "marked"}, {"creators", {"Ada Lovelace"}},  {"notes", {"a note"}},
          {"tags", {"cats", "ml"}},   {"collections", {"Reading"}}};
}

TEST(ExtraDocsMeta, ShortAbstractsComeFromTheFirstPage) {
  // Both the map and its mutex live in the shared ingest state. Every read below holds the lock.
  std::mutex& g_extra_meta_mutex = ingest_state().item_metadata.g_extra_meta_mutex;
  std::map<std::string, DocumentMeta>& extraDocsMeta = ingest_state().item_metadata.extraDocsMeta;
  TempDir dir;
  // First pages are looked up in "<data dir>/storage/<key>", so the PDF must be written under this
  // directory.
  set_zotero_data_dir(dir.path());
  pdf_fixtures::write_pdf(dir.file("storage/ABSTR002/a.pdf"),
                          {"", {}, {{}, {{"Opening words of the paper"}}, {{"Second page"}}}});
  const std::string long_abstract(120, 'x');
  getExtraDocsMeta(nlohmann::json::array(
      {doc_item("ABSTR001", std::string(50, 's')), doc_item("ABSTR002", "short"), doc_item("ABSTR003", long_abstract)}));
  std::lock_guard<std::mutex> lock(g_extra_meta_mutex);
  EXPECT_EQ(extraDocsMeta.at("ABSTR001").abstract, "");  // no PDF in that folder
  EXPECT_NE(extraDocsMeta.at("ABSTR002").abstract.find("Opening words"), std::string::npos);
  EXPECT_EQ(extraDocsMeta.at("ABSTR002").abstract.find("Second page"), std::string::npos);
  EXPECT_EQ(extraDocsMeta.at("ABSTR003").abstract, long_abstract);
  EXPECT_EQ(extraDocsMeta.at("ABSTR003").creators, std::vector<std::string>{"Ada Lovelace"});
  EXPECT_EQ(extraDocsMeta.at("ABSTR003").title, "Plug-in title ABSTR003");
}

// "/init" stores the items at once; first pages are read when the job
// indexes the item (or when it ends), with the same result as above.
TEST(ExtraDocsMeta, FirstPagesForShortAbstractsWaitForTheJob) {
  std::mutex& g_extra_meta_mutex = ingest_state().item_metadata.g_extra_meta_mutex;
  std::map<std::string, DocumentMeta>& extraDocsMeta = ingest_state().item_metadata.extraDocsMeta;
  use_index_dir();
  TempDir dir;
  set_zotero_data_dir(dir.path());
  const std::string pdf = dir.file("storage/LATER001/paper.pdf");
  pdf_fixtures::write_pdf(pdf, {"", {}, {{{"Opening words of the later paper"}}, {{"Second page"}}}});
  // Storing "later" keeps the short abstract as sent, while the other fields such as tags are in
  // place at once.
  store_extra_docs_meta_later(read_extra_docs_meta(
      nlohmann::json::array({doc_item("LATER001", "short"), doc_item("LATER002", "tiny")})));
  {
    std::lock_guard<std::mutex> lock(g_extra_meta_mutex);
    EXPECT_EQ(extraDocsMeta.at("LATER001").abstract, "short");
    EXPECT_EQ(extraDocsMeta.at("LATER001").tags, (std::vector<std::string>{"cats", "ml"}));
  }
  // Indexing the item reads its first page, and the pages go into the index with that text as
  // their abstract.
  ASSERT_EQ(quirewise_index_storage_item("LATER001", false, pdf), 2);
  const DocumentMeta meta = pages_of("zotero:LATER001").at(0).meta;
  EXPECT_NE(meta.abstract.find("Opening words"), std::string::npos) << meta.abstract;
  EXPECT_EQ(meta.abstract.find("Second page"), std::string::npos);
  // Settling handles the items the job did not index. LATER002 has no PDF, so its abstract ends up
  // empty.
  settle_first_page_abstracts();
  std::lock_guard<std::mutex> lock(g_extra_meta_mutex);
  EXPECT_EQ(extraDocsMeta.at("LATER002").abstract, "");  // no PDF in that folder
}

// The whole batch is checked before anything is stored.
TEST(ExtraDocsMeta, BadItemStopsTheBatchStoringNothing) {
  std::mutex& g_extra_meta_mutex = ingest_state().item_metadata.g_extra_meta_mutex;
  std::map<std::string, DocumentMeta>& extraDocsMeta = ingest_state().item_metadata.extraDocsMeta;
  nlohmann::json bad = doc_item("BADITEM2", std::string(100, 'b'));
  // Only the second item is bad, yet the first one is not stored either, since the batch is
  // checked before anything is stored.
  bad["tags"] = "not a list";
  EXPECT_THROW(getExtraDocsMeta(nlohmann::json::array({doc_item("BADITEM1", std::string(100, 'a')), bad})),
               nlohmann::json::exception);
  // An item that is not an object, and a batch that is not an array, also throw.
  EXPECT_THROW(getExtraDocsMeta(nlohmann::json::array({nlohmann::json::array()})), nlohmann::json::exception);
  EXPECT_THROW(getExtraDocsMeta(nlohmann::json::object()), std::exception);
  std::lock_guard<std::mutex> lock(g_extra_meta_mutex);
  EXPECT_EQ(extraDocsMeta.count("BADITEM1"), 0u);
  EXPECT_EQ(extraDocsMeta.count("BADITEM2"), 0u);
}

// The plug-in's metadata reaches the item's pages (its own title stays).
TEST(ExtraDocsMeta, StorageItemsCarryThePluginMetadata) {
  use_index_dir();
  TempDir dir;
  // The metadata is stored before the item is indexed. The indexed pages keep the cache's title
  // but take the abstract, tags, collections and annotation from the plug-in.
  getExtraDocsMeta(nlohmann::json::array({doc_item("EXTRA001", std::string(100, 'e'))}));
  write_file(dir.file("storage/EXTRA001/.zotero-ft-cache"), "Cache Title\ntext");
  ASSERT_EQ(quirewise_index_storage_item("EXTRA001", false, dir.file("storage/EXTRA001/.zotero-ft-cache")), 1);
  const DocumentMeta meta = pages_of("zotero:EXTRA001").at(0).meta;
  EXPECT_EQ(meta.title, "Cache Title");
  EXPECT_EQ(meta.abstract, std::string(100, 'e'));
  EXPECT_EQ(meta.tags, (std::vector<std::string>{"cats", "ml"}));
  EXPECT_EQ(meta.collections, std::vector<std::string>{"Reading"});
  EXPECT_EQ(meta.annotation, "marked");
}

TEST(StorageFolder, DataDirectoryOrStorageFolder) {
  // A trailing slash is ignored, and "storage" is appended unless the last path component is
  // already "storage". "mystorage" does not count as "storage".
  EXPECT_EQ(zotero_storage_folder("/u/Zotero"), "/u/Zotero/storage");
  EXPECT_EQ(zotero_storage_folder("/u/Zotero/"), "/u/Zotero/storage");
  EXPECT_EQ(zotero_storage_folder("/u/Zotero/storage"), "/u/Zotero/storage");
  EXPECT_EQ(zotero_storage_folder("/u/Zotero/storage/"), "/u/Zotero/storage");
  EXPECT_EQ(zotero_storage_folder("/u/mystorage"), "/u/mystorage/storage");
}

TEST(OfficeDocuments, IndexedNameCutsTheLowerCaseExtensionOnly) {
  // Only the exact lower-case extension is cut, and it is cut again while the name still ends with
  // it: "a.pptx.pptx" gives "a", while "Slides.PPTX" keeps its name.
  EXPECT_EQ(office_stem("report.docx", ".docx"), "report");
  EXPECT_EQ(office_stem("Slides.PPTX", ".pptx"), "Slides.PPTX");
  EXPECT_EQ(office_stem("a.pptx.pptx", ".pptx"), "a");
}

TEST(OfficeDocuments, WordChunksShareOneNumberAndContentIsIndexedOnce) {
  use_index_dir();
  TempDir dir;
  // The 20000-character paragraph is expected to form one chunk and the closing paragraph a second
  // one.
  const std::string body = word_paragraph({std::string(20000, 'q') + " unique-word-docx"}) +
                           word_paragraph({"closing paragraph"});
  write_docx(dir.file("folderA/report.docx"), body);
  write_docx(dir.file("folderB/copy.docx"), body);
  std::vector<std::string> pages;
  const int before = mydocs_text_index().sourceCount();
  EXPECT_EQ(parse_docx_file("report", false, dir.file("folderA/report.docx"), pages), 0);
  // The copy has the same content in another folder, so the source count rises by one only.
  // `pages` stays empty because the chunks go straight into the index.
  EXPECT_EQ(parse_docx_file("copy", false, dir.file("folderB/copy.docx"), pages), 0);
  EXPECT_TRUE(pages.empty());
  EXPECT_EQ(mydocs_text_index().sourceCount(), before + 1);

  mydocs_text_index().commit();
  const auto view = mydocs_text_index().getView();
  std::vector<StoredPage> chunks;
  for (int id = 0; id < view.nextDocId; ++id) {
    const DocumentMeta* meta = mydocs_text_index().getDocumentMeta(id);
    // Chunks are found by the stem and by `key`, which holds the containing folder's name here.
    if (meta != nullptr && meta->fileName == "report" && meta->key == "folderA") {
      chunks.push_back({getDocText(mydocs_text_index().getDocument(id)), mydocs_text_index().getDocument(id)->pageNo, *meta});
    }
  }
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].text, "closing paragraph\n\n");
  for (const StoredPage& chunk : chunks) {
    EXPECT_EQ(chunk.pageNo, 1);
    EXPECT_EQ(chunk.meta.docId, chunks[0].meta.docId);
    // The chunks of a Word file all have page number 1 and a `totalPages` of 0. Their `fileHash`
    // is 64 characters long, unlike the "zotero:" identity of storage items.
    EXPECT_EQ(chunk.meta.totalPages, 0);
    EXPECT_EQ(chunk.meta.fileHash.size(), 64u);
  }

  // A presentation copied into two folders is indexed once; one with only
  // speaker notes still gives text.
  write_zip(dir.file("folderA/talk.pptx"), {{"ppt/notesSlides/notesSlide1.xml", slide_xml({"only notes here"})}});
  write_zip(dir.file("folderB/talk.pptx"), {{"ppt/notesSlides/notesSlide1.xml", slide_xml({"only notes here"})}});
  const int after_word = mydocs_text_index().sourceCount();
  EXPECT_EQ(parse_pptx_file("talk", false, dir.file("folderA/talk.pptx"), pages), 0);
  EXPECT_EQ(parse_pptx_file("talk", false, dir.file("folderB/talk.pptx"), pages), 0);
  // A file that does not exist gives -1 and adds no source.
  EXPECT_EQ(parse_pptx_file("talk", false, dir.file("folderB/none.pptx"), pages), -1);
  EXPECT_EQ(mydocs_text_index().sourceCount(), after_word + 1);
}

}  // namespace

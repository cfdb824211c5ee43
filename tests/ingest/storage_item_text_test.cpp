// Which text a Zotero item folder gives: the PDF's pages first, the text
// cache only as fallback, split at form feeds.
#include "ingest/storage_item_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ingest/pdf_fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

// Which PDF a case writes into its item folder: none, a three-page paper, a damaged file that
// cannot be read, or a two-page PDF with no text layer.
enum class PdfKind { none, paper, damaged, textless };

// One item folder and what it must yield: `cache` is the content of the `.zotero-ft-cache` file,
// `numbers` the page numbers expected in order, and the last two fields are substrings looked for
// in the first page and in the title.
struct FolderCase {
  const char* name;
  PdfKind pdf;
  const char* cache;  // nullptr: no cache file
  std::vector<int32_t> numbers;
  std::string first_page_holds;
  std::string title;
};

TEST(StorageItemText, WhichTextAnItemFolderGives) {
  // Parts a form feed splits off are numbered from 1, and empty or blank parts are dropped without
  // renumbering the rest. For example, "\fone\ftwo" splits into "", "one" and "two", giving pages
  // 2 and 3, and "one\f \n\ftwo" gives pages 1 and 3. With a readable PDF the cache text never
  // shows up; with a damaged or text-less PDF the cache is used.
  const std::vector<FolderCase> cases = {
      {"pdf and cache", PdfKind::paper, "whole cache text", {1, 2, 3}, "Body page 1", "Cached Paper Title"},
      {"pdf alone", PdfKind::paper, nullptr, {1, 2, 3}, "Body page 1", "Cached Paper Title"},
      {"cache alone", PdfKind::none, "  \nFirst line\nmore\n", {1}, "more", "First line"},
      {"cache with form feeds", PdfKind::none, "one\ftwo\fthree", {1, 2, 3}, "one", "one"},
      {"form feed at start", PdfKind::none, "\fone\ftwo", {2, 3}, "one", "one"},
      {"form feed at end", PdfKind::none, "one\ftwo\f", {1, 2}, "one", "one"},
      {"doubled form feed", PdfKind::none, "one\f \n\ftwo", {1, 3}, "one", "one"},
      {"unreadable pdf with cache", PdfKind::damaged, "ocr one\focr two", {1, 2}, "ocr one", "ocr one"},
      {"text-less pdf with cache", PdfKind::textless, "ocr text", {1}, "ocr text", "ocr text"},
  };
  TempDir dir;
  int n = 0;
  for (const FolderCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder under "storage/", since a PDF beside a cache is only picked up
    // inside item folders (see the next test).
    const std::string folder = dir.file("storage/ITEM000" + std::to_string(n++));
    const std::string pdf = folder + "/paper.pdf";
    const std::string cache = folder + "/.zotero-ft-cache";
    if (c.pdf == PdfKind::paper) {
      pdf_fixtures::write_pdf(pdf, pdf_fixtures::make_paper({"Cached Paper", "Title"}, 3, -1, -1));
    } else if (c.pdf == PdfKind::damaged) {
      pdf_fixtures::write_damaged_pdf(pdf);
    } else if (c.pdf == PdfKind::textless) {
      pdf_fixtures::write_textless_pdf(pdf, 2);
    }
    if (c.cache != nullptr) write_file(cache, c.cache);

    // The cache path is passed whenever a cache exists, so the PDF in the "pdf and cache" case is
    // found only by `storage_item_sources` looking beside the cache.
    const StorageItemText text =
        read_storage_item_text(storage_item_sources(c.cache != nullptr ? cache : pdf));
    std::vector<int32_t> numbers;
    for (const NumberedPage& page : text.pages) numbers.push_back(page.number);
    EXPECT_EQ(numbers, c.numbers);
    ASSERT_FALSE(text.pages.empty());
    EXPECT_NE(text.pages[0].text.find(c.first_page_holds), std::string::npos) << text.pages[0].text;
    EXPECT_EQ(text.pages[0].text.find('\f'), std::string::npos);
    EXPECT_NE(text.title.find(c.title), std::string::npos) << text.title;
  }
}

// "notes" is not under "storage/", so its PDF is ignored. In the item folder, with both "b.PDF"
// and "a.pdf" present, "a.pdf" is the one expected.
TEST(StorageItemText, PdfBesideACacheCountsOnlyInItemFolders) {
  TempDir dir;
  write_file(dir.file("notes/.zotero-ft-cache"), "x");
  write_file(dir.file("notes/paper.pdf"), "%PDF");
  EXPECT_EQ(storage_item_sources(dir.file("notes/.zotero-ft-cache")).pdf, "");
  write_file(dir.file("storage/ABCD1234/.zotero-ft-cache"), "x");
  write_file(dir.file("storage/ABCD1234/b.PDF"), "%PDF");
  write_file(dir.file("storage/ABCD1234/a.pdf"), "%PDF");
  EXPECT_EQ(storage_item_sources(dir.file("storage/ABCD1234/.zotero-ft-cache")).pdf,
            dir.file("storage/ABCD1234/a.pdf"));
}

}  // namespace

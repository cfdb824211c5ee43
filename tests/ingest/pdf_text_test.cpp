// PDF text extraction and the shared file utilities, on PDFs written by the
// fixtures at test time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "ingest/pdf_text.h"
#include "base/file_digest.h"
#include "base/file_reading.h"
#include "base/utf16.h"
#include "tests/ingest/pdf_fixtures.h"
#include "base/settings.h"
#include "tests/support/temp_dir.h"

namespace {

using pdf_fixtures::Document;
using pdf_fixtures::Line;

Document two_page_document() {
  Document document;
  // Two pages with one text line each.
  document.pages = {{Line("First page words")}, {Line("Second page words")}};
  return document;
}

// Each file goes through both entry points. parse_pdf_file appends pages after the prefilled
// "kept" and prints an error, while parse_pdf_pages_only replaces "stale", prints nothing and
// clears the title on failure. A missing file gives −2, and damaged, encrypted and empty files
// give −1. A file without text gives 0 pages from parse_pdf_file but one empty slot per page from
// parse_pdf_pages_only.
TEST(PdfText, FailureTable) {
  TempDir dir;
  pdf_fixtures::write_pdf(dir.file("good.pdf"), two_page_document());
  pdf_fixtures::write_damaged_pdf(dir.file("damaged.pdf"));
  pdf_fixtures::write_encrypted_pdf(dir.file("locked.pdf"), two_page_document());
  pdf_fixtures::write_textless_pdf(dir.file("scan.pdf"), 3);
  write_file(dir.file("empty.pdf"), "");

  struct Case {
    std::string file;
    int32_t file_rc;
    size_t file_pages;
    std::string file_message;  // expected start of standard error
    int32_t pages_only_rc;
    size_t slots;
  };
  const std::vector<Case> cases = {
      {"good.pdf", 0, 2, "", 0, 2},
      {"missing.pdf", -2, 0, "An error occurred: Failed to open file: " + dir.file("missing.pdf") + "\n", -2, 0},
      {"damaged.pdf", -1, 0, "Failed to load document. Error code: 3\n", -1, 0},
      {"locked.pdf", -1, 0, "Failed to load document. Error code: 4\n", -1, 0},
      {"empty.pdf", -1, 0, "Failed to load document. Error code: 3\n", -1, 0},
      // A scan: no page has text; one empty slot per page.
      {"scan.pdf", 0, 0, "", 0, 3},
  };
  for (const Case& c : cases) {
    std::string path = dir.file(c.file);
    std::vector<std::string> pages = {"kept"};
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_pdf_file(path, pages), c.file_rc) << c.file;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.file_message) << c.file;
    EXPECT_EQ(pages.size(), c.file_pages + 1) << c.file;  // appends after what was there

    std::vector<std::string> slots = {"stale"};
    std::string title = "stale";
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_pdf_pages_only(path, slots, title), c.pages_only_rc) << c.file;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.file;
    EXPECT_EQ(slots.size(), c.slots) << c.file;
    if (c.file == "scan.pdf") {
      EXPECT_TRUE(std::all_of(slots.begin(), slots.end(), [](const std::string& s) { return s.empty(); }));
    }
    // The title is only checked on failure, because on success it depends on the page text.
    if (c.pages_only_rc != 0) { EXPECT_EQ(title, "") << c.file; }
  }
}

TEST(PdfText, PageTextsAndSlots) {
  TempDir dir;
  std::string path = dir.file("two.pdf");
  pdf_fixtures::write_pdf(path, two_page_document());
  std::vector<std::string> pages;
  ASSERT_EQ(parse_pdf_file(path, pages), 0);
  // parse_pdf_file gives page texts without a trailing newline.
  EXPECT_EQ(pages, (std::vector<std::string>{"First page words", "Second page words"}));

  std::vector<std::string> slots;
  std::string title;
  ASSERT_EQ(parse_pdf_pages_only(path, slots, title), 0);
  // parse_pdf_pages_only ends each slot with "\n" and takes the first text line as the title.
  EXPECT_EQ(slots, (std::vector<std::string>{"First page words\n", "Second page words\n"}));
  EXPECT_EQ(title, "First page words");
}

TEST(PdfText, FirstPageContentByKey) {
  TempDir dir;
  std::string saved = get_zotero_data_dir();
  // The data folder is a process-wide setting; it is saved here and restored at the end, and only
  // EXPECT checks come before the restore.
  set_zotero_data_dir(dir.path());

  Document blank_first;
  blank_first.pages = {{}, {Line("Second page words")}, {Line("Third page words")}};
  pdf_fixtures::write_pdf(dir.file("storage/KEYPDF01/paper.pdf"), blank_first);
  write_file(dir.file("storage/KEYTXT01/notes.txt"), "plain text");

  // With `true`, the blank first page is passed over and the first page with text is returned.
  // With `false`, the page texts are joined with no separator.
  EXPECT_EQ(get_first_page_content_by_key("KEYPDF01", true), "Second page words");
  EXPECT_EQ(get_first_page_content_by_key("KEYPDF01", false), "Second page wordsThird page words");
  EXPECT_EQ(get_first_page_content_by_key("KEYTXT01", true), "");
  EXPECT_EQ(get_first_page_content_by_key("NOSUCHKEY", false), "");
  // Keys with only a text file, unknown keys and keys that climb out of storage all give "".
  EXPECT_EQ(get_first_page_content_by_key("../storage/KEYPDF01", false), "");
  // A setting that names the storage folder itself finds the same items.
  set_zotero_data_dir(dir.file("storage"));
  EXPECT_EQ(get_first_page_content_by_key("KEYPDF01", true), "Second page words");
  set_zotero_data_dir(saved);
}

TEST(PdfText, ListsOnlyPdfFiles) {
  TempDir dir;
  for (const char* name : {"paper.pdf", "paper.PDF", "paper.pdf.bak", "a.pdf.pdf", "notes.txt", "x.pdf"}) {
    write_file(dir.file(name), "x");
  }
  write_file(dir.file("folder.pdf/inside.pdf"), "x");
  std::vector<std::string> names = {"kept"};
  // Appends to `names` rather than replacing it.
  get_files_of_dir_in_mac_mcp(dir.path(), names);
  std::sort(names.begin(), names.end());
  // Only files whose names end in lowercase ".pdf" are listed, except a.pdf.pdf. A folder named
  // folder.pdf and files inside it are left out.
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "paper.pdf", "x.pdf"}));
  get_files_of_dir_in_mac_mcp(dir.file("missing"), names);
  // A missing folder adds nothing and leaves the list unchanged.
  EXPECT_EQ(names.size(), 3u);
}

TEST(PdfText, Sha256) {
  TempDir dir;
  write_file(dir.file("empty"), "");
  write_file(dir.file("abc"), "abc");
  std::string big(200000, 'x');
  // Every seventh byte is varied so the 200,000 bytes are not uniform; they span more than three
  // 64 KiB chunks.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  write_file(dir.file("big"), big);
  EXPECT_EQ(getFileSHA256(dir.file("empty")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(getFileSHA256(dir.file("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(getFileSHA256(dir.file("missing")), "Error: Could not open file");
  // The check only requires the result to start with "Error", since a folder cannot be digested.
  EXPECT_EQ(getFileSHA256(dir.path()).rfind("Error", 0), 0u);  // a folder has no digest

  // A file spanning several 64 KiB chunks agrees with the system tool.
  std::string command = "sha256sum '" + dir.file("big") + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char expected[65] = {};
  // sha256sum prints the 64 hex digits first, and the zeroed 65th byte ends the string.
  ASSERT_EQ(std::fread(expected, 1, 64, pipe), 64u);
  ::pclose(pipe);
  EXPECT_EQ(getFileSHA256(dir.file("big")), std::string(expected));
}

TEST(PdfText, Utf16Conversion) {
  EXPECT_EQ(Utf16leToUtf8(u"abc"), "abc");
  EXPECT_EQ(Utf16leToUtf8(u"caf\u00e9 \u2217"), "caf\xC3\xA9 \xE2\x88\x97");
  // A valid surrogate pair becomes one four-byte UTF-8 sequence.
  EXPECT_EQ(Utf16leToUtf8(std::u16string{0xD83D, 0xDE00}), "\xF0\x9F\x98\x80");
  // A high surrogate at the end, a lone low surrogate, and a high surrogate followed by a
  // non-surrogate each throw std::range_error.
  EXPECT_THROW(Utf16leToUtf8(std::u16string{u'a', 0xD83D}), std::range_error);
  EXPECT_THROW(Utf16leToUtf8(std::u16string{0xDE00, u'a'}), std::range_error);
  EXPECT_THROW(Utf16leToUtf8(std::u16string{0xD83D, u'a'}), std::range_error);
}

TEST(PdfText, ReadFileErrors) {
  TempDir dir;
  std::string missing = dir.file("missing");
  try {
    ReadFile(missing.c_str());
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    // The message names the path that failed to open.
    EXPECT_EQ(std::string(e.what()), "Failed to open file: " + missing);
  }
  write_file(dir.file("data"), std::string("a\0b", 3));
  // The file is read as raw bytes, so an embedded NUL is kept.
  EXPECT_EQ(ReadFile(dir.file("data").c_str()), (std::vector<char>{'a', '\0', 'b'}));
}

}  // namespace

// Recognition of scanned pages: a page that is only an image gets its text
// from OCR, once; later parses take it from the cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ingest/ocr_cache.h"
#include "ingest/page_recognizer.h"
#include "ingest/pdf_text.h"
#include "ingest/scanned_pages.h"
#include "tests/ingest/pdf_fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

const std::vector<std::string> kScannedLines = {"Burrowing behaviour of the common wombat",
                                                "Wombats dig extensive burrow systems with their claws",
                                                "and forage at night on native grasses and roots."};

bool contains(const std::string& text, const std::string& word) { return text.find(word) != std::string::npos; }

TEST(ScannedPages, RecognisedOnceThenReadFromTheCache) {
  PageRecognizer recognizer("eng");
  if (!recognizer.load()) GTEST_SKIP() << "English OCR data missing (install tesseract-ocr-eng): " << recognizer.error();
  TempDir dir;
  const std::string scan = dir.file("scan.pdf");
  pdf_fixtures::write_scanned_pdf(scan, kScannedLines);

  std::vector<std::string> pages;
  std::string title;
  ASSERT_EQ(parse_pdf_pages_only(scan, pages, title), 0);
  EXPECT_TRUE(pages.empty() || pages[0].find_first_not_of(" \n") == std::string::npos);  // no text layer

  OcrCache cache(dir.file("ocr-cache"));
  int found = 0;
  int done = 0;
  PageOcr ocr;
  ocr.recognizer = &recognizer;
  ocr.cache = &cache;
  ocr.on_pages_found = [&](int n) { found += n; };
  ocr.on_page_done = [&] { ++done; };
  ASSERT_EQ(parse_pdf_pages_only(scan, pages, title, &ocr), 0);
  ASSERT_EQ(pages.size(), 1u);
  for (const char* word : {"Burrowing", "wombat", "burrow", "claws", "forage", "grasses"}) {
    EXPECT_TRUE(contains(pages[0], word)) << word << " not in: " << pages[0];
  }
  EXPECT_TRUE(contains(title, "Burrowing behaviour of the common wombat")) << title;
  EXPECT_EQ(found, 1);
  EXPECT_EQ(done, 1);
  const std::string first_text = pages[0];

  // The second parse (a re-scan, a restart) finds the page in the cache.
  ASSERT_EQ(parse_pdf_pages_only(scan, pages, title, &ocr), 0);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(done, 1);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0], first_text);
}

TEST(ScannedPages, TextPagesAndBrokenLanguageDataAreLeftAlone) {
  TempDir dir;
  const std::string paper = dir.file("paper.pdf");
  // Three pages of text and a blank one, as text PDFs have them.
  pdf_fixtures::Document document = pdf_fixtures::make_paper({"Plain Text Paper"}, 3, -1, -1);
  document.pages.push_back({});
  pdf_fixtures::write_pdf(paper, document);
  std::vector<std::string> plain;
  std::string title;
  ASSERT_EQ(parse_pdf_pages_only(paper, plain, title), 0);

  // A text PDF never reaches the recognizer, not for its blank page either:
  // its language data is not even loaded, so a broken setting costs nothing.
  PageRecognizer broken("no_such_language");
  int found = 0;
  PageOcr ocr;
  ocr.recognizer = &broken;
  ocr.on_pages_found = [&](int n) { found += n; };
  std::vector<std::string> pages;
  ASSERT_EQ(parse_pdf_pages_only(paper, pages, title, &ocr), 0);
  EXPECT_EQ(pages, plain);
  EXPECT_TRUE(broken.error().empty());

  // A scanned page with no usable data keeps its empty slot; the file is
  // still parsed.
  const std::string scan = dir.file("scan.pdf");
  pdf_fixtures::write_scanned_pdf(scan, kScannedLines);
  EXPECT_EQ(parse_pdf_pages_only(scan, pages, title, &ocr), 0);
  EXPECT_FALSE(broken.error().empty());
  EXPECT_EQ(found, 0);
}

TEST(ScannedPages, NearlyEmptyTextLayers) {
  struct Case {
    std::string text;
    bool needs_ocr;
  };
  const Case cases[] = {
      {"", true},
      {"12", true},
      {"Downloaded from archive 2020", true},
      {"A page of real text, with more than a few words on it.", false},
  };
  for (const Case& c : cases) EXPECT_EQ(page_needs_ocr(c.text), c.needs_ocr) << c.text;
}

TEST(ScannedPages, CacheKeepsTextsByIdentityPageAndLanguages) {
  TempDir dir;
  OcrCache cache(dir.file("ocr"));
  const std::string id(64, 'a');
  EXPECT_FALSE(cache.find(id, 1, "eng"));
  ASSERT_TRUE(cache.store(id, 1, "eng", "page one"));
  ASSERT_TRUE(cache.store(id, 2, "eng", ""));  // a blank page is remembered too
  EXPECT_EQ(cache.find(id, 1, "eng").value_or("?"), "page one");
  EXPECT_EQ(cache.find(id, 2, "eng").value_or("?"), "");
  EXPECT_FALSE(cache.find(id, 1, "eng+deu"));
  // Names that could leave the folder are refused.
  EXPECT_FALSE(cache.store("../" + id.substr(3), 1, "eng", "x"));
  EXPECT_FALSE(cache.store(id, 1, "../eng", "x"));
  EXPECT_FALSE(cache.store(id, 0, "eng", "x"));
  EXPECT_FALSE(OcrCache("").store(id, 1, "eng", "x"));
}

}  // namespace

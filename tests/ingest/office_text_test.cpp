// Word and PowerPoint text extraction and chunking, on packages written by
// the test.
#include "ingest/office_text.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/ingest/office_fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

// Opens the package and reports the open result through `code` when a pointer is given; chunks are
// produced only on kDocxOk, so every failure returns an empty list. `doc` is kept alive here
// because `body` is a node inside it.
std::vector<std::string> docx_chunks_of(const std::string& path, int32_t* code = nullptr) {
  pugi::xml_document doc;
  pugi::xml_node body;
  const int32_t result = open_docx_body(path, doc, body);
  if (code != nullptr) *code = result;
  return result == kDocxOk ? docx_body_chunks(body) : std::vector<std::string>{};
}

// EXPECT_TRUE records a failed open without stopping the test, and the helper then returns an
// empty list so the comparison that follows also fails.
std::vector<std::string> pptx_chunks_of(const std::string& path) {
  const auto package = ZipPackage::open(path);
  EXPECT_TRUE(package);
  return package ? pptx_text_chunks(*package, path) : std::vector<std::string>{};
}

TEST(OfficeText, WordBodyChunks) {
  const std::string long_text(20000, 'L');
  // 16,382 bytes plus the "\n\n" that ends a paragraph is exactly 16,384, so this case shows that
  // a chunk reaching the limit is closed before the next paragraph is added.
  const std::string at_limit(16382, 'M');  // with "\n\n" exactly 16,384 bytes
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> chunks;
  } cases[] = {
      {"empty paragraph adds nothing", word_paragraph({"A"}) + word_paragraph({}) + word_paragraph({"B"}),
       {"A\n\nB\n\n"}},
      {"table cells then paragraph", word_table({{"x", "y"}}) + word_paragraph({"z"}), {"x y z\n\n"}},
      {"cells keep empty ones, rows add nothing, line breaks blanked",
       word_table({{"a\nb", ""}, {"c"}}), {"a b  c "}},
      {"runs joined, blank runs kept", word_paragraph({"Hello", " ", "world"}), {"Hello world\n\n"}},
      {"long paragraph flushed before the next", word_paragraph({long_text}) + word_paragraph({"0123456789"}),
       {long_text + "\n\n", "0123456789\n\n"}},
      {"a chunk at the limit is flushed", word_paragraph({at_limit}) + word_paragraph({"n"}),
       {at_limit + "\n\n", "n\n\n"}},
      {"content controls are passed over",
       "<w:sdt><w:sdtContent>" + word_paragraph({"hidden"}) + "</w:sdtContent></w:sdt>" + word_paragraph({"shown"}),
       {"shown\n\n"}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // Every case writes its package to the same path and reads it back before the next case
    // writes.
    const std::string path = dir.file("doc.docx");
    write_docx(path, c.body);
    EXPECT_EQ(docx_chunks_of(path), c.chunks) << c.what;
  }
}

// A missing file and a file that is not a zip both give kDocxNotZip. A zip without
// word/document.xml, unclosed XML, and a document without w:body each have their own code.
TEST(OfficeText, WordFailureCodes) {
  TempDir dir;
  write_file(dir.file("plain.docx"), "not a zip package");
  write_zip(dir.file("sheet.docx"), {{"xl/workbook.xml", "<workbook/>"}});
  write_zip(dir.file("broken.docx"), {{"word/document.xml", "<w:document><w:body>"}});
  write_zip(dir.file("nobody.docx"), {{"word/document.xml", "<w:document><w:other/></w:document>"}});
  const std::pair<const char*, int32_t> cases[] = {
      {"plain.docx", kDocxNotZip}, {"missing.docx", kDocxNotZip}, {"sheet.docx", kDocxNoDocumentPart},
      {"broken.docx", kDocxBadXml}, {"nobody.docx", kDocxNoBody}};
  for (const auto& [name, expected] : cases) {
    // Preset, so the check depends on what docx_chunks_of writes into `code`.
    int32_t code = 1;
    docx_chunks_of(dir.file(name), &code);
    EXPECT_EQ(code, expected) << name;
  }
}

// A part whose declared uncompressed size is above the limit is refused from
// its header alone, before anything is inflated.
TEST(OfficeText, OversizedPartIsRefused) {
  TempDir dir;
  const std::string path = dir.file("huge.docx");
  write_zip(path, {{"word/document.xml", word_document_xml(word_paragraph({"small"}))},
                   {"ppt/slides/slide1.xml", slide_xml({"kept"})}});
  std::string bytes = read_file(path);
  // 300 << 20 is 314,572,800 bytes, the size written into both headers of the first entry.
  const uint32_t forged = 300u << 20;
  // Uncompressed size of the first entry: local header offset 22, central
  // directory entry offset 24.
  const size_t central = bytes.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  for (size_t at : {size_t{22}, central + 24}) {
    // Writes the forged size in little-endian order, which is how zip stores its fields: the low
    // byte goes first at `at`.
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((forged >> (8 * i)) & 0xff);
  }
  // Replaces the package on disk with the patched bytes, leaving the compressed data unchanged.
  std::ofstream(path, std::ios::binary) << bytes;

  int32_t code = 0;
  EXPECT_TRUE(docx_chunks_of(path, &code).empty());
  EXPECT_EQ(code, kDocxPartTooLarge);
  const auto package = ZipPackage::open(path);
  ASSERT_TRUE(package);
  std::string part;
  uint64_t size = 0;
  // The refused read still reports the size that the header declares.
  EXPECT_EQ(package->read(0, part, size), ZipPackage::ReadStatus::too_large);
  EXPECT_EQ(size, forged);
  // Read as a presentation, the refused part is skipped and the next one read.
  EXPECT_EQ(pptx_text_chunks(*package, path), std::vector<std::string>{"kept \n"});
}

TEST(OfficeText, PresentationPartsInEntryOrder) {
  TempDir dir;
  const std::string path = dir.file("talk.pptx");
  write_zip(path, {{"[Content_Types].xml", "<Types/>"},
                   {"ppt/slides/slide10.xml", slide_xml({"ten", "", "TEN"})},
                   {"ppt/slides/slide2.xml", slide_xml({"two"})},
                   {"ppt/slides/slide1.xml.bak", slide_xml({"backup"})},
                   {"ppt/slides/_rels/slide2.xml.rels", slide_xml({"relations"})},
                   {"ppt/slideLayouts/slideLayout1.xml", slide_xml({"layout"})},
                   {"ppt/notesSlides/notesSlide1.xml", slide_xml({"speaker notes"})},
                   {"ppt/slides/slide3.xml", "<p:sld><a:t>broken"},
                   {"ppt/charts/chart1.xml", chart_xml("Sales", {"12", "7.5"})}});
  // Parts follow entry order, not slide number, so slide10 comes before slide2. Backups, _rels,
  // layouts and the unparseable slide3 give nothing. Notes and charts are read. Each text is
  // followed by a blank and the empty text box is dropped. Each part ends with "\n".
  EXPECT_EQ(pptx_chunks_of(path),
            std::vector<std::string>{"ten TEN \ntwo \nspeaker notes \nSales 12 7.5 \n"});
}

TEST(OfficeText, PresentationFlushesOnlyAboveTheLimit) {
  TempDir dir;
  // The chunk reaches exactly 16,384 bytes and is not flushed, so "q \n" still joins it. Only once
  // the chunk is over the limit is it flushed, so "r" starts a new one. Word chunks behave
  // differently and flush at the limit.
  const std::string at_limit(16382, 'p');  // + " " + "\n" = 16,384 bytes
  write_zip(dir.file("a.pptx"), {{"ppt/slides/slide1.xml", slide_xml({at_limit})},
                                 {"ppt/slides/slide2.xml", slide_xml({"q"})},
                                 {"ppt/slides/slide3.xml", slide_xml({"r"})}});
  EXPECT_EQ(pptx_chunks_of(dir.file("a.pptx")), (std::vector<std::string>{at_limit + " \nq \n", "r \n"}));
}

TEST(OfficeText, IsPresentationTextPart) {
  EXPECT_TRUE(is_pptx_text_part("ppt/slides/slide1.xml"));
  EXPECT_TRUE(is_pptx_text_part("ppt/notesSlides/notesSlide12.xml"));
  EXPECT_TRUE(is_pptx_text_part("ppt/charts/chart3.xml"));
  // Only the exact lowercase ".xml" suffix under slides, notesSlides or charts is accepted; slide
  // masters are not.
  EXPECT_FALSE(is_pptx_text_part("ppt/slides/slide1.xml.bak"));
  EXPECT_FALSE(is_pptx_text_part("ppt/slides/slide1.XML"));
  EXPECT_FALSE(is_pptx_text_part("ppt/slideMasters/slideMaster1.xml"));
}

}  // namespace

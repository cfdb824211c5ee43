/*
 * Builds minimal Office Open XML files for tests. The helpers return XML strings for Word
 * paragraphs and tables, slides and charts, escaping the text they insert, and write_zip packs
 * named parts into a zip archive on disk. write_docx wraps body XML in a document part and adds a
 * styles part that holds the text "not body text" outside the body.
 */
#include "tests/ingest/office_fixtures.h"

#include <zip.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace {

// Only &, < and > are escaped. Every caller places the result in element content, never inside an
// attribute.
std::string escape_xml(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

void write_zip(const std::string& path, const ZipParts& parts) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int error = 0;
  // ZIP_TRUNCATE replaces any archive already at the path.
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("cannot create " + path);
  for (const auto& [name, bytes] : parts) {
    // libzip reads the source at close time; give it its own copy.
    void* copy = std::malloc(bytes.size() + 1);
    std::memcpy(copy, bytes.data(), bytes.size());
    // The final argument 1 hands the malloc'd copy to libzip, which frees it.
    zip_source_t* source = zip_source_buffer(archive, copy, bytes.size(), 1);
    if (source == nullptr || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      // zip_discard closes the archive without writing the parts added so far.
      zip_discard(archive);
      throw std::runtime_error("cannot add " + name);
    }
  }
  // libzip writes the archive only at close, so write errors show up here.
  if (zip_close(archive) != 0) throw std::runtime_error("cannot write " + path);
}

std::string word_document_xml(const std::string& body_xml) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
         "<w:body>" +
         body_xml + "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/></w:sectPr></w:body></w:document>";
}

std::string word_paragraph(const std::vector<std::string>& runs) {
  std::string xml = "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr>";
  // Each string becomes its own run; xml:space="preserve" keeps its leading and trailing spaces.
  for (const std::string& run : runs) xml += "<w:r><w:t xml:space=\"preserve\">" + escape_xml(run) + "</w:t></w:r>";
  return xml + "</w:p>";
}

std::string word_table(const std::vector<std::vector<std::string>>& rows) {
  std::string xml = "<w:tbl><w:tblPr/>";
  for (const auto& row : rows) {
    xml += "<w:tr>";
    // Each cell holds exactly one paragraph built from its string.
    for (const std::string& cell : row) xml += "<w:tc><w:tcPr/>" + word_paragraph({cell}) + "</w:tc>";
    xml += "</w:tr>";
  }
  return xml + "</w:tbl>";
}

void write_docx(const std::string& path, const std::string& body_xml) {
  // The content-types part is only an empty Types element.
  write_zip(path, {{"[Content_Types].xml", "<Types/>"},
                   {"word/document.xml", word_document_xml(body_xml)},
                   {"word/styles.xml", "<w:styles xmlns:w=\"x\"><w:t>not body text</w:t></w:styles>"}});
}

std::string slide_xml(const std::vector<std::string>& texts) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><p:sld xmlns:a=\"a\" xmlns:p=\"p\"><p:cSld><p:spTree>";
  for (const std::string& text : texts) {
    // Each text gets its own shape holding one paragraph with one run.
    xml += "<p:sp><p:txBody><a:p><a:r><a:t>" + escape_xml(text) + "</a:t></a:r></a:p></p:txBody></p:sp>";
  }
  return xml + "</p:spTree></p:cSld></p:sld>";
}

std::string chart_xml(const std::string& title, const std::vector<std::string>& values) {
  std::string xml = "<c:chartSpace xmlns:c=\"c\"><c:chart><c:title><c:tx><c:rich><c:t>" + escape_xml(title) +
                    "</c:t></c:rich></c:tx></c:title><c:numCache>";
  // Each value becomes one cached point after the title.
  for (const std::string& value : values) xml += "<c:pt><c:v>" + escape_xml(value) + "</c:v></c:pt>";
  return xml + "</c:numCache></c:chart></c:chartSpace>";
}

// Text of Word (.docx) and PowerPoint (.pptx) packages, cut into chunks of
// about 16 KiB: the reading half of Office ingestion, without the index.
//
// Word text follows the body in document order (paragraphs, then table cells
// row by row); PowerPoint text follows the package's own entry order over
// slides, speaker notes and charts. A chunk is flushed only before a piece is
// appended to a chunk already at the limit, so a chunk exceeds the limit by
// at most one piece and pieces are never split.
//
// Memory: every XML part is read whole and parsed whole; a part that claims
// more than `kMaxXmlPartBytes` uncompressed is refused before anything is
// allocated for it.
//
// Thread safety: no shared state; a `ZipPackage` is used by one thread.
#pragma once

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <vector>

constexpr size_t kMaxCharactersLength = 16384;
constexpr uint64_t kMaxXmlPartBytes = 256ull << 20;

// A zip package opened read-only; closed when the object dies.
class ZipPackage {
 public:
  // Null when the file cannot be opened as a zip package.
  static std::unique_ptr<ZipPackage> open(const std::string& path);
  ~ZipPackage();
  ZipPackage(const ZipPackage&) = delete;
  ZipPackage& operator=(const ZipPackage&) = delete;

  int64_t entry_count() const;
  std::string entry_name(int64_t index) const;
  std::optional<int64_t> find(const std::string& name) const;

  enum class ReadStatus { ok, too_large, failed };
  // Reads one entry whole into `bytes`; `size` receives its declared size.
  ReadStatus read(int64_t index, std::string& bytes, uint64_t& size) const;

 private:
  explicit ZipPackage(zip_t* archive) : archive_(archive) {}
  zip_t* archive_;
};

// Concatenated text of every `w:t` element below `element`, document order.
std::string get_node_text(const pugi::xml_node& element);

// Text of every `a:t`, `c:t` and `c:v` element of one XML part, each followed
// by a blank; "" when the bytes are not well-formed XML.
std::string extract_xml_text(const std::string& bytes);

// Outcome codes of `open_docx_body` (also those of parse_docx_file).
enum DocxOpenCode : int32_t {
  kDocxOk = 0,
  kDocxNotZip = -1,
  kDocxNoDocumentPart = -2,
  kDocxBadXml = -3,
  kDocxNoBody = -4,
  kDocxPartTooLarge = -5,
};

// Reads and parses "word/document.xml" of the package at `path` into `doc`
// and points `body` at `w:document/w:body`. Failures print their one-line
// message to standard error and return a negative code.
int32_t open_docx_body(const std::string& path, pugi::xml_document& doc, pugi::xml_node& body);

// The chunks of a Word body: paragraphs add their text and "\n\n" (empty
// ones add nothing), table cells their text (line breaks blanked) and " ";
// a chunk at or above the limit is flushed before the next piece.
std::vector<std::string> docx_body_chunks(const pugi::xml_node& body);

// True for the parts PowerPoint text is read from: slides, notes slides and
// charts whose name ends in the extension "xml".
bool is_pptx_text_part(const std::string& entry_name);

// The chunks of a PowerPoint package: the text of each text part (in entry
// order) and "\n"; a chunk above the limit is flushed before the next piece.
// A part that is not well-formed adds nothing; a part above the size limit is
// reported on standard error and skipped.
// `flush` receives each chunk as soon as it is complete, so the text of a
// large package is never held whole.
void pptx_text_chunks(const ZipPackage& package, const std::string& path,
                      const std::function<void(std::string&)>& flush);
std::vector<std::string> pptx_text_chunks(const ZipPackage& package, const std::string& path);

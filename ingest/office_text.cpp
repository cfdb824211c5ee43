/*
 * Reads the text of Office packages without touching any index. ZipPackage wraps a read-only
 * libzip archive and reads one entry whole, refusing entries whose declared size is above
 * kMaxXmlPartBytes. open_docx_body uses it to parse "word/document.xml" with pugixml, and
 * docx_body_chunks then walks the body's top-level paragraphs and tables. pptx_text_chunks walks
 * every entry, keeps slide, notes and chart parts, extracts their text and passes each finished
 * chunk to a callback. Text inside an element is gathered by an iterative preorder walk.
 */
#include "ingest/office_text.h"

#include <cstring>

#include "base/logging.h"

namespace {

void report_too_large(const std::string& path, const std::string& part, uint64_t size) {
  print_error_line("XML part too large: " + part + " in " + path + " holds " + std::to_string(size) +
                   " bytes uncompressed (limit " + std::to_string(kMaxXmlPartBytes) + "), skipped");
}

bool element_named(const pugi::xml_node& node, const char* name) {
  // Only element nodes are compared; the name includes its prefix, so "w:t" matches that literal
  // qualified name only.
  return node.type() == pugi::node_element && std::strcmp(node.name(), name) == 0;
}

// Visits every node below `root` in document order (what a descendant XPath
// selects, in the order it selects it). An explicit stack keeps deeply nested
// documents from exhausting the thread's stack.
template <typename Visit>
void for_each_descendant(const pugi::xml_node& root, Visit visit) {
  std::vector<pugi::xml_node> stack;
  // Children are pushed last to first so that the first child is popped first. Example: root with
  // A (holding B) and C gives stack [C, A], visits A, pushes B to make [C, B], then visits B and
  // C, which is document order.
  for (pugi::xml_node child = root.last_child(); child; child = child.previous_sibling()) stack.push_back(child);
  while (!stack.empty()) {
    pugi::xml_node node = stack.back();
    stack.pop_back();
    visit(node);
    for (pugi::xml_node child = node.last_child(); child; child = child.previous_sibling()) stack.push_back(child);
  }
}

void flush_into(std::vector<std::string>& chunks, std::string& chunk) {
  // A moved-from string is left in an unspecified state; clearing it makes it a valid empty chunk
  // again.
  chunks.push_back(std::move(chunk));
  chunk.clear();
}

}  // namespace

std::unique_ptr<ZipPackage> ZipPackage::open(const std::string& path) {
  int error = 0;
  // libzip's error code is dropped; callers learn only that the open failed.
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) return nullptr;
  return std::unique_ptr<ZipPackage>(new ZipPackage(archive));
}

// zip_discard releases the archive without writing anything back.
ZipPackage::~ZipPackage() { zip_discard(archive_); }

int64_t ZipPackage::entry_count() const { return zip_get_num_entries(archive_, 0); }

std::string ZipPackage::entry_name(int64_t index) const {
  // ZIP_FL_ENC_RAW returns names as stored in the archive; an index with no name gives "".
  const char* name = zip_get_name(archive_, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW);
  return name != nullptr ? std::string(name) : std::string();
}

std::optional<int64_t> ZipPackage::find(const std::string& name) const {
  // Exact lookup of the raw stored name; a negative index means the entry is absent.
  const zip_int64_t index = zip_name_locate(archive_, name.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::nullopt;
  return index;
}

ZipPackage::ReadStatus ZipPackage::read(int64_t index, std::string& bytes, uint64_t& size) const {
  bytes.clear();
  size = 0;
  zip_stat_t st;
  zip_stat_init(&st);
  // Without a declared size the limit could not be checked before allocating, so such an entry
  // fails.
  if (zip_stat_index(archive_, static_cast<zip_uint64_t>(index), 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
    return ReadStatus::failed;
  }
  // size is set before the limit check so a too-large entry can still be reported with its size.
  size = st.size;
  if (st.size > kMaxXmlPartBytes) return ReadStatus::too_large;
  zip_file_t* file = zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0);
  if (file == nullptr) return ReadStatus::failed;
  // The buffer is sized from the declared size, and the loop keeps reading because zip_fread may
  // return fewer bytes than asked.
  bytes.assign(st.size, '\0');
  zip_int64_t total = 0;
  while (static_cast<zip_uint64_t>(total) < st.size) {
    const zip_int64_t got = zip_fread(file, bytes.data() + total, st.size - total);
    // Zero or an error ends reading; a short total is then treated as a failure and the partial
    // bytes are discarded.
    if (got <= 0) break;
    total += got;
  }
  zip_fclose(file);
  if (static_cast<zip_uint64_t>(total) != st.size) {
    bytes.clear();
    return ReadStatus::failed;
  }
  return ReadStatus::ok;
}

std::string get_node_text(const pugi::xml_node& element) {
  std::string text;
  for_each_descendant(element, [&](const pugi::xml_node& node) {
    // Run texts are joined with no separator, so one word split over several formatted runs stays
    // one word.
    if (element_named(node, "w:t")) text += node.child_value();
  });
  return text;
}

std::string extract_xml_text(const std::string& bytes) {
  pugi::xml_document doc;
  if (!doc.load_buffer(bytes.data(), bytes.size())) return "";
  std::string text;
  for_each_descendant(doc, [&](const pugi::xml_node& node) {
    if (element_named(node, "a:t") || element_named(node, "c:t") || element_named(node, "c:v")) {
      const char* value = node.child_value();
      // Empty elements add nothing, so they leave no doubled blanks.
      if (*value != '\0') {
        text += value;
        text += ' ';
      }
    }
  });
  return text;
}

int32_t open_docx_body(const std::string& path, pugi::xml_document& doc, pugi::xml_node& body) {
  std::string bytes;
  {
    // The inner block closes the archive before parsing; only the copied bytes are kept.
    const auto package = ZipPackage::open(path);
    if (!package) {
      print_error_line("Can't open file: " + path);
      return kDocxNotZip;
    }
    const auto index = package->find("word/document.xml");
    if (!index) {
      print_error_line("Can't find word/document.xml in the zip package");
      return kDocxNoDocumentPart;
    }
    uint64_t size = 0;
    // A read that fails is reported as a missing document part (-2), the same code as an absent
    // entry.
    switch (package->read(*index, bytes, size)) {
      case ZipPackage::ReadStatus::ok:
        break;
      case ZipPackage::ReadStatus::too_large:
        report_too_large(path, "word/document.xml", size);
        return kDocxPartTooLarge;
      case ZipPackage::ReadStatus::failed:
        print_error_line("Can't read word/document.xml in the zip package: " + path);
        return kDocxNoDocumentPart;
    }
  }
  // Whitespace-only runs (<w:t xml:space="preserve"> </w:t>) are the blanks
  // between words that change formatting; dropping them would glue the words.
  const pugi::xml_parse_result parsed =
      doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!parsed) {
    print_error_line(std::string("XML parse failed: ") + parsed.description());
    return kDocxBadXml;
  }
  // A missing w:document or w:body yields a null node, which gives kDocxNoBody.
  body = doc.child("w:document").child("w:body");
  return body ? kDocxOk : kDocxNoBody;
}

std::vector<std::string> docx_body_chunks(const pugi::xml_node& body) {
  std::vector<std::string> chunks;
  std::string chunk;
  for (pugi::xml_node child = body.first_child(); child; child = child.next_sibling()) {
    if (element_named(child, "w:p")) {
      const std::string text = get_node_text(child);
      if (text.empty()) continue;
      // The check runs before appending. Example: a chunk of 16000 bytes plus a 2000-byte
      // paragraph becomes 18002 bytes and is flushed before the next piece is added.
      if (chunk.size() >= kMaxCharactersLength) flush_into(chunks, chunk);
      chunk += text;
      chunk += "\n\n";
    } else if (element_named(child, "w:tbl")) {
      // Only rows directly under the table and cells directly under each row are walked; anything
      // nested inside a cell is gathered by get_node_text.
      for (pugi::xml_node row = child.child("w:tr"); row; row = row.next_sibling("w:tr")) {
        for (pugi::xml_node cell = row.child("w:tc"); cell; cell = cell.next_sibling("w:tc")) {
          std::string text = get_node_text(cell);
          for (char& c : text) {
            // Line breaks are blanked so that a cell's text cannot break the paragraph spacing
            // that surrounds the table.
            if (c == '\r' || c == '\n') c = ' ';
          }
          if (chunk.size() >= kMaxCharactersLength) flush_into(chunks, chunk);
          chunk += text;
          chunk += ' ';
        }
      }
    }
  }
  if (!chunk.empty()) flush_into(chunks, chunk);
  return chunks;
}

bool is_pptx_text_part(const std::string& entry_name) {
  // Matches anywhere in the name, not only at the start. Example: "ppt/slides/slide1.xml" passes,
  // while "ppt/slides/_rels/slide1.xml.rels" fails both this test and the extension test.
  const bool wanted = entry_name.find("ppt/slides/slide") != std::string::npos ||
                      entry_name.find("ppt/notesSlides/notesSlide") != std::string::npos ||
                      entry_name.find("ppt/charts/chart") != std::string::npos;
  if (!wanted) return false;
  const auto dot = entry_name.rfind('.');
  // Only the text after the last dot counts, and it must be exactly "xml".
  return dot != std::string::npos && entry_name.compare(dot + 1, std::string::npos, "xml") == 0;
}

void pptx_text_chunks(const ZipPackage& package, const std::string& path,
                      const std::function<void(std::string&)>& flush) {
  std::string chunk;
  const int64_t count = package.entry_count();
  for (int64_t i = 0; i < count; ++i) {
    const std::string name = package.entry_name(i);
    if (!is_pptx_text_part(name)) continue;
    std::string bytes;
    uint64_t size = 0;
    const auto status = package.read(i, bytes, size);
    if (status == ZipPackage::ReadStatus::too_large) {
      report_too_large(path, name, size);
      continue;
    }
    if (status != ZipPackage::ReadStatus::ok) continue;
    const std::string text = extract_xml_text(bytes);
    if (text.empty()) continue;
    // Strictly greater here: a chunk of exactly 16384 bytes still takes the next piece, whereas
    // the Word walk flushes at 16384.
    if (chunk.size() > kMaxCharactersLength) {
      flush(chunk);
      // flush may move from the chunk, so it is cleared before reuse.
      chunk.clear();
    }
    chunk += text;
    chunk += '\n';
  }
  if (!chunk.empty()) flush(chunk);
}

std::vector<std::string> pptx_text_chunks(const ZipPackage& package, const std::string& path) {
  std::vector<std::string> chunks;
  // Each chunk is copied into the vector; the caller clears the original afterwards.
  pptx_text_chunks(package, path, [&chunks](std::string& chunk) { chunks.push_back(chunk); });
  return chunks;
}

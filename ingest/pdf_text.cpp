#include "ingest/pdf_text.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>

#include "ingest/pdf_document.h"
#include "ingest/scanned_pages.h"
#include "ingest/source_identity.h"
#include "ingest/title_detection.h"
#include "base/logging.h"
#include "base/settings.h"
#include "base/utf8.h"

std::mutex g_pdfium_mutex;

namespace {

std::once_flag g_pdfium_ready;

// Whether the per-page failures are reported on standard error.
enum class PageMessages { kQuiet, kReport };

// The text of page `index`, or nullopt when the page yields none. A page
// that cannot be read or converted is abandoned alone; the caller goes on
// with the next page.
std::optional<std::string> read_page_text(const pdf::PdfDocument& document, int index,
                                          PageMessages messages) {
  try {
    std::unique_ptr<pdf::PdfPage> page = document.load_page(index);
    if (!page) {
      if (messages == PageMessages::kReport) print_error_line("Failed to load page " + std::to_string(index));
      return std::nullopt;
    }
    std::u16string units = page->text_utf16();
    if (units.empty()) return std::nullopt;
    return Utf16leToUtf8(units);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Item keys come from the plug-in; one that could leave the storage folder
// is treated as an item without files.
bool is_safe_item_key(const std::string& key) {
  return !key.empty() && key != "." && key != ".." && key.find('/') == std::string::npos &&
         key.find('\0') == std::string::npos;
}

// Reads the file at `path`, loads it under the PDF library lock and runs
// `body` on the document while the lock is held. Returns -1 when the document
// cannot be loaded (reported on stderr when `messages` says so), else 0.
// Errors reading the file propagate to the caller.
template <class Body>
int32_t with_document(const std::string& path, PageMessages messages, Body&& body) {
  ensurePdfiumInitialized();
  std::vector<char> buffer = ReadFile(path.c_str());  // outlives the document
  std::lock_guard<std::mutex> lock(g_pdfium_mutex);
  pdf::LoadError error = pdf::kLoadOk;
  std::unique_ptr<pdf::PdfDocument> document = pdf::PdfDocument::load(buffer.data(), buffer.size(), &error);
  if (!document) {
    if (messages == PageMessages::kReport) {
      print_error_line("Failed to load document. Error code: " + std::to_string(static_cast<int>(error)));
    }
    return -1;
  }
  body(*document);
  return 0;
}

}  // namespace

void ensurePdfiumInitialized() {
  std::call_once(g_pdfium_ready, [] { pdf::initialize_library(); });
}

int32_t init_lumenfold_mcp_server(const std::string& zotero_data_dir) {
  if (zotero_data_dir.empty()) return -1;
  ensurePdfiumInitialized();
  return 0;
}

std::vector<char> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in.is_open()) throw std::runtime_error(std::string("Failed to open file: ") + path);
  std::streamoff size = in.tellg();
  if (size < 0) throw std::runtime_error(std::string("Failed to read file: ") + path);
  in.seekg(0, std::ios::beg);
  std::vector<char> bytes(static_cast<size_t>(size));
  if (size > 0 && !in.read(bytes.data(), size)) {
    throw std::runtime_error(std::string("Failed to read file: ") + path);
  }
  return bytes;
}

std::string Utf16leToUtf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
        throw std::range_error("Utf16leToUtf8: unpaired high surrogate");
      }
      char32_t low = text[++i];
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      throw std::range_error("Utf16leToUtf8: unpaired low surrogate");
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

std::string getFileSHA256(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return "Error: Could not open file";
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return "Error: Init failed";
  std::vector<unsigned char> chunk(65536);
  for (;;) {
    size_t n = std::fread(chunk.data(), 1, chunk.size(), file.get());
    if (n > 0 && EVP_DigestUpdate(context.get(), chunk.data(), n) != 1) return "Error: Update failed";
    if (n < chunk.size()) {
      // A read error (a directory, an I/O fault) must not pass for the digest
      // of a shorter file.
      if (std::ferror(file.get())) return "Error: Update failed";
      break;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return "Error: Finalize failed";
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

int32_t parse_pdf_file(const std::string& path, std::vector<std::string>& pages) {
  try {
    return with_document(path, PageMessages::kReport, [&](const pdf::PdfDocument& document) {
      int page_count = document.page_count();
      for (int i = 0; i < page_count; ++i) {
        if (auto text = read_page_text(document, i, PageMessages::kReport)) pages.push_back(std::move(*text));
      }
    });
  } catch (const std::exception& e) {
    print_error_line(std::string("An error occurred: ") + e.what());
    return -2;
  }
}

int32_t parse_pdf_pages_only(const std::string& path, std::vector<std::string>& pages,
                             std::string& title, PageOcr* ocr) {
  pages.clear();
  title.clear();
  try {
    return with_document(path, PageMessages::kQuiet, [&](const pdf::PdfDocument& document) {
      const int page_count = document.page_count();
      std::vector<std::optional<std::string>> texts;
      texts.reserve(static_cast<size_t>(std::max(page_count, 0)));
      for (int i = 0; i < page_count; ++i) texts.push_back(read_page_text(document, i, PageMessages::kQuiet));
      if (ocr != nullptr) recognise_scanned_pages(document, path, texts, *ocr);
      // The first page's text serves the title and the page loop alike.
      title = extract_title(document, path, texts.empty() ? std::string() : texts.front().value_or("")).title;
      if (page_count < 1) return;
      std::string combined;
      std::vector<size_t> page_starts;
      page_starts.reserve(static_cast<size_t>(page_count));
      std::optional<int> reference_page;
      for (int i = 0; i < page_count; ++i) {
        page_starts.push_back(combined.size());
        const std::optional<std::string>& text = texts[static_cast<size_t>(i)];
        if (!text) continue;
        combined += *text;
        combined += '\n';
        if (!reference_page && is_reference_page(*text)) reference_page = i;
      }
      cut_reference_list(combined, page_starts, reference_page, pages);
    });
  } catch (...) {
    pages.clear();
    return -2;
  }
}

std::string get_first_page_content_by_key(const std::string& key, bool first_page_only) {
  if (!is_safe_item_key(key)) return "";
  // The data directory setting may name the storage folder itself ("/init"
  // accepts either); the item folder is found the same way as by the scans.
  std::string folder = zotero_storage_folder(get_zotero_data_dir()) + "/" + key;
  std::vector<std::string> names;
  get_files_of_dir_in_mac_mcp(folder, names);
  if (names.empty()) return "";
  std::string path = folder + "/" + names.front();
  std::string result;
  try {
    with_document(path, PageMessages::kReport, [&](const pdf::PdfDocument& document) {
      int page_count = document.page_count();
      for (int i = 0; i < page_count; ++i) {
        std::optional<std::string> text = read_page_text(document, i, PageMessages::kReport);
        if (!text) continue;
        result += *text;
        if (first_page_only) break;
      }
    });
    return result;
  } catch (const std::exception& e) {
    print_error_line(std::string("An error occurred: ") + e.what());
    return "";
  }
}

void get_files_of_dir_in_mac_mcp(const std::string& directory, std::vector<std::string>& names) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = ::readdir(dir)) {
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {
      // Some file systems do not fill in the entry type.
      struct stat info {};
      std::string full = directory + "/" + entry->d_name;
      regular = ::lstat(full.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    }
    if (!regular) continue;
    std::string name = entry->d_name;
    size_t at = name.find(".pdf");
    if (at != std::string::npos && at + 4 == name.size()) names.push_back(name);
  }
  ::closedir(dir);
}

#include "ingest/pdf_text.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "ingest/pdf_document.h"
#include "ingest/scanned_pages.h"
#include "ingest/source_identity.h"
#include "ingest/reference_cut.h"
#include "ingest/title_detection.h"
#include "base/file_reading.h"
#include "base/logging.h"
#include "base/settings.h"
#include "base/utf16.h"
#include "ingest/ingest_state.h"

namespace {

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
  std::lock_guard<std::mutex> lock(ingest_state().pdf_library.g_pdfium_mutex);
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

void ensurePdfiumInitialized() { pdf::initialize_library(); }

int32_t init_lumenfold_mcp_server(const std::string& zotero_data_dir) {
  if (zotero_data_dir.empty()) return -1;
  ensurePdfiumInitialized();
  return 0;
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

/*
 * Chooses and reads the text of one Zotero item. storage_item_sources maps a scan entry to a PDF
 * path and a cache path. read_storage_item_text parses the PDF first and falls back through
 * pdf_text_or_cache to the cache file, which split_cache_pages cuts at form feeds into numbered
 * pages. Blankness is judged by ASCII white space only.
 */
#include "ingest/storage_item_text.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "ingest/folder_scan.h"
#include "ingest/pdf_text.h"
#include "ingest/zotero_library.h"
#include "base/ascii_text.h"
#include "base/file_reading.h"

namespace fs = std::filesystem;

namespace {

bool is_blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

// The first PDF (by name) directly inside `folder`; "" when there is none.
std::string first_pdf_in(const fs::path& folder) {
  std::vector<std::string> pdfs;
  std::error_code ec;
  // A directory error ends the listing; the PDFs found up to that point are still used.
  for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code status_ec;
    if (!fs::is_regular_file(it->status(status_ec))) continue;
    const std::string name = it->path().filename().string();
    if (name.size() > 4 && name[0] != '.' && is_pdf_path(name)) pdfs.push_back(it->path().string());
  }
  if (pdfs.empty()) return "";
  // Smallest full path by byte order; all share the folder, so this is name order with capitals
  // before lower case.
  return *std::min_element(pdfs.begin(), pdfs.end());
}

}  // namespace

bool is_pdf_path(const std::string& path) {
  if (path.size() <= 4) return false;
  return ascii_lower(path.substr(path.size() - 4)) == ".pdf";
}

StorageItemSources storage_item_sources(const std::string& entry_path) {
  StorageItemSources sources;
  if (is_pdf_path(entry_path)) {
    sources.pdf = entry_path;
    return sources;
  }
  sources.cache = entry_path;
  const fs::path folder = fs::path(entry_path).parent_path();
  // Only a folder named by a Zotero key directly under "storage" adds a PDF; a cache anywhere else
  // stands alone.
  if (is_zotero_key(folder.filename().string()) && folder.parent_path().filename() == "storage") {
    sources.pdf = first_pdf_in(folder);
  }
  return sources;
}

std::vector<NumberedPage> split_cache_pages(const std::string& text) {
  std::vector<NumberedPage> pages;
  if (text.find('\f') == std::string::npos) {
    if (!text.empty()) pages.push_back({1, text});
    return pages;
  }
  int32_t number = 1;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\f', start);
    // Example: "a\f\fb" gives page 1 "a" and page 3 "b"; the blank piece between the feeds is
    // dropped but still advances the number.
    std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!is_blank(piece)) pages.push_back({number, std::move(piece)});
    if (end == std::string::npos) break;
    start = end + 1;
    ++number;
  }
  return pages;
}

StorageItemText cache_item_text(const std::string& cache_path) {
  StorageItemText item;
  if (cache_path.empty()) return item;
  const std::optional<std::string> text = read_file_text(cache_path);
  if (!text) return item;
  item.pages = split_cache_pages(*text);
  // The title comes from the first kept page, which is a later page when the leading pages are
  // blank.
  if (!item.pages.empty()) item.title = storage_cache_title(item.pages.front().text);
  return item;
}

StorageItemText pdf_item_text(std::string title, std::vector<std::string> slots) {
  StorageItemText item;
  item.title = std::move(title);
  item.pages.reserve(slots.size());
  // Every slot becomes a page, blank ones included, so numbers follow slot positions.
  for (size_t i = 0; i < slots.size(); ++i) {
    item.pages.push_back({static_cast<int32_t>(i + 1), std::move(slots[i])});
  }
  return item;
}

bool has_text(const StorageItemText& text) {
  return std::any_of(text.pages.begin(), text.pages.end(),
                     [](const NumberedPage& page) { return !is_blank(page.text); });
}

StorageItemText read_storage_item_text(const StorageItemSources& sources) {
  if (!sources.pdf.empty()) {
    std::vector<std::string> slots;
    std::string title;
    // The parse's result is judged only by has_text, so slots with no text fall back to the cache.
    parse_pdf_pages_only(sources.pdf, slots, title);
    return pdf_text_or_cache(pdf_item_text(std::move(title), std::move(slots)), sources.cache);
  }
  return cache_item_text(sources.cache);
}

StorageItemText pdf_text_or_cache(StorageItemText from_pdf, const std::string& cache_path) {
  if (cache_path.empty() || has_text(from_pdf)) return from_pdf;
  return cache_item_text(cache_path);
}

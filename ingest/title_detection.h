// Heuristics for scholarly papers: the title of a PDF (metadata, first
// bookmark, first-page layout, file name), the heading that opens the
// reference list, appendix-like headings after it, and the cut that drops the
// reference list from a paper's pages while keeping its appendices.
//
// All tests work on UTF-8 bytes, compare case-sensitively and treat only
// ASCII letters and digits as letters and digits.
//
// Thread safety: every function is pure apart from the regular expressions,
// which are built once on first use (thread-safe static initialisation) and
// then only read. `extract_title` reads a document, which its caller must
// not use from another thread at the same time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace pdf {
class PdfDocument;
}

struct TitleResult {
  std::string title;
  // "metadata", "bookmark", "first_page", "filename" or "none".
  std::string source;
};

// Tries, in order, the "Title" metadata, the first top-level bookmark, the
// layout of the first page and the file name of `path`; the first success
// wins. Nothing found gives {"(unknown)", "none"}. A metadata or bookmark
// title that is not well-formed UTF-16 raises std::range_error.
TitleResult extract_title(const pdf::PdfDocument& document, const std::string& path);

// The single steps of extract_title, on text already read from the document.
// Each returns the accepted title or nullopt.
std::optional<std::string> title_from_metadata(const std::string& metadata_title);
std::optional<std::string> title_from_bookmark(const std::string& bookmark_title);
std::optional<std::string> title_from_first_page(const std::string& first_page_text);
std::optional<std::string> title_from_file_name(const std::string& path);

// Copy without leading and trailing tab, line feed, carriage return, space.
std::string trim(const std::string& text);

bool is_section_name(const std::string& text);
bool looks_like_venue_header(const std::string& line);
bool looks_like_author_line(const std::string& line);
bool looks_like_date_line(const std::string& line);
bool looks_like_license_line(const std::string& line);

// A reference-list heading such as "References", "7 REFERENCES" or a line
// ending in ". Bibliography".
bool is_ref_header(const std::string& line);
// A heading of a part that follows the references (appendix, acknowledgment,
// supplementary material, "A PROOFS", "7 Discussion", ...).
bool is_appendix_header(const std::string& line);

// True when one page's text holds the start of the reference list.
bool is_reference_page(const std::string& page_text);

// Cuts the reference list out of a paper. `combined` is the concatenation of
// the page texts (each non-empty page followed by "\n"), `page_starts[i]` the
// offset where page i begins, `reference_page` the first page that passed
// is_reference_page. Appends the retained part of each page slot to `out` in
// page order; pages that retain nothing get no entry.
void cut_reference_list(const std::string& combined, const std::vector<size_t>& page_starts,
                        std::optional<int> reference_page, std::vector<std::string>& out);

// The title of a scholarly PDF: metadata, first bookmark, first-page layout
// or file name, and the line tests that choose among them. The reference-list
// cut is in reference_cut.h.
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
struct TextWord;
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
// The same with the first page's text already read by the caller ("" when
// the page has none), so that a paper's first page is laid out once for its
// text.
TitleResult extract_title(const pdf::PdfDocument& document, const std::string& path,
                          const std::string& first_page_text);

// The single steps of extract_title, on text already read from the document.
// Each returns the accepted title or nullopt.
std::optional<std::string> title_from_metadata(const std::string& metadata_title);
std::optional<std::string> title_from_bookmark(const std::string& bookmark_title);
std::optional<std::string> title_from_first_page(const std::string& first_page_text);
std::optional<std::string> title_from_file_name(const std::string& path);

// A line of a page as laid out: its words left to right with their font
// sizes, its vertical extent in points from the top of the page, and the
// size most of its characters are set in.
struct LayoutWord {
  std::string text;
  double font_size = 0;
  bool joined = false;  // follows the previous word without a blank (a logo, small capitals)
};
struct LayoutLine {
  std::vector<LayoutWord> words;
  double top = 0, bottom = 0;
  double font_size = 0;
  bool bold = false;
  std::string text() const;  // the words joined by one blank
};

// Groups a page's words into lines (words whose vertical centres are close),
// top to bottom. Words that are not well-formed UTF-16 are left out.
std::vector<LayoutLine> layout_lines(const std::vector<pdf::TextWord>& words);

// The title as the first page shows it: the first line near the top that is
// set in the page's largest type (clearly larger than the body text), joined
// with the lines below it in the same type; footnote marks set in small type
// are left out. When no line is larger than the body by `min_ratio`, a title
// set in bold at body size is looked for (only at the default ratio, which
// needs the fonts' weights). Nullopt when no line stands out.
// With sizes taken from box heights, which vary a little between fonts, a
// larger ratio keeps the answer safe and leaves the rest to a pass with fonts.
std::optional<std::string> title_from_layout(const std::vector<LayoutLine>& lines, double page_height,
                                             double min_ratio = 1.08);

// Line tests of the title choice: a section name, and the lines around a
// title that are not part of it.
bool is_section_name(const std::string& text);
bool looks_like_venue_header(const std::string& line);
bool looks_like_author_line(const std::string& line);
bool looks_like_date_line(const std::string& line);
bool looks_like_license_line(const std::string& line);

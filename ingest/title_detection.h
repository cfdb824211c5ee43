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

// Copy without leading and trailing tab, line feed, carriage return, space.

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

// True when one page's text may hold the start of the reference list: it
// has a line that reads like a reference heading. The heading still has to
// be confirmed by the entries after it (see cut_reference_list).
bool is_reference_page(const std::string& page_text);

// A line that reads like part of a bibliography entry: a label ("[12]",
// "3.", "(4)") at its start, an author with initials ("Smith, J."), a year,
// "et al.", volume and page numbers, a DOI or an address.
bool looks_like_reference_entry(const std::string& line);

// The position of the first reference heading in `text` at or after `from`
// that the lines after it confirm as a reference list (most of the next
// lines read like entries); nullopt when there is none.
std::optional<size_t> find_reference_heading(const std::string& text, size_t from);

// Cuts the reference list out of a paper. `combined` is the concatenation of
// the page texts (each non-empty page followed by "\n"), `page_starts[i]` the
// offset where page i begins, `reference_page` the first page that passed
// is_reference_page. The cut starts at the first confirmed reference heading
// from that page on and ends at the first appendix-like heading after it, or
// earlier at the first whole page that reads as ordinary prose rather than
// entries: body text is never cut on a guess. Appends the retained part of
// each page slot to `out` in page order; pages that retain nothing get no
// entry.
void cut_reference_list(const std::string& combined, const std::vector<size_t>& page_starts,
                        std::optional<int> reference_page, std::vector<std::string>& out);

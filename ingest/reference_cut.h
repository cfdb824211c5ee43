// The reference list of a scholarly paper: the heading that opens it,
// appendix-like headings after it, and the cut that drops the list from a
// paper's pages while keeping its appendices. The paper's title is chosen in
// title_detection.h.
//
// All tests work on UTF-8 bytes, compare case-sensitively and treat only
// ASCII letters and digits as letters and digits.
//
// Thread safety: every function is pure apart from the regular expressions,
// which are built once on first use (thread-safe static initialisation) and
// then only read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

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

// Test PDFs written at test time with cairo's PDF surface from text the test
// supplies: pages of text lines (optionally in two columns, with per-line
// font sizes), a "Title" metadata entry, top-level outline entries; plus a
// text-less (scan-like) PDF, a damaged file and a password-protected copy
// (encrypted with the qpdf tool).
//
// Not thread-safe per file; each helper writes one file and returns.
#pragma once

#include <string>
#include <vector>

namespace pdf_fixtures {

struct Line {
  std::string text;
  double font_size = 10;
  int column = 0;  // 0 left (or full width), 1 right; right lines start at the page's top again
  // Horizontal placement on the page, as on real title pages: centred, or at
  // `x` points from the left edge (negative: the column's left margin).
  bool centered = false;
  double x = -1;
  // Written on the baseline of the column's previous line (side-by-side
  // author blocks) instead of below it.
  bool same_row = false;
  bool bold = false;  // set in the bold face of the font
  Line() = default;
  Line(std::string t) : text(std::move(t)) {}  // NOLINT: plain strings make body lines
  Line(const char* t) : text(t) {}              // NOLINT
  Line(std::string t, double size, int col = 0) : text(std::move(t)), font_size(size), column(col) {}
};

// A centred line of `size` points.
Line centered(std::string text, double size);
// A centred line of `size` points in the bold face.
Line centered_bold(std::string text, double size);
// A line at `x` points from the left edge; `same_row` keeps the previous baseline.
Line placed(std::string text, double size, double x, bool same_row);

using Page = std::vector<Line>;

struct Document {
  std::string metadata_title;         // empty: no Title entry
  std::vector<std::string> outline;   // top-level outline titles, each linking to page 1
  std::vector<Page> pages;
};

// Writes `document` as a PDF at `path` (US Letter pages, DejaVu fonts),
// creating missing parent folders. The same document always gives the same
// bytes (the creation date is fixed).
void write_pdf(const std::string& path, const Document& document);

// A PDF of `page_count` pages that carry only drawn shapes, no text.
void write_textless_pdf(const std::string& path, int page_count);

// A one-page PDF that holds only an image of `lines` (black on white, 14
// points, 200 dpi), as a scanner makes it: no text layer.
void write_scanned_pdf(const std::string& path, const std::vector<std::string>& lines);

// A file that starts like a PDF but is cut off after its first bytes.
void write_damaged_pdf(const std::string& path);

// Writes `document` encrypted (AES-256) with a user password; the file
// cannot be opened without it. Fails the calling test when qpdf fails.
void write_encrypted_pdf(const std::string& path, const Document& document);

// Lines of body text: "<prefix> sentence <i> ..." repeated `count` times.
std::vector<Line> body_lines(const std::string& prefix, int count);

// A paper of `page_count` pages: a title (two lines) and authors on page 1,
// body text on every page, "References" heading as the first line of
// `references_page` (0-based; -1 for none) followed by reference entries,
// and an "A PROOFS" appendix heading opening `appendix_page` (-1 for none).
Document make_paper(const std::vector<std::string>& title_lines, int page_count, int references_page,
                    int appendix_page);

}  // namespace pdf_fixtures

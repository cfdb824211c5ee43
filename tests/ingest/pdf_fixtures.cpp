/*
 * Writes test PDFs with cairo's PDF surface: text pages laid out from a Document, pages of filled
 * shapes only, a single page holding only an image, a truncated file, and a qpdf-encrypted copy.
 * The file also holds small Line builders and a generator for paper-like documents. write_pdf
 * walks pages and lines in order and keeps one running baseline for each column.
 * write_encrypted_pdf first writes a plain copy through write_pdf, then encrypts it with qpdf and
 * removes the copy. The cairo writers create missing parent folders before opening the surface.
 */
#include "tests/ingest/pdf_fixtures.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace pdf_fixtures {

namespace {

// US Letter in points (8.5 by 11 inches at 72 points per inch).
constexpr double kPageWidth = 612;
constexpr double kPageHeight = 792;
constexpr double kMargin = 60;

// cairo does not create folders; the fixtures may be written deep inside a
// fake Zotero storage tree.
void make_parent(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
}

}  // namespace

void write_pdf(const std::string& path, const Document& document) {
  make_parent(path);
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), kPageWidth, kPageHeight);
  // A fixed date instead of the clock: the same document gives the same
  // bytes, so copies share one SHA-256 even when written seconds apart.
  cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATE_DATE, "2020-01-01T00:00:00Z");
  if (!document.metadata_title.empty()) {
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, document.metadata_title.c_str());
  }
  // Each entry is added at the outline root and points to page 1.
  for (const std::string& entry : document.outline) {
    cairo_pdf_surface_add_outline(surface, CAIRO_PDF_OUTLINE_ROOT, entry.c_str(), "page=1",
                                  static_cast<cairo_pdf_outline_flags_t>(0));
  }
  cairo_t* cr = cairo_create(surface);
  cairo_select_font_face(cr, "DejaVu Serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  for (const Page& page : document.pages) {
    // Baselines start at the top margin for each column, so right-column lines begin at the top of
    // the page again.
    double y[2] = {kMargin, kMargin};
    for (const Line& line : page) {
      // Any column value other than 1 is laid out as the left column.
      int column = line.column == 1 ? 1 : 0;
      // The right column starts half the text width past the margin, plus 10: 60 + (612 − 120) / 2
      // + 10 = 316 points.
      double x = kMargin + (column == 1 ? (kPageWidth - 2 * kMargin) / 2 + 10 : 0);
      // Each line moves its column down by 1.4 times its size; a 10-point line moves 14 points.
      // Lines with empty text still move the baseline, which makes a blank gap, while `same_row`
      // lines stay on the previous baseline.
      if (!line.same_row) y[column] += line.font_size * 1.4;
      if (!line.text.empty()) {
        cairo_select_font_face(cr, "DejaVu Serif", CAIRO_FONT_SLANT_NORMAL,
                               line.bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr, line.font_size);
        if (line.centered) {
          cairo_text_extents_t extents;
          cairo_text_extents(cr, line.text.c_str(), &extents);
          x = (kPageWidth - extents.x_advance) / 2;
        } else if (line.x >= 0) {
          x = line.x;
        }
        cairo_move_to(cr, x, y[column]);
        cairo_show_text(cr, line.text.c_str());
      }
    }
    // A page is emitted even when it has no lines, which is how a blank first page is made.
    cairo_show_page(cr);
  }
  // The context is destroyed before the surface is finished, and finishing writes the PDF to disk
  // before the surface is freed.
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
}

// Unlike write_pdf, this sets no fixed creation date.
void write_textless_pdf(const std::string& path, int page_count) {
  make_parent(path);
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), kPageWidth, kPageHeight);
  cairo_t* cr = cairo_create(surface);
  for (int i = 0; i < page_count; ++i) {
    cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
    for (int row = 0; row < 30; ++row) {
      // There are 30 grey bars, 8 points tall and 20 points apart, with widths from 300 to 449.
      // For example, row 5 is 300 + 185 % 150 = 335 points wide.
      cairo_rectangle(cr, kMargin, kMargin + row * 20, 300 + (row * 37) % 150, 8);
    }
    // A single fill draws all 30 rectangles of the page.
    cairo_fill(cr);
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
}

void write_scanned_pdf(const std::string& path, const std::vector<std::string>& lines) {
  make_parent(path);
  // The page as a scanner gives it: an image of 200 dpi, no text layer.
  constexpr double kDpi = 200;
  // 200 / 72 pixels per point gives an image of 1700 by 2200 pixels.
  const double scale = kDpi / 72;
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(kPageWidth * scale),
                                                      static_cast<int>(kPageHeight * scale));
  cairo_t* painter = cairo_create(image);
  cairo_set_source_rgb(painter, 1, 1, 1);
  // The white paint covers the whole image because it comes before the scale is applied.
  cairo_paint(painter);
  // After scaling, text is placed in points, the same units as write_pdf uses.
  cairo_scale(painter, scale, scale);
  cairo_set_source_rgb(painter, 0, 0, 0);
  cairo_select_font_face(painter, "DejaVu Serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(painter, 14);
  double y = kMargin;
  for (const std::string& line : lines) {
    // Baselines are 21 points apart; the first one is at 81.
    y += 14 * 1.5;
    cairo_move_to(painter, kMargin, y);
    cairo_show_text(painter, line.c_str());
  }
  cairo_destroy(painter);
  // The image is flushed so its pixels are complete before it is used as a source.
  cairo_surface_flush(image);

  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), kPageWidth, kPageHeight);
  cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATE_DATE, "2020-01-01T00:00:00Z");
  cairo_t* cr = cairo_create(surface);
  // Scales the 1700-pixel image back down to fill the 612-point page.
  cairo_scale(cr, 1 / scale, 1 / scale);
  cairo_set_source_surface(cr, image, 0, 0);
  cairo_paint(cr);
  cairo_show_page(cr);
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
  // The image is freed last, after the PDF that paints it has been finished.
  cairo_surface_destroy(image);
}

void write_damaged_pdf(const std::string& path) {
  // A PDF header and the start of a first object, with no end to the object and no cross-reference
  // table.
  write_file(path, "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R");
}

void write_encrypted_pdf(const std::string& path, const Document& document) {
  std::string plain = path + ".plain.pdf";
  write_pdf(plain, document);
  // Encrypts with 256-bit keys from the plain copy to `path`; both paths are single-quoted for the
  // shell.
  std::string command = "qpdf --encrypt secret-user secret-owner 256 -- '" + plain + "' '" + path + "'";
  int status = std::system(command.c_str());
  // The plain copy is removed before the status check, so it is deleted even when qpdf fails.
  std::remove(plain.c_str());
  ASSERT_EQ(status, 0) << command;
}

Line centered(std::string text, double size) {
  Line line(std::move(text), size);
  line.centered = true;
  return line;
}

Line centered_bold(std::string text, double size) {
  Line line = centered(std::move(text), size);
  line.bold = true;
  return line;
}

Line placed(std::string text, double size, double x, bool same_row) {
  Line line(std::move(text), size);
  line.x = x;
  line.same_row = same_row;
  return line;
}

std::vector<Line> body_lines(const std::string& prefix, int count) {
  std::vector<Line> lines;
  for (int i = 0; i < count; ++i) {
    // For prefix "Body page 2" and i = 0: "Body page 2 sentence 0 explains the method in plain
    // words."
    lines.emplace_back(prefix + " sentence " + std::to_string(i) + " explains the method in plain words.");
  }
  return lines;
}

Document make_paper(const std::vector<std::string>& title_lines, int page_count, int references_page,
                    int appendix_page) {
  Document document;
  for (int p = 0; p < page_count; ++p) {
    Page page;
    // Page 0 gets the title lines at 16 points and the front matter, then falls through to the
    // branches below like any other page.
    if (p == 0) {
      for (const std::string& t : title_lines) page.emplace_back(t, 16);
      page.emplace_back("");
      page.emplace_back("Alice Author, Bob Writer");
      page.emplace_back("");
      page.emplace_back("Abstract");
    }
    // When references_page equals appendix_page, the page gets the references.
    if (p == references_page) {
      page.emplace_back("References", 12);
      for (int r = 0; r < 6; ++r) {
        page.emplace_back("[" + std::to_string(r + 1) + "] A. Author. A cited work number " + std::to_string(r) + ". 2019.");
      }
    } else if (p == appendix_page) {
      page.emplace_back("A PROOFS", 12);
      for (const Line& l : body_lines("Appendix page " + std::to_string(p + 1), 5)) page.push_back(l);
    } else if (references_page >= 0 && p > references_page && (appendix_page < 0 || p < appendix_page)) {
      for (int r = 0; r < 6; ++r) {
        page.emplace_back("[" + std::to_string(10 * p + r) + "] C. Writer. Another cited work. 2018.");
      }
    } else {
      for (const Line& l : body_lines("Body page " + std::to_string(p + 1), 5)) page.push_back(l);
    }
    document.pages.push_back(std::move(page));
  }
  return document;
}

}  // namespace pdf_fixtures

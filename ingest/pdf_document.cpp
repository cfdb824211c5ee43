/*
 * Wraps the poppler C++ interface for PDF ingestion. PdfDocument::load checks the input and
 * refuses locked files, and load_page creates pages that hold a shared pointer to the poppler
 * document, so a page stays valid after its PdfDocument is gone. A page gives its text in reading
 * order, repaired and reduced to single-newline lines, along with its word boxes and optional font
 * details, and a greyscale image for text recognition. Poppler's diagnostic output is silenced
 * once per process before the first load.
 */
#include "ingest/pdf_document.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#include <poppler-toc.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "ingest/text_layer_repair.h"
#include "ingest/ingest_state.h"

namespace pdf {

namespace {

// Receives poppler's diagnostic messages and does nothing with them.
void discard_diagnostic(const std::string&, void*) {}

std::u16string to_u16(const poppler::ustring& text) {
  // poppler::ustring holds UTF-16 code units, which are copied one by one.
  return std::u16string(text.begin(), text.end());
}

// The layout engine separates text blocks with empty lines and ends a page
// with a line break and a form feed. Page text is handed out as its lines only, one "\n"
// between them, so that line positions (the title heuristics count lines
// from the top of the page) do not depend on how the page was cut into
// blocks.
// The lines are compacted in place: the result is never longer.
std::u16string page_lines(std::u16string text) {
  size_t kept = 0;
  for (const char16_t unit : text) {
    if (unit == u'\f') continue;
    // A newline is dropped at the start and directly after a kept newline. Writing at kept never
    // overtakes the unit being read, so compacting in place is possible. Example: "A\n\nB\n\f"
    // becomes "A\nB\n" here and "A\nB" after the trim below.
    if (unit == u'\n' && (kept == 0 || text[kept - 1] == u'\n')) continue;
    text[kept++] = unit;
  }
  while (kept > 0 && text[kept - 1] == u'\n') --kept;
  text.resize(kept);
  return text;
}

poppler::ustring reading_order_text(const poppler::page& page) {
  // Reading order rather than content-stream order: two-column papers come
  // out column by column, which the title and reference heuristics need.
  return page.text(poppler::rectf(), poppler::page::non_raw_non_physical_layout);
}

}  // namespace

void PdfLibrary::initialize() {
  // call_once installs the handler exactly once, even when several threads load documents at the
  // same time.
  std::call_once(initialized_, [] { poppler::set_debug_error_function(discard_diagnostic, nullptr); });
}

void initialize_library() { ingest_state().pdf_library.initialize(); }

struct PdfPage::Impl {
  std::shared_ptr<poppler::document> document;  // outlives the page
  std::unique_ptr<poppler::page> page;
};

PdfPage::PdfPage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PdfPage::~PdfPage() = default;

std::u16string PdfPage::text_utf16() const {
  // Repair runs on the raw reading-order text, and line compaction runs last on the repaired text.
  return page_lines(repair_text_layer(to_u16(reading_order_text(*impl_->page))));
}

std::string PdfPage::text_utf8() const {
  std::u16string units = text_utf16();
  // The units are copied back into a ustring to use poppler's own UTF-8 conversion.
  poppler::ustring text(units.size(), 0);
  std::copy(units.begin(), units.end(), text.begin());
  poppler::byte_array bytes = text.to_utf8();
  return std::string(bytes.begin(), bytes.end());
}

std::vector<TextWord> PdfPage::words(bool with_fonts) const {
  std::vector<TextWord> out;
  std::vector<poppler::text_box> boxes =
      impl_->page->text_list(with_fonts ? poppler::page::text_list_include_font : 0);
  out.reserve(boxes.size());
  for (const poppler::text_box& box : boxes) {
    TextWord word;
    word.text = repair_text_layer(to_u16(box.text()));
    poppler::rectf r = box.bbox();
    word.left = r.left();
    word.top = r.top();
    word.right = r.right();
    word.bottom = r.bottom();
    word.space_after = box.has_space_after();
    // By default the box height stands in for the font size; the real size replaces it when font
    // information is present.
    word.font_size = word.bottom - word.top;
    if (with_fonts && box.has_font_info()) {
      word.font_size = box.get_font_size();
      std::string font = box.get_font_name(0);
      // Bold is guessed from substrings of the first font name only.
      word.bold = font.find("Bold") != std::string::npos || font.find("bold") != std::string::npos ||
                  font.find("Black") != std::string::npos || font.find("Heavy") != std::string::npos ||
                  font.find("CMBX") != std::string::npos;
    }
    out.push_back(std::move(word));
  }
  return out;
}

double PdfPage::height() const { return impl_->page->page_rect().height(); }

std::optional<GreyImage> PdfPage::render_grey(double dpi) const {
  // Without rendering support in the library, no image is produced.
  if (!poppler::page_renderer::can_render()) return std::nullopt;
  poppler::page_renderer renderer;
  renderer.set_image_format(poppler::image::format_gray8);
  renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  poppler::image image = renderer.render_page(impl_->page.get(), dpi, dpi);
  if (!image.is_valid() || image.format() != poppler::image::format_gray8 || image.width() <= 0 ||
      image.height() <= 0 || image.bytes_per_row() < image.width()) {
    return std::nullopt;
  }
  GreyImage grey;
  grey.width = image.width();
  grey.height = image.height();
  grey.stride = image.bytes_per_row();
  const char* data = image.const_data();
  // Row padding is kept: stride times height bytes are copied, which is the size recognise checks
  // for.
  grey.pixels.assign(data, data + static_cast<size_t>(grey.stride) * static_cast<size_t>(grey.height));
  return grey;
}

struct PdfDocument::Impl {
  std::shared_ptr<poppler::document> document;
};

PdfDocument::PdfDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PdfDocument::~PdfDocument() = default;

std::unique_ptr<PdfDocument> PdfDocument::load(const char* data, size_t size, LoadError* error) {
  initialize_library();
  *error = kLoadOk;
  // load_from_raw_data takes an int length, so larger inputs are refused as a file error.
  if (size > static_cast<size_t>(INT_MAX)) {
    *error = kLoadFileError;
    return nullptr;
  }
  // Null or empty data is a format error; no parse is attempted.
  if (data == nullptr || size == 0) {
    *error = kLoadFormatError;
    return nullptr;
  }
  std::shared_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(data, static_cast<int>(size)));
  if (!document) {
    *error = kLoadFormatError;
    return nullptr;
  }
  // A locked document answers nothing but is_locked() safely.
  if (document->is_locked()) {
    *error = kLoadPasswordError;
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->document = std::move(document);
  return std::unique_ptr<PdfDocument>(new PdfDocument(std::move(impl)));
}

int PdfDocument::page_count() const { return impl_->document->pages(); }

std::unique_ptr<PdfPage> PdfDocument::load_page(int index) const {
  // An index out of range gives null instead of reaching create_page.
  if (index < 0 || index >= impl_->document->pages()) return nullptr;
  std::unique_ptr<poppler::page> page(impl_->document->create_page(index));
  if (!page) return nullptr;
  auto impl = std::make_unique<PdfPage::Impl>();
  // Sharing the document keeps it alive for as long as this page exists.
  impl->document = impl_->document;
  impl->page = std::move(page);
  return std::unique_ptr<PdfPage>(new PdfPage(std::move(impl)));
}

std::u16string PdfDocument::metadata_utf16(const std::string& key) const {
  return to_u16(impl_->document->info_key(key));
}

std::optional<std::u16string> PdfDocument::first_bookmark_title() const {
  std::unique_ptr<poppler::toc> outline(impl_->document->create_toc());
  // A file with no outline, or an outline with no root, has no first bookmark.
  if (!outline || outline->root() == nullptr) return std::nullopt;
  std::vector<poppler::toc_item*> top = outline->root()->children();
  if (top.empty() || top.front() == nullptr) return std::nullopt;
  // Only the first top-level entry is used; its children are not looked at.
  return to_u16(top.front()->title());
}

}  // namespace pdf

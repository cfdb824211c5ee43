// A small PDF reading layer over poppler-cpp: load a document from a memory
// buffer, count and open pages, read a page's text (UTF-16 or UTF-8) and its
// words with their boxes and fonts (for the title heuristics), the "Title"
// metadata and the first top-level bookmark's title.
//
// Ownership and lifetime: a `PdfDocument` does not copy the buffer it was
// loaded from; the caller keeps the buffer alive until the document is gone.
// A `PdfPage` keeps its document's internals alive through a shared handle,
// but callers still release pages before their document, as the extraction
// code does. Everything is released by the destructors.
//
// Thread safety: none inside. Objects must not be shared between threads,
// and the extraction code serialises all in-process use behind one mutex.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pdf {

// Why a document could not be loaded. The numbers appear in log lines and
// are the ones PDF tools commonly report (2 file, 3 format, 4 password), so
// existing log readers keep working.
enum LoadError : int {
  kLoadOk = 0,
  kLoadFileError = 2,      // larger than a 32-bit length
  kLoadFormatError = 3,    // empty, not a PDF, or damaged beyond repair
  kLoadPasswordError = 4,  // a user password is required
};

// Once per process: routes the PDF library's own diagnostics away from the
// standard streams (they would corrupt nothing, but the parsers promise
// one-line messages of their own only). Safe to call from any thread.
void initialize_library();

// The PDF library's process-wide lock and its one initialisation, held by
// the ingest layer's state object (ingest_state.h).
class PdfLibrary {
 public:
  // Serialises every use of the PDF library in the server process, from
  // loading a document until it is released (pdf_text.h).
  std::mutex g_pdfium_mutex;

  // What initialize_library does, once; every caller returns only after it
  // has completed.
  void initialize();

 private:
  std::once_flag initialized_;
};

// One word of a page as laid out: its text, its box in points from the
// page's top-left corner, and the font it is set in.
struct TextWord {
  std::u16string text;
  double left = 0, top = 0, right = 0, bottom = 0;
  double font_size = 0;
  bool bold = false;  // the font's name says bold (Bold, Black, Heavy, CMBX)
  bool space_after = false;  // the layout engine saw a blank after the word
};

// A page rendered to 8-bit grey, one byte a pixel, rows `stride` bytes apart.
struct GreyImage {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<unsigned char> pixels;
};

class PdfPage {
 public:
  ~PdfPage();
  PdfPage(const PdfPage&) = delete;
  PdfPage& operator=(const PdfPage&) = delete;

  // The page's text in reading order as UTF-16 code units: its non-empty
  // lines joined by "\n", no line break at the end. Empty when the page
  // carries no text.
  std::u16string text_utf16() const;
  // The same text as UTF-8.
  std::string text_utf8() const;
  // The page's words with their boxes, in the layout engine's order; empty
  // when the page carries no text. Font sizes and weights cost about half as
  // much again as the words alone: without `with_fonts` a word's size is the
  // height of its box (proportional to the size within one font) and no word
  // is bold.
  std::vector<TextWord> words(bool with_fonts) const;
  // Height of the page's crop box in points.
  double height() const;
  // The page rendered at `dpi` dots per inch in grey (anti-aliased), for
  // recognising the text of scanned pages; nullopt when it cannot be
  // rendered. About 8 MiB for a letter page at 300 dpi.
  std::optional<GreyImage> render_grey(double dpi) const;

 private:
  friend class PdfDocument;
  struct Impl;
  explicit PdfPage(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class PdfDocument {
 public:
  // Loads a document from `data` (not copied; must outlive the document).
  // On failure returns null and stores the reason in `*error`.
  static std::unique_ptr<PdfDocument> load(const char* data, size_t size, LoadError* error);

  ~PdfDocument();
  PdfDocument(const PdfDocument&) = delete;
  PdfDocument& operator=(const PdfDocument&) = delete;

  int page_count() const;
  // 0-based index; null when the page cannot be opened.
  std::unique_ptr<PdfPage> load_page(int index) const;

  // A document information entry such as "Title", as UTF-16 code units
  // (terminator not included); empty when absent.
  std::u16string metadata_utf16(const std::string& key) const;
  // Title of the first top-level outline entry; nullopt when the document
  // has no outline.
  std::optional<std::u16string> first_bookmark_title() const;

 private:
  struct Impl;
  explicit PdfDocument(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pdf

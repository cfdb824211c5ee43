// Recognition of the pages of a PDF that carry no usable text layer
// (scanned papers): such pages are rendered in grey and recognised, and the
// recognised text takes the place of the empty text layer. Pages with text
// are never rendered, so a text PDF costs only the test below.
//
// Thread safety: a `PageOcr` and what it points to serve one parse at a time
// (the PDF worker is single-threaded); the functions hold no state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ingest/ocr_cache.h"
#include "ingest/page_recognizer.h"
#include "ingest/pdf_document.h"

// What a parse needs to recognise scanned pages. Not owned.
struct PageOcr {
  PageRecognizer* recognizer = nullptr;  // required
  const OcrCache* cache = nullptr;       // optional
  int dpi = 300;
  // `pages` pages of the current file are about to be recognised (pages
  // found in the cache are not counted); called once per file that has any.
  std::function<void(int pages)> on_pages_found;
  // One of those pages is finished, recognised or failed.
  std::function<void()> on_page_done;
};

// What one pass did, for logs and tests.
struct OcrPassCounts {
  int needed = 0;      // pages whose text layer is empty or nearly so
  int from_cache = 0;  // taken from the cache
  int recognised = 0;  // recognised now (and stored in the cache)
  int failed = 0;      // could not be rendered or recognised
};

// Whether a page's text layer is empty or nearly so: fewer than 32 letters
// and digits (a scanner's stamp or a page number is not a text layer).
bool page_needs_ocr(const std::string& text_layer);

// When at least a third of the pages need it (a scanned document, or one
// with a scanned part; not a text PDF with the odd figure or blank page),
// for every page i whose `page_texts[i]` is missing or needs OCR, puts the
// recognised text (repaired like a text layer) in its place when it holds
// more than the text layer did. `path` gives the file's identity for the
// cache. A page that fails keeps what it had; the other pages go on.
OcrPassCounts recognise_scanned_pages(const pdf::PdfDocument& document, const std::string& path,
                                      std::vector<std::optional<std::string>>& page_texts, PageOcr& ocr);

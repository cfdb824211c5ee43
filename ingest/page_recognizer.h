// Text recognition (OCR) of rendered pages with Tesseract, for scanned PDFs
// whose pages carry no text layer.
//
// The language data is loaded on the first page that needs it, so a
// process that never meets a scanned page pays nothing. One recognizer
// serves one thread: it is used by the single-threaded PDF worker and must
// not be shared between threads. Tesseract may start OpenMP threads of its
// own unless OMP_THREAD_LIMIT=1 is in the process's environment at start
// (the PDF stage starts its workers so).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ingest/pdf_document.h"

class PageRecognizer {
 public:
  // `languages`: Tesseract language names joined by "+" ("eng",
  // "eng+deu"), installed as <name>.traineddata in Tesseract's data folder.
  explicit PageRecognizer(std::string languages);
  ~PageRecognizer();
  PageRecognizer(const PageRecognizer&) = delete;
  PageRecognizer& operator=(const PageRecognizer&) = delete;

  // Loads the language data now unless done before. False, with the reason
  // in `error()`, when it cannot be loaded; later calls fail alike at once.
  bool load();
  const std::string& error() const { return error_; }
  const std::string& languages() const { return languages_; }

  // The text recognised on `image` (rendered at `dpi`), lines joined by
  // "\n"; nullopt when the language data is missing or recognition fails.
  std::optional<std::string> recognise(const pdf::GreyImage& image, int dpi);

 private:
  struct Engine;
  std::string languages_;
  std::string error_;
  bool tried_ = false;
  std::unique_ptr<Engine> engine_;
};

// Whether `languages` is a well-formed language setting: names of letters,
// digits and "_" joined by "+", at most 100 bytes.
bool is_valid_ocr_languages(const std::string& languages);

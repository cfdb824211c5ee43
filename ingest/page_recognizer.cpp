/*
 * Runs Tesseract text recognition on greyscale page images, with the engine hidden behind Engine.
 * load sets the engine up at most once, and tried_ keeps a failure so later calls return at once
 * without trying again. recognise checks the image buffer, hands it to Tesseract as one byte per
 * pixel with its row stride, and takes the UTF-8 text. is_valid_ocr_languages is the shared check
 * for language settings, also used by the cache and the settings.
 */
#include "ingest/page_recognizer.h"

#include <tesseract/baseapi.h>

#include <memory>

struct PageRecognizer::Engine {
  tesseract::TessBaseAPI api;
};

PageRecognizer::PageRecognizer(std::string languages) : languages_(std::move(languages)) {}

PageRecognizer::~PageRecognizer() {
  // End releases the engine's resources before the Engine is destroyed; nothing is done if loading
  // never succeeded.
  if (engine_) engine_->api.End();
}

bool PageRecognizer::load() {
  // Later calls return the first attempt's outcome; a failure is never retried.
  if (tried_) return engine_ != nullptr;
  tried_ = true;
  if (!is_valid_ocr_languages(languages_)) {
    error_ = "invalid OCR languages \"" + languages_ + "\"";
    return false;
  }
  auto engine = std::make_unique<Engine>();
  // The LSTM engine only: the data Debian ships for it is the one installed
  // for every language.
  if (engine->api.Init(nullptr, languages_.c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
    error_ = "OCR language data for \"" + languages_ + "\" is not installed";
    return false;
  }
  engine->api.SetPageSegMode(tesseract::PSM_AUTO);
  // Recognition runs in a worker without a terminal; debug files are noise.
  engine->api.SetVariable("debug_file", "/dev/null");
  engine_ = std::move(engine);
  return true;
}

std::optional<std::string> PageRecognizer::recognise(const pdf::GreyImage& image, int dpi) {
  if (!load()) return std::nullopt;
  if (image.width <= 0 || image.height <= 0 || image.stride < image.width ||
      image.pixels.size() < static_cast<size_t>(image.stride) * static_cast<size_t>(image.height)) {
    return std::nullopt;
  }
  tesseract::TessBaseAPI& api = engine_->api;
  api.SetImage(image.pixels.data(), image.width, image.height, 1, image.stride);
  api.SetSourceResolution(dpi);
  std::unique_ptr<char[]> text(api.GetUTF8Text());
  // Clear drops the image and its results so that nothing carries over to the next page.
  api.Clear();
  if (!text) return std::nullopt;
  return std::string(text.get());
}

bool is_valid_ocr_languages(const std::string& languages) {
  if (languages.empty() || languages.size() > 100) return false;
  bool name_started = false;
  for (char c : languages) {
    const bool name_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (name_char) {
      name_started = true;
    } else if (c == '+' && name_started) {
      name_started = false;
    } else {
      return false;
    }
  }
  // A name must end the text and precede every "+": "eng+deu" passes, while "+eng", "eng+" and
  // "eng++deu" fail.
  return name_started;
}

#include "ingest/scanned_pages.h"

#include <memory>
#include <string_view>

#include "base/file_digest.h"
#include "ingest/text_layer_repair.h"

namespace {

constexpr int kMinTextLayerChars = 32;
// At least one page in three lacks a text layer.
constexpr size_t kMinScannedShareDenominator = 3;

int count_word_chars(const std::string& text) {
  int count = 0;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Letters and digits; a non-ASCII character counts once (its lead byte).
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || u >= 0xC0) ++count;
  }
  return count;
}

// Recognised text as a text layer is handed out: its non-blank lines joined
// by "\n", no line break at the end (line positions feed the title rules).
std::string non_blank_lines(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t\f") != std::string_view::npos) {
      if (!out.empty()) out += '\n';
      out.append(line);
    }
    start = end + 1;
  }
  return out;
}

// The recognised text of page `index`, or nullopt when it fails.
std::optional<std::string> recognise_page(const pdf::PdfDocument& document, int index, PageOcr& ocr) {
  try {
    std::unique_ptr<pdf::PdfPage> page = document.load_page(index);
    if (!page) return std::nullopt;
    std::optional<pdf::GreyImage> image = page->render_grey(ocr.dpi);
    if (!image) return std::nullopt;
    std::optional<std::string> text = ocr.recognizer->recognise(*image, ocr.dpi);
    if (!text) return std::nullopt;
    return non_blank_lines(repair_text_layer_utf8(*text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Recognised text replaces a text layer only when it holds more words.
void take_if_richer(std::optional<std::string>& slot, const std::string& recognised) {
  if (!slot || count_word_chars(recognised) > count_word_chars(*slot)) slot = recognised;
}

}  // namespace

bool page_needs_ocr(const std::string& text_layer) {
  return count_word_chars(text_layer) < kMinTextLayerChars;
}

OcrPassCounts recognise_scanned_pages(const pdf::PdfDocument& document, const std::string& path,
                                      std::vector<std::optional<std::string>>& page_texts, PageOcr& ocr) {
  OcrPassCounts counts;
  if (ocr.recognizer == nullptr) return counts;
  std::vector<int> needed;
  for (size_t i = 0; i < page_texts.size(); ++i) {
    if (!page_texts[i] || page_needs_ocr(*page_texts[i])) needed.push_back(static_cast<int>(i));
  }
  counts.needed = static_cast<int>(needed.size());
  // A document with a text layer has the odd page without one (a full-page
  // figure, a blank page): recognising those would cost seconds a page for
  // little text. Only a document that is scanned in good part is recognised.
  if (needed.empty() || needed.size() * kMinScannedShareDenominator < page_texts.size()) return counts;

  // The file's identity is read only for files with such pages.
  std::string identity;
  const std::string languages = ocr.recognizer->languages();
  if (ocr.cache != nullptr) {
    identity = getFileSHA256(path);
    if (identity.starts_with("Error")) identity.clear();
  }
  std::vector<int> to_recognise;
  for (int index : needed) {
    std::optional<std::string> cached;
    if (!identity.empty()) cached = ocr.cache->find(identity, index + 1, languages);
    if (cached) {
      ++counts.from_cache;
      take_if_richer(page_texts[static_cast<size_t>(index)], *cached);
    } else {
      to_recognise.push_back(index);
    }
  }
  if (to_recognise.empty() || !ocr.recognizer->load()) {
    counts.failed = static_cast<int>(to_recognise.size());
    return counts;
  }
  if (ocr.on_pages_found) ocr.on_pages_found(static_cast<int>(to_recognise.size()));
  for (int index : to_recognise) {
    std::optional<std::string> text = recognise_page(document, index, ocr);
    if (text) {
      ++counts.recognised;
      if (!identity.empty()) ocr.cache->store(identity, index + 1, languages, *text);
      take_if_richer(page_texts[static_cast<size_t>(index)], *text);
    } else {
      ++counts.failed;
    }
    if (ocr.on_page_done) ocr.on_page_done();
  }
  return counts;
}

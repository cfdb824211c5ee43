/*
 * Yields a page's plain text: the stored bytes come from memory or the offloaded file range, are
 * then decompressed with the matching record's codec, and otherwise the plain text field is
 * returned.
 */
#include "text_search/document.h"

#include "text_search/index_files.h"
#include "text_search/text_codec.h"

std::string storedTextOf(const Document& doc) {
  // Resident compressed bytes are used even when the record is offloaded.
  if (!doc.offloaded || !doc.compressedText.empty()) return doc.compressedText;
  return read_file_range(doc.offloaded->path, doc.offloaded->offset, doc.offloaded->length);
}

std::string getDocText(const Document* doc) {
  if (!doc) return {};
  if (doc->offloaded) {
    const std::string stored = storedTextOf(*doc);
    return TextCodec::decompress(stored.data(), stored.size(), doc->offloaded->codec, doc->offloaded->rawLength);
  }
  if (!doc->compressedText.empty())
    return TextCodec::decompress(doc->compressedText, doc->codec, doc->rawLength);
  return doc->text;
}

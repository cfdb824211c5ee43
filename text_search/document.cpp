#include "text_search/document.h"

#include <algorithm>
#include <fstream>

#include "text_search/text_codec.h"

void readOffloadedText(Document::OffloadedRecord& record) {
  std::string stored;
  std::ifstream in(record.path, std::ios::binary);
  if (in) {
    // Never size the buffer past the file's end: the length comes from the
    // file itself and may be damaged.
    in.seekg(0, std::ios::end);
    const std::streamoff fileSize = in.tellg();
    if (fileSize >= 0 && record.offset >= 0 && record.offset < fileSize) {
      const std::streamoff available = fileSize - record.offset;
      const size_t want = static_cast<size_t>(
          std::min<std::streamoff>(available, static_cast<std::streamoff>(record.length)));
      in.seekg(record.offset);
      stored.resize(want);
      in.read(stored.data(), static_cast<std::streamsize>(want));
      stored.resize(static_cast<size_t>(in.gcount()));
    }
  }
  record.cachedText = std::make_shared<std::string>(
      TextCodec::decompress(stored.data(), stored.size(), record.codec, record.rawLength));
}

std::string getDocText(const Document* doc) {
  if (!doc) return {};
  if (doc->offloaded) {
    Document::OffloadedRecord& record = *doc->offloaded;
    std::call_once(record.loadOnce, [&record] { readOffloadedText(record); });
    return record.cachedText ? *record.cachedText : std::string();
  }
  if (!doc->compressedText.empty())
    return TextCodec::decompress(doc->compressedText, doc->codec, doc->rawLength);
  return doc->text;
}

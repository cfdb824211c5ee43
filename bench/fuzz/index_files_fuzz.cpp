// The index file loaders: one sealed segment directory (its four files come
// from the input) loaded fully and offloaded, then the documents read back.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/fuzz/fuzz_support.h"
#include "text_search/sealed_segment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = fuzz_root() + "/segment";
  std::filesystem::create_directories(dir);
  const auto parts = split_input(data, size, 4);
  const char* names[] = {"metadata", "forward_index", "doc_meta", "inverted_index"};
  for (size_t i = 0; i < 4; ++i) std::ofstream(dir + "/" + names[i], std::ios::binary | std::ios::trunc) << parts[i];
  for (auto segment : {SealedSegmentReader::load_from_directory(dir), SealedSegmentReader::load_from_directory_offloaded(dir)}) {
    if (!segment) continue;
    for (int id = segment->minDocId; id <= segment->maxDocId && id - segment->minDocId < 64; ++id) {
      if (const Document* doc = segment->getDocument(id)) segment->getDocumentMeta(doc->docId);
    }
  }
  return 0;
}

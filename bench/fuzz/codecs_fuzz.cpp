// The integer and text codecs on bytes read from disk: variable-byte
// integers, NewPFD blocks and stored page texts.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "text_search/compression.h"
#include "text_search/text_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  size_t pos = 6;
  try {
    while (pos < size) Compression::decodeVB(data, size, pos);
  } catch (const std::runtime_error&) {
  }
  Compression::CompressedBlock block;
  block.lastValue = static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8);
  block.data.assign(data + 6, data + size);
  NewPFD::decodeBlock(block, data[2]);
  const uint32_t raw_length = static_cast<uint32_t>(data[3]) | (static_cast<uint32_t>(data[4]) << 8);
  try {
    TextCodec::decompress(reinterpret_cast<const char*>(data + 6), size - 6, data[5] % 4, raw_length);
  } catch (const std::exception&) {
  }
  return 0;
}

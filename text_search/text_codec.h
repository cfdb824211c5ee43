// Compression of stored page texts. Texts longer than 255 bytes are stored
// as one zstd frame (level 3) when that is strictly shorter; everything else
// is stored raw. The codec byte says which: 0 raw, 1 zstd.
//
// Thread-safe: each thread reuses its own zstd contexts. Neither direction
// fails: a zstd error on compression stores the raw bytes, and stored bytes
// that do not decompress are returned unchanged as the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class TextCodec {
 public:
  static constexpr uint8_t kRaw = 0;
  static constexpr uint8_t kZstd = 1;
  static constexpr size_t kRawLimit = 255;  // texts up to this length stay raw
  static constexpr int kZstdLevel = 3;

  // The bytes to store for `length` bytes of text; sets `codec`.
  static std::string compress(const char* bytes, size_t length, uint8_t& codec);
  static std::string compress(std::string_view text, uint8_t& codec) {
    return compress(text.data(), text.size(), codec);
  }

  // The text of `length` stored bytes written with `codec`; `rawLength` is
  // the text's byte length as recorded at compression time.
  static std::string decompress(const char* bytes, size_t length, uint8_t codec,
                                uint32_t rawLength);
  static std::string decompress(std::string_view stored, uint8_t codec, uint32_t rawLength) {
    return decompress(stored.data(), stored.size(), codec, rawLength);
  }
};

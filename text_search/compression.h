// Integer codecs of the index: variable-byte integers (positions, term
// frequencies, position offsets) and NewPFD, the patched frame-of-reference
// blocks that hold the document ids of sealed posting columns.
//
// All functions are pure and thread-safe. Decoders never read outside the
// bytes they are given: a truncated variable-byte value is returned as far
// as it was read, and a malformed NewPFD block is reported, not trusted.
//
// NewPFD block `data` layout for n values (1 <= n <= 128) of bit width w:
//   offset 0              1 byte        n
//   offset 1              1 byte        w, one of kBitWidths
//   offset 2              ceil(n/8)     exception bitmap, bit i%8 of byte i/8
//   then                  ceil(n*w/8)   packed deltas, value i at bits
//                                       [i*w, i*w+w) from the LSB of the
//                                       first byte; exception slots hold 0
//   then                  4 per exc.    full 32-bit deltas, little-endian,
//                                       in increasing i
// Blocks chain: the first block of a list is encoded from prev 0 and decoded
// from base 0; each later block continues from the previous `lastValue`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Compression {

struct CompressedBlock {
  uint32_t lastValue = 0;     // last id of the block: base of the next block
  std::vector<uint8_t> data;  // layout above
};

// Appends the variable-byte form of `value`: 7-bit groups, least significant
// first, bit 0x80 on every byte but the last (1 to 5 bytes).
void encodeVB(uint32_t value, std::vector<uint8_t>& out);
// The same written at `at`, which has room for five bytes; returns the end.
inline uint8_t* putVB(uint32_t value, uint8_t* at) {
  while (value >= 0x80) {
    *at++ = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  *at++ = static_cast<uint8_t>(value);
  return at;
}

// Reads the value at `pos` and advances `pos` past the bytes read. At or past
// the end returns 0 and leaves `pos` alone; a value cut off by the end is
// returned as far as read. Throws std::runtime_error("VB decoding
// overflow.") when the fifth byte still carries the continuation bit.
uint32_t decodeVB(const std::vector<uint8_t>& in, size_t& pos);
uint32_t decodeVB(const uint8_t* data, size_t size, size_t& pos);

}  // namespace Compression

class NewPFD {
 public:
  static constexpr int kBitWidths[] = {0, 4, 8, 12, 16, 20, 24};
  static constexpr size_t kBlockSize = 128;

  // Encodes values[begin, end) (1 to 128 of them) as deltas from `prev`
  // (32-bit wrap-around); on return `prev` holds values[end - 1]. The width
  // is the one of kBitWidths giving the smallest block, the earlier on ties.
  static Compression::CompressedBlock encodeBlock(const std::vector<int>& values, size_t begin,
                                                  size_t end, uint32_t& prev);

  // The block's values: running sums of its deltas starting from `base`.
  // A malformed block (bad width, data shorter than its layout) gives an
  // empty vector, like a block of 0 values.
  static std::vector<int> decodeBlock(const Compression::CompressedBlock& block, uint32_t base);

  // Appends the block's values to `out`; false (with `out` unchanged) when
  // the block is malformed.
  static bool decodeBlockInto(const Compression::CompressedBlock& block, uint32_t base,
                              std::vector<int>& out);
  // The same for a block's `data` bytes held elsewhere (`size` bytes at `data`).
  static bool decodeBlockInto(const uint8_t* data, size_t size, uint32_t base, std::vector<int>& out);
};

#include "text_search/compression.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace Compression {

void encodeVB(uint32_t value, std::vector<uint8_t>& out) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

uint32_t decodeVB(const uint8_t* data, size_t size, size_t& pos) {
  if (pos >= size) return 0;
  uint32_t value = 0;
  for (int shift = 0; shift <= 28 && pos < size; shift += 7) {
    uint8_t byte = data[pos++];
    value |= static_cast<uint32_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) return value;
    if (shift == 28) throw std::runtime_error("VB decoding overflow.");
  }
  return value;
}

uint32_t decodeVB(const std::vector<uint8_t>& in, size_t& pos) {
  return decodeVB(in.data(), in.size(), pos);
}

}  // namespace Compression

namespace {

size_t blockBytes(size_t n, int width, size_t exceptions) {
  return (static_cast<size_t>(width) * n + 7) / 8 + (n + 7) / 8 + 2 + 4 * exceptions;
}

// A 32-bit value read from little-endian bytes.
uint32_t le32(uint32_t stored) {
  if constexpr (std::endian::native == std::endian::little) {
    return stored;
  } else {
    return __builtin_bswap32(stored);
  }
}

bool validWidth(int w) {
  for (int candidate : NewPFD::kBitWidths)
    if (candidate == w) return true;
  return false;
}

}  // namespace

Compression::CompressedBlock NewPFD::encodeBlock(const std::vector<int>& values, size_t begin,
                                                 size_t end, uint32_t& prev) {
  Compression::CompressedBlock block;
  if (end > values.size()) end = values.size();
  if (begin >= end) {
    block.lastValue = prev;
    block.data = {0, 0};
    return block;
  }
  // Longer ranges cannot be described by the one-byte count.
  if (end - begin > kBlockSize) end = begin + kBlockSize;
  const size_t n = end - begin;

  std::array<uint32_t, kBlockSize> deltas;
  uint32_t p = prev;
  for (size_t i = 0; i < n; ++i) {
    uint32_t v = static_cast<uint32_t>(values[begin + i]);
    deltas[i] = v - p;
    p = v;
  }
  prev = p;

  int bestWidth = 0;
  size_t bestSize = SIZE_MAX;
  for (int w : kBitWidths) {
    const uint32_t limit = w == 0 ? 0 : ((1u << w) - 1);
    size_t exceptions = 0;
    for (size_t i = 0; i < n; ++i) exceptions += deltas[i] > limit;
    size_t size = blockBytes(n, w, exceptions);
    if (size < bestSize) {
      bestSize = size;
      bestWidth = w;
    }
  }

  std::vector<uint8_t>& out = block.data;
  out.assign(bestSize, 0);
  out[0] = static_cast<uint8_t>(n);
  out[1] = static_cast<uint8_t>(bestWidth);
  const size_t bitmapAt = 2;
  const size_t packedAt = bitmapAt + (n + 7) / 8;
  size_t exceptionAt = packedAt + (static_cast<size_t>(bestWidth) * n + 7) / 8;
  const uint32_t limit = bestWidth == 0 ? 0 : ((1u << bestWidth) - 1);
  for (size_t i = 0; i < n; ++i) {
    uint32_t d = deltas[i];
    if (d > limit) {
      out[bitmapAt + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
      for (int b = 0; b < 4; ++b) out[exceptionAt++] = static_cast<uint8_t>(d >> (8 * b));
      continue;
    }
    if (bestWidth == 0) continue;
    // Widths are multiples of 4, so a slot starts on a nibble and spans at
    // most four bytes.
    size_t bit = i * static_cast<size_t>(bestWidth);
    uint64_t shifted = static_cast<uint64_t>(d) << (bit % 8);
    for (size_t byte = bit / 8; shifted != 0; ++byte, shifted >>= 8)
      out[packedAt + byte] |= static_cast<uint8_t>(shifted);
  }
  block.lastValue = static_cast<uint32_t>(values[end - 1]);
  return block;
}

bool NewPFD::decodeBlockInto(const Compression::CompressedBlock& block, uint32_t base,
                             std::vector<int>& out) {
  return decodeBlockInto(block.data.data(), block.data.size(), base, out);
}

// Searches decode every id of the columns they read, so this runs in three
// flat passes over a local array instead of assembling each value bit by
// bit: unpack every w-bit slot (w is a multiple of 4, so a slot starts on a
// byte or half-byte and fits one 32-bit little-endian read), put the
// exceptions in their places, then add up.
bool NewPFD::decodeBlockInto(const uint8_t* in, size_t size, uint32_t base, std::vector<int>& out) {
  if (size == 0) return false;
  const size_t n = in[0];
  if (n == 0) return true;
  if (size < 2) return false;
  const int w = in[1];
  if (!validWidth(w)) return false;
  const size_t bitmapAt = 2;
  const size_t bitmapBytes = (n + 7) / 8;
  const size_t packedAt = bitmapAt + bitmapBytes;
  const size_t packedBytes = (static_cast<size_t>(w) * n + 7) / 8;
  const size_t exceptionAt = packedAt + packedBytes;
  if (size < exceptionAt) return false;
  // Bitmap bits at or past n are not values.
  auto bitmapByte = [&](size_t j) -> unsigned {
    const unsigned byte = in[bitmapAt + j];
    const size_t valid = std::min<size_t>(8, n - 8 * j);
    return valid == 8 ? byte : byte & ((1u << valid) - 1);
  };
  size_t exceptions = 0;
  for (size_t j = 0; j < bitmapBytes; ++j) {
    // Bits set in one byte (the build does not assume a popcount instruction).
    unsigned bits = bitmapByte(j);
    bits = bits - ((bits >> 1) & 0x55u);
    bits = (bits & 0x33u) + ((bits >> 2) & 0x33u);
    exceptions += (bits + (bits >> 4)) & 0x0Fu;
  }
  if (size < exceptionAt + 4 * exceptions) return false;

  std::array<uint32_t, kBlockSize> deltas;  // the first n are set below
  if (w == 0) {
    std::fill_n(deltas.begin(), n, 0u);
  } else {
    // The packed slots, copied with room for the last 32-bit read.
    std::array<uint8_t, kBlockSize * 3 + 4> packed;
    std::memcpy(packed.data(), in + packedAt, packedBytes);
    std::memset(packed.data() + packedBytes, 0, 4);
    const uint32_t mask = (1u << w) - 1;
    for (size_t i = 0; i < n; ++i) {
      const size_t bit = i * static_cast<size_t>(w);
      uint32_t word;
      std::memcpy(&word, packed.data() + bit / 8, 4);
      deltas[i] = (le32(word) >> (bit % 8)) & mask;
    }
  }
  const uint8_t* exc = in + exceptionAt;
  for (size_t j = 0; j < bitmapBytes; ++j) {
    for (unsigned bits = bitmapByte(j); bits != 0; bits &= bits - 1) {
      deltas[8 * j + static_cast<size_t>(__builtin_ctz(bits))] =
          static_cast<uint32_t>(exc[0]) | static_cast<uint32_t>(exc[1]) << 8 |
          static_cast<uint32_t>(exc[2]) << 16 | static_cast<uint32_t>(exc[3]) << 24;
      exc += 4;
    }
  }

  const size_t start = out.size();
  out.resize(start + n);
  int* to = out.data() + start;
  uint32_t sum = base;
  for (size_t i = 0; i < n; ++i) {
    sum += deltas[i];
    to[i] = static_cast<int>(sum);
  }
  return true;
}

std::vector<int> NewPFD::decodeBlock(const Compression::CompressedBlock& block, uint32_t base) {
  std::vector<int> out;
  if (!decodeBlockInto(block, base, out)) out.clear();
  return out;
}

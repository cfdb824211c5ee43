// The byte layout spoken between the PDF stage and a PDF worker process over
// a pair of pipes. All integers are 32-bit unsigned little-endian, without
// padding or terminators; each request is answered by exactly one reply, in
// order.
//
//   request  u32 length | path bytes (UTF-8)
//   reply    u8 failed (1 when parsing failed) | u32 page count |
//            u32 title length | title bytes |
//            per page: u32 page number (1, 2, ...) | u32 text length | text
//
// A failed parse is answered with failed = 1, page count 0, title length 0.
//
// The helpers below work on stdio streams; they report short reads and
// incomplete writes by returning false. Not thread-safe per stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pdf_pipe {

inline bool write_bytes(std::FILE* out, const void* data, size_t size) {
  return size == 0 || std::fwrite(data, 1, size, out) == size;
}

inline bool write_u32(std::FILE* out, uint32_t value) {
  unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                            static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  return write_bytes(out, bytes, 4);
}

inline bool write_string(std::FILE* out, const std::string& text) {
  return write_u32(out, static_cast<uint32_t>(text.size())) && write_bytes(out, text.data(), text.size());
}

inline bool read_u8(std::FILE* in, uint8_t* value) {
  int c = std::fgetc(in);
  if (c == EOF) return false;
  *value = static_cast<uint8_t>(c);
  return true;
}

inline bool read_u32(std::FILE* in, uint32_t* value) {
  unsigned char bytes[4];
  if (std::fread(bytes, 1, 4, in) != 4) return false;
  *value = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
  return true;
}

// Reads exactly `size` bytes into `out`, growing it as the bytes arrive so a
// bogus length from a dying peer cannot force one huge allocation.
inline bool read_exact(std::FILE* in, uint32_t size, std::string* out) {
  out->clear();
  constexpr size_t kChunk = 1 << 20;
  size_t remaining = size;
  while (remaining > 0) {
    size_t n = remaining < kChunk ? remaining : kChunk;
    size_t old = out->size();
    out->resize(old + n);
    size_t got = std::fread(out->data() + old, 1, n, in);
    if (got != n) {
      out->resize(old + got);
      return false;
    }
    remaining -= n;
  }
  return true;
}

// One reply as the stage reads it.
struct Reply {
  uint8_t failed = 0;
  uint32_t page_count = 0;
  std::string title;
  std::vector<std::string> pages;  // the pages read whole, in order
};

enum class ReplyRead {
  kBroken,  // the header could not be read: the worker is gone
  kTorn,    // the header was read but a page was cut short
  kWhole,   // every page arrived
};

// Reads one reply. Page numbers are read and not checked: pages come in
// order. A torn reply keeps the pages read before the cut in `reply`.
inline ReplyRead read_reply(std::FILE* in, Reply* reply) {
  *reply = Reply{};
  if (!read_u8(in, &reply->failed) || !read_u32(in, &reply->page_count)) return ReplyRead::kBroken;
  uint32_t title_length = 0;
  if (!read_u32(in, &title_length) || !read_exact(in, title_length, &reply->title)) return ReplyRead::kBroken;
  for (uint32_t p = 0; p < reply->page_count; ++p) {
    uint32_t page_number = 0;
    uint32_t text_length = 0;
    std::string text;
    if (!read_u32(in, &page_number) || !read_u32(in, &text_length) || !read_exact(in, text_length, &text)) {
      return ReplyRead::kTorn;
    }
    reply->pages.push_back(std::move(text));
  }
  return ReplyRead::kWhole;
}

}  // namespace pdf_pipe

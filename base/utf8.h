// Small UTF-8 helpers shared by every module: encoding a code point, and
// cutting text at byte offsets without splitting a character (lengths,
// limits and offsets of the service are byte counts, answers must stay valid
// UTF-8).
//
// Pure inline functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Appends the UTF-8 form of `code_point` (1 to 4 bytes).
inline void append_utf8(std::string& out, uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

inline bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The largest position <= `pos` that does not fall inside a multi-byte
// character (at most 3 bytes back, so text that is not UTF-8 is cut as
// given). Positions at or past the end are returned unchanged.
inline size_t utf8_boundary_before(std::string_view text, size_t pos) {
  if (pos >= text.size()) return pos;
  size_t p = pos;
  while (p > 0 && pos - p < 3 && is_utf8_continuation(text[p])) --p;
  return is_utf8_continuation(text[p]) ? pos : p;
}

// The smallest position >= `pos` with the same property (at most 3 bytes
// forward), clamped to the text's length.
inline size_t utf8_boundary_after(std::string_view text, size_t pos) {
  if (pos >= text.size()) return text.size();
  size_t p = pos;
  while (p < text.size() && p - pos < 3 && is_utf8_continuation(text[p])) ++p;
  return (p < text.size() && is_utf8_continuation(text[p])) ? pos : p;
}

// The longest prefix of `text` of at most `max_bytes` bytes that does not end
// inside a UTF-8 sequence.
inline std::string utf8_prefix(const std::string& text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  return text.substr(0, utf8_boundary_before(text, max_bytes));
}

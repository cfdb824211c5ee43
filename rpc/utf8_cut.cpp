/*
 * Moves a byte offset onto a character start by stepping over UTF-8 continuation bytes (10xxxxxx),
 * at most three steps each way; if it still stands on a continuation byte, the offset comes back
 * unchanged.
 */
#include "rpc/utf8_cut.h"

namespace quirewise_rpc {

namespace {
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

size_t utf8_boundary_before(std::string_view text, size_t pos) {
  if (pos >= text.size()) return pos;
  size_t p = pos;
  while (p > 0 && pos - p < 3 && continuation(text[p])) --p;
  return continuation(text[p]) ? pos : p;
}

size_t utf8_boundary_after(std::string_view text, size_t pos) {
  if (pos >= text.size()) return text.size();
  size_t p = pos;
  while (p < text.size() && p - pos < 3 && continuation(text[p])) ++p;
  return (p < text.size() && continuation(text[p])) ? pos : p;
}

}  // namespace quirewise_rpc

/*
 * A single-pass bracket counter that skips the contents of strings, and a quoting helper that cuts
 * long inputs at a UTF-8 boundary.
 */
#include "base/input_limits.h"

#include "base/utf8.h"

bool json_nesting_exceeds(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // Returns at the first bracket past the limit: with limit 2, "[[[" answers true at its
        // third byte without reading on.
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        // A stray closer at depth 0 is ignored instead of underflowing the unsigned count.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

std::string json_too_deep_message(size_t limit) {
  return "request body is nested deeper than " + std::to_string(limit) + " levels";
}

std::string input_excerpt(std::string_view input, size_t max_bytes) {
  if (input.size() <= max_bytes) return std::string(input);
  std::string excerpt(input.substr(0, utf8_boundary_before(input, max_bytes)));
  excerpt += "...";
  return excerpt;
}

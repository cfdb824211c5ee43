// Character and line tests that both paper heuristics use: the title choice
// (title_detection.h) and the reference-list cut (reference_cut.h).
//
// All tests work on UTF-8 bytes, compare case-sensitively and treat only
// ASCII letters and digits as letters and digits. Pure functions; safe from
// any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace paper_lines {

inline bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `text` holds one of `words` anywhere.
template <size_t N>
bool contains_any(const std::string& text, const std::array<const char*, N>& words) {
  for (const char* word : words) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

// Four digits that read as a year from 1900 to 2099.
bool contains_year(const std::string& line);

// "Smith, J." or "J. Smith": an author written with initials.
bool has_author_initials(const std::string& line);

}  // namespace paper_lines

// ASCII helpers for protocol words, settings, file extensions and header
// names: lower-casing that leaves every non-ASCII byte (and so UTF-8 text)
// as it is, and trimming ASCII white space. Locale-independent, unlike
// std::tolower under a user's locale.
//
// Pure inline functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string text) {
  for (char& c : text) c = ascii_lower(c);
  return text;
}

inline constexpr std::string_view kAsciiSpace = " \t\r\n";

// `text` without leading and trailing spaces, tabs and line breaks.
inline std::string trim_ascii(std::string_view text) {
  const size_t first = text.find_first_not_of(kAsciiSpace);
  if (first == std::string_view::npos) return "";
  const size_t last = text.find_last_not_of(kAsciiSpace);
  return std::string(text.substr(first, last - first + 1));
}

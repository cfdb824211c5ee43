// Word counts the PDF text drivers share: words as the index sees them
// closely enough for counting.
//
// Header only; no state.
#pragma once

#include <map>
#include <string>

// Words as the index sees them closely enough for counting: runs of ASCII
// letters and digits or non-ASCII bytes, ASCII folded to lower case.
inline std::map<std::string, int> count_words(const std::string& text) {
  std::map<std::string, int> counts;
  std::string word;
  auto flush = [&] {
    if (word.size() >= 2) ++counts[word];
    word.clear();
  };
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || u >= 0x80) {
      word += c;
    } else if (c >= 'A' && c <= 'Z') {
      word += static_cast<char>(c - 'A' + 'a');
    } else {
      flush();
    }
  }
  flush();
  return counts;
}


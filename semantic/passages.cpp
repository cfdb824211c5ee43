/*
 * Splits a text on ASCII blanks into words, kept as views into it, then joins runs of at most
 * `words` words into passages. Each passage that is not the last is pulled back to the latest
 * sentence-ending word in the window's last quarter, if there is one.
 */
#include "semantic/passages.h"

#include <algorithm>
#include <string_view>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

bool ends_sentence(std::string_view word) {
  if (word.empty()) return false;
  const char last = word.back();
  return last == '.' || last == '?' || last == '!' || last == ':' || last == ';';
}

}  // namespace

// Example: 512 tokens give 512 × 3 / 8 = 192 words; 10 tokens give 3, raised to the floor of 8.
size_t passage_words_for(int max_tokens) {
  if (max_tokens <= 0) return 0;
  return std::max<size_t>(8, static_cast<size_t>(max_tokens) * 3 / 8);
}

std::vector<std::string> split_passages(const std::string& text, size_t words, size_t max_passages) {
  // Views into `text`: the words are only read, then joined into passages.
  std::vector<std::string_view> all;
  const std::string_view source(text);
  for (size_t i = 0; i < source.size();) {
    while (i < source.size() && is_blank(source[i])) ++i;
    const size_t start = i;
    while (i < source.size() && !is_blank(source[i])) ++i;
    if (i > start) all.push_back(source.substr(start, i - start));
  }
  std::vector<std::string> passages;
  if (all.empty() || max_passages == 0) return passages;
  const size_t window = words == 0 ? all.size() : words;
  // A passage may end early at a sentence end in its last quarter.
  const size_t earliest_end = std::max<size_t>(1, window - window / 4);
  size_t from = 0;
  while (from < all.size() && passages.size() < max_passages) {
    size_t to = std::min(all.size(), from + window);
    // The final passage just takes the remaining words and is never shortened.
    if (to < all.size()) {
      for (size_t end = to; end >= from + earliest_end && end > from; --end) {
        if (ends_sentence(all[end - 1])) {
          to = end;
          break;
        }
      }
    }
    std::string passage;
    for (size_t w = from; w < to; ++w) {
      if (w > from) passage += ' ';
      passage += all[w];
    }
    passages.push_back(std::move(passage));
    from = to;
  }
  return passages;
}

#include "ingest/paper_lines.h"

namespace paper_lines {

bool contains_year(const std::string& line) {
  for (size_t i = 0; i + 4 <= line.size(); ++i) {
    if (!is_digit(line[i]) || !is_digit(line[i + 1]) || !is_digit(line[i + 2]) || !is_digit(line[i + 3])) continue;
    int value = (line[i] - '0') * 1000 + (line[i + 1] - '0') * 100 + (line[i + 2] - '0') * 10 + (line[i + 3] - '0');
    if (value >= 1900 && value <= 2099) return true;
  }
  return false;
}

bool has_author_initials(const std::string& line) {
  for (size_t i = 0; i + 3 < line.size(); ++i) {
    // ", X." with an uppercase X
    if (line[i] == ',' && line[i + 1] == ' ' && is_upper(line[i + 2]) && line[i + 3] == '.') return true;
    // " X. Y" at a word start: an initial followed by a capitalised word or another initial
    if ((i == 0 || line[i - 1] == ' ') && is_upper(line[i]) && line[i + 1] == '.' && line[i + 2] == ' ' &&
        is_upper(line[i + 3])) {
      return true;
    }
  }
  return false;
}

}  // namespace paper_lines

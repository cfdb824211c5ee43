#include "ingest/title_detection.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <regex>
#include <string_view>

#include "ingest/paper_lines.h"
#include "ingest/pdf_document.h"
#include "base/ascii_text.h"
#include "base/utf16.h"

namespace {

// The character and line tests shared with the other paper heuristic.
using namespace paper_lines;

constexpr std::array<const char*, 20> kSections = {
    "Introduction", "Abstract",      "Related Work",     "Background",       "Method",
    "Methods",      "Approach",      "Experiments",      "Results",          "Conclusion",
    "Conclusions",  "Discussion",    "References",       "Appendix",         "Acknowledgments",
    "Acknowledgements", "Preliminaries", "Preliminary",  "Overview",         "Motivation"};

constexpr std::array<const char*, 32> kVenueMarkers = {
    "USENIX",       "Proceedings",   "Annual",          "Technical",        "Symposium",
    "Workshop",     "Volume",        "Copyright",       "ISBN",             "ACM",
    "IEEE",         "NeurIPS",       "ICML",            "ICLR",             "CVPR",
    "NIPS",         "Computer Vision", "Pattern Recognition", "Machine Learning", "In Proceedings",
    "In Advances",  "\xC2\xA9",      "http://",         "https://",         "doi.org",
    "Conference Paper", "conference paper", "arXiv:",   "arxiv:",
    // Congress and conference names printed above the title.
    "Congress", "Exposition", "Conference on"};

constexpr std::array<const char*, 12> kMonths = {"January", "February", "March",     "April",
                                                 "May",     "June",     "July",      "August",
                                                 "September", "October", "November", "December"};

constexpr std::array<const char*, 8> kMarkers = {"permission", "reproduce", "attribution is provided",
                                                 "License",    "license",   "Creative Commons",
                                                 "sponsored",  "scholarly"};

constexpr std::array<const char*, 16> kSentenceOpeners = {
    "Such ", "This ", "These ", "Those ",     "However ", "Although ", "But ",       "Therefore ",
    "We ",   "Our ",  "The ",   "In this ",   "In recent ", "Recently ", "While ",  "Despite "};

template <size_t N>
bool starts_with_any(const std::string& text, const std::array<const char*, N>& words) {
  for (const char* word : words) {
    if (std::string_view(text).substr(0, std::string_view(word).size()) == word) return true;
  }
  return false;
}

size_t count_char(const std::string& text, char c) {
  size_t n = 0;
  for (char x : text) n += (x == c);
  return n;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool is_skipped_candidate(const std::string& line, size_t index) {
  if (line.size() < 10) return true;
  if (looks_like_venue_header(line) || looks_like_author_line(line) || looks_like_date_line(line) ||
      looks_like_license_line(line)) {
    return true;
  }
  if (is_digit(line[0]) && line.size() < 25) return true;
  if (line == "COVER FEATURE") return true;
  if (line.size() >= 10 && line.size() <= 20 &&
      line.find_first_not_of("0123456789-") == std::string::npos) {
    return true;
  }
  return index >= 2 && starts_with_any(line, kSentenceOpeners);
}

// A capitalised word of three or four letters: "Data", "Sets".
bool is_short_title_word(const std::string& line) {
  if (line.size() < 3 || !is_upper(line[0])) return false;
  return std::all_of(line.begin() + 1, line.end(), [](char c) { return is_lower(c); });
}

bool stops_title(const std::string& line, size_t limit) {
  if (line.size() < 3) return true;
  char first = line[0];
  if (!is_lower(first) && !is_upper(first)) return true;
  if (is_upper(first) && line.size() > limit) return true;
  if (looks_like_venue_header(line) || looks_like_author_line(line)) return true;
  // Names with initials: "James W. MacDonald", "R. Brent Calder".
  if (has_author_initials(line)) return true;
  if (is_upper(first) &&
      (line.find(',') != std::string::npos || (count_char(line, ' ') == 1 && line.size() < 25))) {
    return true;
  }
  if (looks_like_date_line(line) || looks_like_license_line(line) || line == "Abstract" ||
      line == "ABSTRACT") {
    return true;
  }
  // A short last word of the title on a line of its own ("Data") goes on
  // it; other short lines (labels, marks) end it.
  if (line.size() < 5 && !is_short_title_word(line)) return true;
  return contains_year(line);
}

}  // namespace

bool is_section_name(const std::string& text) {
  for (const char* name : kSections) {
    if (text == name) return true;
  }
  return false;
}

bool looks_like_venue_header(const std::string& line) { return contains_any(line, kVenueMarkers); }

bool looks_like_author_line(const std::string& line) {
  return line.find('@') != std::string::npos || line.find("\xE2\x88\x97") != std::string::npos;
}

bool looks_like_date_line(const std::string& line) { return starts_with_any(line, kMonths); }

bool looks_like_license_line(const std::string& line) { return contains_any(line, kMarkers); }

std::optional<std::string> title_from_metadata(const std::string& title) {
  if (title.size() < 5) return std::nullopt;
  if (title.find(' ') == std::string::npos) return std::nullopt;
  bool has_lower = false;
  for (char c : title) has_lower = has_lower || is_lower(c);
  if (!has_lower) return std::nullopt;
  if (title.find("Template") != std::string::npos || title.find("template") != std::string::npos) {
    return std::nullopt;
  }
  // What word processors and converters put there by themselves: the file
  // name ("Microsoft Word - paper.docx", "paper.dvi") or a citation line
  // with a link, never the title.
  static const std::regex file_name("\\.(?:docx?|dvi|tex|pdf|ps|rtf|odt)\\s*$", std::regex::icase);
  if (title.starts_with("Microsoft Word - ") || std::regex_search(title, file_name) ||
      title.find("http://") != std::string::npos || title.find("https://") != std::string::npos ||
      title.find("doi.org") != std::string::npos) {
    return std::nullopt;
  }
  return title;
}

std::optional<std::string> title_from_bookmark(const std::string& title) {
  if (title.empty() || is_section_name(title)) return std::nullopt;
  // One word ("Figures", "Contents", "starting") names a part, not a paper.
  if (trim_ascii(title).find(' ') == std::string::npos) return std::nullopt;
  // Numbered section headings: "1 Introduction", "I. INTRODUCTION".
  if (title.size() >= 2 && (is_digit(title[0]) || title[0] == 'I') && (title[1] == ' ' || title[1] == '.')) {
    return std::nullopt;
  }
  return title;
}

std::optional<std::string> title_from_first_page(const std::string& text) {
  std::vector<std::string> lines = split_lines(text);
  for (auto& line : lines) line = trim_ascii(line);

  size_t candidate = lines.size();
  for (size_t i = 0; i < lines.size() && i < 20; ++i) {
    if (!is_skipped_candidate(lines[i], i)) {
      candidate = i;
      break;
    }
  }
  if (candidate >= lines.size() || candidate >= 4) return std::nullopt;

  std::string title = lines[candidate];
  size_t limit = std::max<size_t>(title.size(), 35) + 10;
  for (size_t i = candidate + 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (stops_title(line, limit)) break;
    if (!title.empty() && (title.back() == '-' || title.back() == ' ')) {
      title += line;
    } else {
      title += ' ';
      title += line;
    }
  }
  if (title.empty()) return std::nullopt;
  return title;
}

std::string LayoutLine::text() const {
  std::string out;
  for (const LayoutWord& word : words) {
    if (!out.empty() && !word.joined) out += ' ';
    out += word.text;
  }
  return out;
}

std::vector<LayoutLine> layout_lines(const std::vector<pdf::TextWord>& words) {
  struct Placed {
    std::string text;
    double left, right, top, bottom, size;
    bool bold, space_after;
  };
  std::vector<Placed> placed;
  placed.reserve(words.size());
  for (const pdf::TextWord& word : words) {
    if (word.text.empty() || word.bottom <= word.top) continue;
    try {
      placed.push_back({Utf16leToUtf8(word.text), word.left, word.right, word.top, word.bottom, word.font_size,
                        word.bold, word.space_after});
    } catch (const std::exception&) {
      continue;
    }
  }
  std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    return a.top + a.bottom < b.top + b.bottom;
  });
  std::vector<LayoutLine> lines;
  std::vector<std::vector<const Placed*>> members;
  for (const Placed& word : placed) {
    double centre = (word.top + word.bottom) / 2;
    if (!lines.empty()) {
      LayoutLine& line = lines.back();
      double line_centre = (line.top + line.bottom) / 2;
      double height = std::max(line.bottom - line.top, word.bottom - word.top);
      if (std::fabs(centre - line_centre) <= 0.3 * height) {
        line.top = std::min(line.top, word.top);
        line.bottom = std::max(line.bottom, word.bottom);
        members.back().push_back(&word);
        continue;
      }
    }
    lines.push_back({});
    lines.back().top = word.top;
    lines.back().bottom = word.bottom;
    members.push_back({&word});
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    std::vector<const Placed*>& row = members[i];
    std::stable_sort(row.begin(), row.end(), [](const Placed* a, const Placed* b) { return a->left < b->left; });
    // The size and weight most of the line's characters are set in.
    std::map<double, size_t> sizes;
    size_t bold_bytes = 0, bytes = 0;
    const Placed* previous = nullptr;
    for (const Placed* word : row) {
      // Pieces set edge to edge form one word: the letters of the LaTeX logo,
      // small capitals, a hyphenated name.
      bool joined = previous != nullptr && !previous->space_after &&
                    word->left - previous->right < 0.12 * std::max(word->size, previous->size);
      lines[i].words.push_back({word->text, word->size, joined});
      previous = word;
      sizes[std::round(word->size * 2) / 2] += word->text.size();
      bytes += word->text.size();
      if (word->bold) bold_bytes += word->text.size();
    }
    lines[i].font_size = std::max_element(sizes.begin(), sizes.end(), [](const auto& a, const auto& b) {
                           return a.second < b.second;
                         })->first;
    lines[i].bold = bold_bytes * 2 > bytes;
  }
  return lines;
}

namespace {

// How much larger than the body a title's type must be.
constexpr double kTitleSizeRatio = 1.08;

size_t count_letters(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += is_upper(c) || is_lower(c) || static_cast<unsigned char>(c) >= 0xC0;
  return n;
}

// A word of a title line kept in the title: anything set in the title's type,
// and smaller words made of capitals only (the raised "A" of the LaTeX logo);
// footnote marks and affiliation numbers in small type are left out.
bool keeps_word(const LayoutWord& word, double title_size) {
  if (word.font_size >= 0.65 * title_size) return true;
  if (!word.text.empty() && std::all_of(word.text.begin(), word.text.end(), [](char c) { return is_upper(c); })) {
    return true;
  }
  // A word of a few letters on the title's line is a word of the title in
  // another font (a package name in typewriter type, whose boxes are lower),
  // not a footnote mark.
  size_t letters = 0;
  for (char c : word.text) letters += is_upper(c) || is_lower(c);
  return letters >= 3 && word.font_size >= 0.5 * title_size;
}

std::string strip_footnote_marks(std::string text) {
  static const std::array<const char*, 6> kMarks = {"\xE2\x88\x97", "\xE2\x80\xA0", "\xE2\x80\xA1", "\xC2\xA7",
                                                    "\xC2\xB6", "*"};
  bool stripped = true;
  while (stripped) {
    stripped = false;
    text = trim_ascii(text);
    for (const char* mark : kMarks) {
      std::string_view m(mark);
      if (text.size() >= m.size() && std::string_view(text).substr(text.size() - m.size()) == m) {
        text.erase(text.size() - m.size());
        stripped = true;
      }
    }
  }
  return text;
}

}  // namespace

namespace {

// When no line is set larger than the body, a title set in bold at body size
// (APA, ASME conference papers): the first bold line of three words or more
// in the upper part of the page that is no venue, author, date or licence
// line and no numbered heading, joined with the bold lines right below it.
std::optional<std::string> bold_title(const std::vector<LayoutLine>& lines, double page_height) {
  for (size_t i = 0; i < lines.size(); ++i) {
    const LayoutLine& line = lines[i];
    if (line.top >= 0.4 * page_height) break;
    std::string text = trim_ascii(line.text());
    if (!line.bold || count_char(text, ' ') < 2 || text.empty() || is_digit(text[0]) || is_section_name(text) ||
        looks_like_venue_header(text) || looks_like_author_line(text) || looks_like_date_line(text) ||
        looks_like_license_line(text)) {
      continue;
    }
    std::string title = text;
    double bottom = line.bottom;
    for (size_t j = i + 1; j < lines.size(); ++j) {
      const LayoutLine& next = lines[j];
      if (!next.bold || std::fabs(next.font_size - line.font_size) > 0.06 * line.font_size ||
          next.top - bottom > 1.2 * line.font_size) {
        break;
      }
      title += title.back() == '-' ? "" : " ";
      title += trim_ascii(next.text());
      bottom = next.bottom;
    }
    return strip_footnote_marks(title);
  }
  return std::nullopt;
}

}  // namespace

namespace {

// A numbered section heading: "1 Overview", "2.1 Data", "3. Methods".
bool is_numbered_heading(const std::string& text) {
  static const std::regex heading("^\\d{1,2}(\\.\\d{1,2})*\\.?\\s+[A-Za-z]");
  return std::regex_search(text, heading);
}

// A version or edition line under a title ("Version 2.30.0").
bool is_version_line(const std::string& text) {
  static const std::regex version("^(Version|Release|Revision)\\s+v?\\d+(\\.\\d+)*\\s*$", std::regex::icase);
  return std::regex_search(trim_ascii(text), version);
}

}  // namespace

std::optional<std::string> title_from_layout(const std::vector<LayoutLine>& all_lines, double page_height,
                                             double min_ratio) {
  if (all_lines.empty() || page_height <= 0) return std::nullopt;
  // The title stands above the first section: a numbered heading below a
  // line that could be the title ends the search (set large, a heading would
  // pass for the title). A numbered first line may still be the title
  // ("2. Using filters"), as in series of numbered documents.
  std::vector<LayoutLine> lines;
  bool line_above = false;
  for (const LayoutLine& line : all_lines) {
    const std::string text = trim_ascii(line.text());
    if (line_above && is_numbered_heading(text)) break;
    line_above = line_above || (count_letters(text) >= 4 && text.find(' ') != std::string::npos);
    lines.push_back(line);
  }
  // The body size: the size that most characters of the page are set in.
  std::map<double, size_t> sizes;
  for (const LayoutLine& line : all_lines) {
    for (const LayoutWord& word : line.words) sizes[std::round(word.font_size * 2) / 2] += word.text.size();
  }
  double body = std::max_element(sizes.begin(), sizes.end(), [](const auto& a, const auto& b) {
                  return a.second < b.second;
                })->first;

  // Candidates: lines in the upper part of the page with a few letters
  // (not a page number, a logo letter or a rule of dashes).
  auto candidate = [&](const LayoutLine& line) {
    std::string text = line.text();
    // A paper number ("IMECE2023-XXXX") is one token with digits.
    // A single token is a paper number ("IMECE2023-XXXX"), a logo or a
    // running head, not a title.
    bool one_token = text.find(' ') == std::string::npos;
    // Names with initials ("Matthew D. Young") are authors, whatever their type.
    return line.top < 0.6 * page_height && count_letters(text) >= 4 && !one_token && !has_author_initials(text);
  };
  double largest = 0;
  for (const LayoutLine& line : lines) {
    if (candidate(line)) largest = std::max(largest, line.font_size);
  }
  if (largest < min_ratio * body) return min_ratio > kTitleSizeRatio ? std::nullopt : bold_title(lines, page_height);

  size_t first = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (candidate(lines[i]) && lines[i].font_size >= 0.95 * largest) {
      first = i;
      break;
    }
  }
  if (first == lines.size()) return std::nullopt;
  if (min_ratio > kTitleSizeRatio) {
    // Box heights differ a little between fonts: a line above the chosen one
    // that also stands out leaves the answer to the sizes of the fonts.
    for (size_t i = 0; i < first; ++i) {
      if (candidate(lines[i]) && lines[i].font_size >= kTitleSizeRatio * body) return std::nullopt;
    }
  }
  const double size = lines[first].font_size;
  std::string title;
  double last_bottom = lines[first].bottom;
  for (size_t i = first; i < lines.size(); ++i) {
    const LayoutLine& line = lines[i];
    if (i > first) {
      // Footnote marks raised above the baseline form lines of their own.
      if (line.font_size < 0.8 * size && count_letters(line.text()) <= 1) continue;
      bool same_type = std::fabs(line.font_size - size) <= 0.06 * size;
      bool close = line.top - last_bottom <= 1.2 * size;
      if (!same_type || !close || count_letters(line.text()) == 0 || is_version_line(line.text())) break;
    }
    last_bottom = line.bottom;
    std::string part;
    for (const LayoutWord& word : line.words) {
      if (!keeps_word(word, size)) continue;
      if (!part.empty() && !word.joined) part += ' ';
      part += word.text;
    }
    part = strip_footnote_marks(part);
    if (part.empty()) continue;
    if (title.empty() || title.back() == '-') {
      title += part;
    } else {
      title += ' ';
      title += part;
    }
  }
  title = strip_footnote_marks(title);
  if (count_letters(title) < 3) return std::nullopt;
  return title;
}

std::optional<std::string> title_from_file_name(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);

  std::string result = stem;
  static const std::string kEtAl = " et al. - ";
  size_t et_al = stem.find(kEtAl);
  if (stem.size() >= 10 && et_al != std::string::npos) {
    result = stem.substr(et_al + kEtAl.size());
    if (result.size() >= 7 && is_digit(result[0]) && is_digit(result[1]) && is_digit(result[2]) &&
        is_digit(result[3]) && result.compare(4, 3, " - ") == 0) {
      result = result.substr(7);
    }
  }
  if (result.size() <= 4) result = stem;
  for (char& c : result) {
    if (c == '_' || c == '-') c = ' ';
  }
  if (result.empty()) return std::nullopt;
  return result;
}

namespace {

// Two forms of one title: equal, or one holding the other, once letters are
// folded to lower case and everything else is left out.
std::string fold_title(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (is_upper(c)) out += static_cast<char>(c - 'A' + 'a');
    else if (is_lower(c) || is_digit(c) || static_cast<unsigned char>(c) >= 0x80) out += c;
  }
  return out;
}

// Whether the first page shows `bookmark` as a numbered section heading or
// a contents line ("1 Missing values", "1 Basic notions 2"): the outline then
// starts with the first section, not the paper's title.
bool first_page_numbers(const std::string& first_page, const std::string& bookmark) {
  static const std::regex number_before("^\\s*\\d{1,2}(\\.\\d{1,2})*\\.?\\s+");
  static const std::regex page_after("\\s+\\d+\\s*$");
  const std::string wanted = fold_title(bookmark);
  if (wanted.empty()) return false;
  static const std::regex number_alone("^\\s*\\d{1,2}(\\.\\d{1,2})*\\.?\\s*$");
  const std::vector<std::string> lines = split_lines(first_page);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // The number may stand on a line of its own, above the heading.
    if (i + 1 < lines.size() && std::regex_match(line, number_alone) && fold_title(lines[i + 1]) == wanted) {
      return true;
    }
    std::smatch number;
    if (!std::regex_search(line, number, number_before)) continue;
    const std::string rest = std::regex_replace(line.substr(static_cast<size_t>(number.length(0))), page_after, "");
    if (fold_title(rest) == wanted) return true;
  }
  return false;
}

bool names_same_title(const std::string& a, const std::string& b) {
  std::string x = fold_title(a), y = fold_title(b);
  if (x.empty() || y.empty()) return false;
  return x.find(y) != std::string::npos || y.find(x) != std::string::npos;
}

}  // namespace

TitleResult extract_title(const pdf::PdfDocument& document, const std::string& path) {
  std::string first_page;
  try {
    if (std::unique_ptr<pdf::PdfPage> page = document.load_page(0)) first_page = Utf16leToUtf8(page->text_utf16());
  } catch (const std::exception&) {
    first_page.clear();
  }
  return extract_title(document, path, first_page);
}

TitleResult extract_title(const pdf::PdfDocument& document, const std::string& path,
                          const std::string& first_page) {
  // A metadata or bookmark title that is not well-formed UTF-16 is not caught
  // here: it fails the whole extraction.
  std::u16string metadata = document.metadata_utf16("Title");
  if (!metadata.empty() && metadata.back() == u'\0') metadata.pop_back();
  const std::optional<std::string> metadata_title = title_from_metadata(Utf16leToUtf8(metadata));

  // The layout of the first page, for the metadata and bookmark checks and
  // its own method.
  std::optional<std::string> layout_title;
  if (!first_page.empty()) {
    try {
      if (std::unique_ptr<pdf::PdfPage> page = document.load_page(0)) {
        // Box heights find a title set larger than the body; the fonts are
        // read only for a title set in bold at body size.
        layout_title = title_from_layout(layout_lines(page->words(false)), page->height(), 1.3);
        if (!layout_title) layout_title = title_from_layout(layout_lines(page->words(true)), page->height());
      }
    } catch (const std::exception&) {
      layout_title.reset();
    }
  }

  if (metadata_title) {
    // Metadata is often written once for a series of documents or from an
    // index entry ("Package vignette"): when the first page prints another
    // title in larger type, the printed one is the paper's.
    if (!layout_title || names_same_title(*metadata_title, *layout_title)) return {*metadata_title, "metadata"};
    return {*layout_title, "first_page"};
  }

  if (std::optional<std::u16string> bookmark = document.first_bookmark_title()) {
    if (!bookmark->empty() && bookmark->back() == u'\0') bookmark->pop_back();
    if (auto title = title_from_bookmark(Utf16leToUtf8(*bookmark))) {
      // Outlines made from section headings start with the first section:
      // when the first page shows a title in larger type, the bookmark is
      // taken only when it names that title.
      if ((!layout_title || names_same_title(*title, *layout_title)) && !first_page_numbers(first_page, *title)) {
        return {*title, "bookmark"};
      }
    }
  }

  if (layout_title) return {*layout_title, "first_page"};
  if (!first_page.empty()) {
    if (auto title = title_from_first_page(first_page)) return {*title, "first_page"};
  }

  if (auto title = title_from_file_name(path)) return {*title, "filename"};
  return {"(unknown)", "none"};
}

#include "ingest/title_detection.h"

#include <array>
#include <memory>
#include <regex>
#include <string_view>

#include "ingest/pdf_document.h"
#include "ingest/pdf_text.h"

namespace {

constexpr std::array<const char*, 20> kSections = {
    "Introduction", "Abstract",      "Related Work",     "Background",       "Method",
    "Methods",      "Approach",      "Experiments",      "Results",          "Conclusion",
    "Conclusions",  "Discussion",    "References",       "Appendix",         "Acknowledgments",
    "Acknowledgements", "Preliminaries", "Preliminary",  "Overview",         "Motivation"};

constexpr std::array<const char*, 29> kVenueMarkers = {
    "USENIX",       "Proceedings",   "Annual",          "Technical",        "Symposium",
    "Workshop",     "Volume",        "Copyright",       "ISBN",             "ACM",
    "IEEE",         "NeurIPS",       "ICML",            "ICLR",             "CVPR",
    "NIPS",         "Computer Vision", "Pattern Recognition", "Machine Learning", "In Proceedings",
    "In Advances",  "\xC2\xA9",      "http://",         "https://",         "doi.org",
    "Conference Paper", "conference paper", "arXiv:",   "arxiv:"};

constexpr std::array<const char*, 12> kMonths = {"January", "February", "March",     "April",
                                                 "May",     "June",     "July",      "August",
                                                 "September", "October", "November", "December"};

constexpr std::array<const char*, 8> kMarkers = {"permission", "reproduce", "attribution is provided",
                                                 "License",    "license",   "Creative Commons",
                                                 "sponsored",  "scholarly"};

constexpr std::array<const char*, 16> kSentenceOpeners = {
    "Such ", "This ", "These ", "Those ",     "However ", "Although ", "But ",       "Therefore ",
    "We ",   "Our ",  "The ",   "In this ",   "In recent ", "Recently ", "While ",  "Despite "};

// The words that make a line worth testing as a reference heading.
constexpr std::array<const char*, 7> kRefWords = {"References", "REFERENCES", "Bibliography",
                                                  "BIBLIOGRAPHY", "Works Cited", "WORKS CITED",
                                                  "References and Notes"};
// The words a page must contain before its lines are tested.
constexpr std::array<const char*, 4> kRefPageWords = {"References", "REFERENCES", "Bibliography",
                                                      "BIBLIOGRAPHY"};

struct RefPattern {
  std::string word;
  std::regex numbered;  // must match the whole line
  std::regex trailing;  // searched anywhere in the line
};

const std::vector<RefPattern>& patterns() {
  static const std::vector<RefPattern> table = [] {
    std::vector<RefPattern> built;
    for (const char* word : kRefWords) {
      std::string w = word;
      built.push_back({w, std::regex("^\\d+\\.?\\s*" + w + "\\s*\\.?\\s*$"),
                       std::regex("\\.\\s*" + w + "\\s*$")});
    }
    return built;
  }();
  return table;
}

const std::regex& loose_header() {
  static const std::regex re("^(?:\\d+\\.?\\s*)?(?:References|REFERENCES|Bibliography|BIBLIOGRAPHY)\\b");
  return re;
}

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

template <size_t N>
bool contains_any(const std::string& text, const std::array<const char*, N>& words) {
  for (const char* word : words) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

template <size_t N>
bool starts_with_any(const std::string& text, const std::array<const char*, N>& words) {
  for (const char* word : words) {
    if (std::string_view(text).substr(0, std::string_view(word).size()) == word) return true;
  }
  return false;
}

// Patterns anchored with "^" can only match at the first byte; checking there
// alone gives the same answer as a full search, without trying every offset.
bool search_from_start(const std::string& text, const std::regex& re) {
  return std::regex_search(text, re, std::regex_constants::match_continuous);
}

size_t count_char(const std::string& text, char c) {
  size_t n = 0;
  for (char x : text) n += (x == c);
  return n;
}

bool contains_year(const std::string& line) {
  for (size_t i = 0; i + 4 <= line.size(); ++i) {
    if (!is_digit(line[i]) || !is_digit(line[i + 1]) || !is_digit(line[i + 2]) || !is_digit(line[i + 3])) continue;
    int value = (line[i] - '0') * 1000 + (line[i + 1] - '0') * 100 + (line[i + 2] - '0') * 10 + (line[i + 3] - '0');
    if (value >= 1900 && value <= 2099) return true;
  }
  return false;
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

bool stops_title(const std::string& line, size_t limit) {
  if (line.size() < 3) return true;
  char first = line[0];
  if (!is_lower(first) && !is_upper(first)) return true;
  if (is_upper(first) && line.size() > limit) return true;
  if (looks_like_venue_header(line) || looks_like_author_line(line)) return true;
  if (is_upper(first) &&
      (line.find(',') != std::string::npos || (count_char(line, ' ') == 1 && line.size() < 25))) {
    return true;
  }
  if (looks_like_date_line(line) || looks_like_license_line(line) || line == "Abstract" ||
      line == "ABSTRACT") {
    return true;
  }
  if (line.size() < 5) return true;
  return contains_year(line);
}

// One line of a text for the heading scans: [start, end) without its "\n",
// and its content stripped of blanks, tabs and carriage returns at both ends.
struct ScannedLine {
  size_t position = 0;  // first byte that is not a blank, tab or carriage return
  size_t next = 0;      // where the following line starts
  std::string stripped;
};

ScannedLine scan_line(const std::string& text, size_t start) {
  size_t end = text.find('\n', start);
  ScannedLine line;
  line.next = end == std::string::npos ? text.size() : end + 1;
  if (end == std::string::npos) end = text.size();
  size_t first = start;
  while (first < end && is_blank(text[first])) ++first;
  size_t last = end;
  while (last > first && is_blank(text[last - 1])) --last;
  line.position = first;
  line.stripped = text.substr(first, last - first);
  return line;
}

}  // namespace

std::string trim(const std::string& text) {
  const char* kSpace = "\t\n\r ";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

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
  return title;
}

std::optional<std::string> title_from_bookmark(const std::string& title) {
  if (title.empty() || is_section_name(title)) return std::nullopt;
  // Numbered section headings: "1 Introduction", "I. INTRODUCTION".
  if (title.size() >= 2 && (is_digit(title[0]) || title[0] == 'I') && (title[1] == ' ' || title[1] == '.')) {
    return std::nullopt;
  }
  return title;
}

std::optional<std::string> title_from_first_page(const std::string& text) {
  std::vector<std::string> lines = split_lines(text);
  for (auto& line : lines) line = trim(line);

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

TitleResult extract_title(const pdf::PdfDocument& document, const std::string& path) {
  // A metadata or bookmark title that is not well-formed UTF-16 is not caught
  // here: it fails the whole extraction.
  std::u16string metadata = document.metadata_utf16("Title");
  if (!metadata.empty() && metadata.back() == u'\0') metadata.pop_back();
  if (auto title = title_from_metadata(Utf16leToUtf8(metadata))) return {*title, "metadata"};

  if (std::optional<std::u16string> bookmark = document.first_bookmark_title()) {
    if (!bookmark->empty() && bookmark->back() == u'\0') bookmark->pop_back();
    if (auto title = title_from_bookmark(Utf16leToUtf8(*bookmark))) return {*title, "bookmark"};
  }

  std::string first_page;
  try {
    if (std::unique_ptr<pdf::PdfPage> page = document.load_page(0)) {
      first_page = Utf16leToUtf8(page->text_utf16());
    }
  } catch (const std::exception&) {
    first_page.clear();
  }
  if (!first_page.empty()) {
    if (auto title = title_from_first_page(first_page)) return {*title, "first_page"};
  }

  if (auto title = title_from_file_name(path)) return {*title, "filename"};
  return {"(unknown)", "none"};
}

bool is_ref_header(const std::string& line) {
  std::string t = trim(line);
  if (t.empty() || !contains_any(t, kRefWords)) return false;
  for (const RefPattern& pattern : patterns()) {
    if (t == pattern.word || std::regex_match(t, pattern.numbered) || std::regex_search(t, pattern.trailing)) {
      return true;
    }
  }
  return false;
}

bool is_appendix_header(const std::string& line) {
  static const std::regex re(
      "^(Appendix|APPENDIX|Acknowledgment|ACKNOWLEDGMENT|Supplementary|SUPPLEMENTARY|Broader Impact|"
      "Discussion|Conclusion|Limitations|Ethics|Societal|Attention\\s+Visualizations|Checklist)");
  static const std::regex re_section("^[A-Z]\\s+[A-Z]{3,}");
  static const std::regex numbered_appendix("^\\d+(\\.\\d+)*\\s+(Appendix|APPENDIX|Proof|Experiment|Result|Discussion)");
  static const std::regex standalone_heading("^[A-Z][a-z]+\\s+[A-Z][a-z]+\\s*$");

  std::string t = trim(line);
  if (t.empty() || !(is_upper(t[0]) || is_digit(t[0]))) return false;
  return std::regex_match(t, re) || search_from_start(t, re_section) || std::regex_match(t, numbered_appendix) ||
         std::regex_match(t, standalone_heading);
}

bool is_reference_page(const std::string& page_text) {
  if (!contains_any(page_text, kRefPageWords)) return false;
  for (size_t start = 0; start < page_text.size();) {
    ScannedLine line = scan_line(page_text, start);
    start = line.next;
    if (line.stripped.empty()) continue;
    if (is_ref_header(line.stripped)) return true;
    // loose_header needs one of the page words; skip the search otherwise.
    if (line.stripped.size() >= 10 && contains_any(line.stripped, kRefPageWords) &&
        search_from_start(line.stripped, loose_header())) {
      return true;
    }
  }
  return false;
}

void cut_reference_list(const std::string& combined, const std::vector<size_t>& page_starts,
                        std::optional<int> reference_page, std::vector<std::string>& out) {
  auto slot_end = [&](size_t i) { return i + 1 < page_starts.size() ? page_starts[i + 1] : combined.size(); };
  auto keep_all = [&] {
    for (size_t i = 0; i < page_starts.size(); ++i) {
      out.push_back(combined.substr(page_starts[i], slot_end(i) - page_starts[i]));
    }
  };
  if (!reference_page || *reference_page < 0 || static_cast<size_t>(*reference_page) >= page_starts.size()) {
    keep_all();
    return;
  }

  // The heading: the first reference heading among the lines that start in
  // the reference page's slot.
  size_t r = static_cast<size_t>(*reference_page);
  std::optional<size_t> heading;
  for (size_t start = page_starts[r]; start < slot_end(r);) {
    ScannedLine line = scan_line(combined, start);
    start = line.next;
    if (!line.stripped.empty() && is_ref_header(line.stripped)) {
      heading = line.position;
      break;
    }
  }
  if (!heading) {
    keep_all();
    return;
  }
  const size_t h = *heading;

  // Text comes back from the first appendix-like heading after the heading's
  // first byte (the rest of the heading line is scanned as a line of its own).
  size_t appendix = combined.size();
  for (size_t start = h + 1; start < combined.size();) {
    ScannedLine line = scan_line(combined, start);
    start = line.next;
    if (!line.stripped.empty() && is_appendix_header(line.stripped)) {
      appendix = line.position;
      break;
    }
  }

  for (size_t i = 0; i < page_starts.size(); ++i) {
    size_t b = page_starts[i];
    size_t e = slot_end(i);
    if (e <= h) {
      out.push_back(combined.substr(b, e - b));
    } else if (b < h) {
      out.push_back(combined.substr(b, h - b));
    } else if (b > h) {
      size_t from = std::max(b, appendix);
      if (from < e) out.push_back(combined.substr(from, e - from));
    }
  }
}

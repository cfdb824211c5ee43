#include "ingest/reference_cut.h"

#include <algorithm>
#include <array>
#include <regex>

#include "ingest/paper_lines.h"
#include "base/ascii_text.h"

namespace {

// The character and line tests shared with the other paper heuristic.
using namespace paper_lines;

// The words that make a line worth testing as a reference heading.
constexpr std::array<const char*, 7> kRefWords = {"References", "REFERENCES", "Bibliography",
                                                  "BIBLIOGRAPHY", "Works Cited", "WORKS CITED",
                                                  "References and Notes"};
// The words a page must contain before its lines are tested.
constexpr std::array<const char*, 8> kRefPageWords = {"References", "REFERENCES", "Bibliography", "BIBLIOGRAPHY",
                                                      "Works Cited", "WORKS CITED", "Literature Cited",
                                                      "LITERATURE CITED"};

// Words that turn up in bibliography entries far more than in prose.
constexpr std::array<const char*, 25> kEntryMarkers = {
    "et al", "doi:", "DOI:", "doi.org", "arXiv", "http://", "https://", "pp.", "Vol.", "vol.",
    "Proc.", "Proceedings", "Journal", "Press", "Trans.", "In:", "Conference", "University Press",
    "ISBN", "Retrieved", "Publishing", "edition", "url:", "www.", "(cit. on"};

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

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Patterns anchored with "^" can only match at the first byte; checking there
// alone gives the same answer as a full search, without trying every offset.
bool search_from_start(const std::string& text, const std::regex& re) {
  return std::regex_search(text, re, std::regex_constants::match_continuous);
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


// A heading that may open the reference list: the forms is_ref_header knows,
// plus "Literature Cited" and headings numbered with a letter or a Roman
// numeral ("A. References", "VII. REFERENCES").
bool is_reference_heading_candidate(const std::string& line) {
  static const std::regex extra(
      "^(?:(?:\\d+(?:\\.\\d+)*|[IVX]+|[A-Z])\\.?\\s+)?(?:References|REFERENCES|Bibliography|BIBLIOGRAPHY|"
      "Works Cited|WORKS CITED|Literature Cited|LITERATURE CITED|References and Notes|Reference List)\\s*:?$");
  if (line.size() > 40) return is_ref_header(line);
  return is_ref_header(line) || std::regex_match(line, extra);
}
// A label that opens an entry: "[12]", "[Knu84]", "12.", "12)", "(12)".
bool starts_with_entry_label(const std::string& line) {
  if (line.empty()) return false;
  if (line[0] == '[') {
    size_t close = line.find(']');
    return close != std::string::npos && close > 1 && close <= 14;
  }
  size_t i = line[0] == '(' ? 1 : 0;
  size_t digits = i;
  while (digits < line.size() && is_digit(line[digits])) ++digits;
  if (digits == i || digits - i > 3 || digits >= line.size()) return false;
  char after = line[digits];
  // "3. Author" or "3) Author", but not a section number such as "8.1".
  bool spaced = digits + 1 < line.size() && line[digits + 1] == ' ';
  return ((after == '.' || after == ')') && spaced) ||
         (line[0] != '(' && after == ' ' && digits + 1 < line.size() && is_upper(line[digits + 1]) &&
          line.find(',') != std::string::npos);
}

// Volume and pages such as "12(3):45", "45:1-9", "pp 45-67", "45\u201367".
bool has_volume_pages(const std::string& line) {
  static const std::string kEnDash = "\xE2\x80\x93";
  for (size_t i = 0; i + 2 < line.size(); ++i) {
    if (!is_digit(line[i])) continue;
    char sep = line[i + 1];
    if ((sep == ':' || sep == '(' || sep == '-') && is_digit(line[i + 2])) return true;
    if (line.compare(i + 1, kEnDash.size(), kEnDash) == 0 && i + 4 < line.size() && is_digit(line[i + 4])) {
      return true;
    }
  }
  return false;
}

// Lines of `text` from `from` on, stripped, empty ones passed over, at most
// `limit` of them (up to `end`).
std::vector<std::string> lines_after(const std::string& text, size_t from, size_t end, size_t limit) {
  std::vector<std::string> lines;
  for (size_t start = from; start < end && lines.size() < limit;) {
    ScannedLine line = scan_line(text, start);
    start = line.next;
    if (!line.stripped.empty()) lines.push_back(line.stripped);
  }
  return lines;
}

size_t count_entry_lines(const std::vector<std::string>& lines) {
  size_t n = 0;
  for (const std::string& line : lines) n += looks_like_reference_entry(line);
  return n;
}

// A table of contents entry: four or more dot leaders (three close an
// ellipsis in prose).
bool has_dot_leaders(const std::string& line) {
  return line.find(". . . .") != std::string::npos || line.find(".....") != std::string::npos;
}

// The first line of an entry: a label, a number before a capitalised word,
// or an author (with initials, or "Surname, Name.") or a year early in the
// line ("Lassen, S. R.", "Author A. N., 2013", "ASTM (1991)"), as prose about
// citing rarely starts.
bool starts_entry(const std::string& line) {
  if (starts_with_entry_label(line)) return true;
  size_t digits = 0;
  while (digits < line.size() && is_digit(line[digits])) ++digits;
  if (digits > 0 && digits <= 3 && digits + 1 < line.size() && line[digits] == ' ' && is_upper(line[digits + 1])) {
    return true;
  }
  std::string head = line.substr(0, 60);
  static const std::regex surname_name("^[A-Z][a-z]+, [A-Z][a-z]+[.,]");
  // Full names, as some styles print them: "Michael Lawrence, Wolfgang Huber, ...".
  static const std::regex full_names("^[A-Z][a-z]+ [A-Z][a-z]+, [A-Z][a-z]+ [A-Z]");
  return has_author_initials(head) || contains_year(head) || search_from_start(head, surname_name) ||
         search_from_start(head, full_names);
}

// Whether the lines after a heading read like entries: the first opens an
// entry, and two of the first four, or half of the first twelve, read like
// entries (or the list has no more than three lines). Lines under eight bytes
// (page and line numbers, scraps of a watermark) are passed over, and the
// look-ahead stops at an appendix-like heading.
bool confirmed_by_entries(const std::string& text, size_t after_heading) {
  std::vector<std::string> next;
  // An entry label alone on its line ("[1]") opens the entry below it.
  bool label_first = false;
  for (size_t start = after_heading; start < text.size() && next.size() < 12;) {
    ScannedLine line = scan_line(text, start);
    start = line.next;
    if (line.stripped.size() < 8) {
      label_first = label_first || (next.empty() && starts_with_entry_label(line.stripped));
      continue;
    }
    if (is_appendix_header(line.stripped) && !looks_like_reference_entry(line.stripped)) break;
    next.push_back(line.stripped);
  }
  size_t head = 0, entries = 0;
  for (size_t i = 0; i < next.size(); ++i) {
    bool entry = looks_like_reference_entry(next[i]);
    entries += entry;
    if (i < 4) head += entry;
  }
  if (next.empty() || !(label_first || starts_entry(next.front()))) return false;
  // A list of one or two entries before the end of the text (a running
  // footer may follow).
  if (next.size() <= 3) return true;
  return head >= 2 || (entries >= 2 && entries * 2 >= next.size());
}

// Whether the line at `position` sits in a table of contents: two or more
// lines with dot leaders among the seventeen lines around it.
bool inside_table_of_contents(const std::string& text, size_t position) {
  // Back to the start of the eighth line before this one.
  size_t from = text.rfind('\n', position == 0 ? 0 : position - 1);
  for (int lines = 0; from != std::string::npos && from > 0 && lines < 8; ++lines) {
    from = text.rfind('\n', from - 1);
  }
  from = from == std::string::npos ? 0 : from + 1;
  size_t leaders = 0;
  for (size_t start = from, seen = 0; start < text.size() && seen < 17; ++seen) {
    ScannedLine line = scan_line(text, start);
    start = line.next;
    if (has_dot_leaders(line.stripped)) ++leaders;
  }
  return leaders >= 2;
}

// A page slot that reads as ordinary prose: several lines, few of which look
// like bibliography entries. Such a page is never dropped with a reference list.
bool reads_as_prose(const std::string& text, size_t begin, size_t end) {
  std::vector<std::string> lines = lines_after(text, begin, end, static_cast<size_t>(-1));
  if (lines.size() < 4) return false;
  return count_entry_lines(lines) * 4 < lines.size();
}

}  // namespace

bool is_ref_header(const std::string& line) {
  std::string t = trim_ascii(line);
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

  std::string t = trim_ascii(line);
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
    if (is_reference_heading_candidate(line.stripped)) return true;
    // loose_header needs one of the page words; skip the search otherwise.
    if (line.stripped.size() >= 10 && contains_any(line.stripped, kRefPageWords) &&
        search_from_start(line.stripped, loose_header())) {
      return true;
    }
  }
  return false;
}

bool looks_like_reference_entry(const std::string& line) {
  std::string t = trim_ascii(line);
  if (t.size() < 4) return false;
  if (has_dot_leaders(t)) return false;
  return starts_with_entry_label(t) || contains_year(t) || has_author_initials(t) || contains_any(t, kEntryMarkers) ||
         has_volume_pages(t);
}

std::optional<size_t> find_reference_heading(const std::string& text, size_t from) {
  for (size_t start = from; start < text.size();) {
    ScannedLine line = scan_line(text, start);
    start = line.next;
    if (line.stripped.empty() || (!contains_any(line.stripped, kRefWords) && !contains_any(line.stripped, kRefPageWords))) {
      continue;
    }
    if (is_reference_heading_candidate(line.stripped) && !inside_table_of_contents(text, line.position) &&
        confirmed_by_entries(text, line.next)) {
      return line.position;
    }
  }
  return std::nullopt;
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

  // The heading: the first confirmed reference heading from the reference
  // page on. A heading that nothing entry-like follows (a table of contents,
  // a section about citing) cuts nothing.
  std::optional<size_t> heading = find_reference_heading(combined, page_starts[static_cast<size_t>(*reference_page)]);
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
  // ... or earlier, from the first whole page that would be dropped although
  // it reads as prose: what follows the list is then not recognised, and
  // keeping it costs a few stray entries at most.
  for (size_t i = 0; i < page_starts.size(); ++i) {
    size_t b = page_starts[i];
    if (b <= h || b >= appendix) continue;
    if (reads_as_prose(combined, b, slot_end(i))) {
      appendix = b;
      break;
    }
  }

  for (size_t i = 0; i < page_starts.size(); ++i) {
    size_t b = page_starts[i];
    size_t e = slot_end(i);
    if (e <= h) {
      out.push_back(combined.substr(b, e - b));
    } else if (b < h) {
      // An appendix that starts on the heading's own page comes back too.
      std::string kept = combined.substr(b, h - b);
      if (appendix > h && appendix < e) kept += combined.substr(appendix, e - appendix);
      out.push_back(std::move(kept));
    } else if (b > h) {
      size_t from = std::max(b, appendix);
      if (from < e) out.push_back(combined.substr(from, e - from));
    }
  }
}

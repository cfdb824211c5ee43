// Text quality of parse_pdf_pages_only on real scholarly PDFs: exact titles,
// correct reference cuts and the share of body words that reach the index,
// against ground truth written by hand (pdf_quality_truth.tsv beside this
// file). It also times the paper extraction against the plain page loop
// (parse_pdf_file) on the same files, so that the cost of the title and the
// cut shows as a ratio.
//
// The PDFs are not part of the repository: they come with Debian's
// texlive-publishers-doc package (scripts/install-deps.sh installs it); a
// paper whose file is missing is reported and left out of the figures.
//
// A second set, Bioconductor vignettes (pdf_quality_truth_bioc.tsv), comes
// from scripts/fetch-bench-vignettes.sh.
//
// Run: build/bench/ingest/pdf_quality_bench [truth.tsv] [pdf root]
//   defaults: the truth file in this source folder, /usr/share/doc/texlive-doc
//   second set: bench/ingest/pdf_quality_truth_bioc.tsv
//               /tmp/lf-bench-vignettes/usr/lib/R/site-library
//
// Definitions:
// - title exact: the extracted title equals the true title after folding
//   ASCII case, collapsing blanks, dropping footnote marks (* ∗ † ‡ § ¶ ?)
//   and reading ’ as '. "LaTeX" printed as "LATEX" is the same word then.
// - cut: the 1-based page where the kept text first differs from the page
//   text (the page that holds the reference heading), 0 when every page is
//   kept whole; correct when it equals the true reference page.
// - body words kept: the words pdftotext finds on the pages before the true
//   reference page, counted with repeats, that also appear in the kept text
//   (a word counts at most as often as the kept text has it).
// - appendix words kept: the same for the pages from the true appendix page on.
// - ligatures: papers whose pdftotext text has broken ligatures (U+001B..
//   U+001F; the reference text is repaired before counting), stored texts
//   (kept pages and title) with control characters other than tab, line feed
//   and form feed, and for words usually set with a ligature the papers
//   whose body holds the word (index terms of the repaired pdftotext body)
//   against those whose kept text gives the same term.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/platform.h"
#include "ingest/pdf_document.h"
#include "bench/ingest/word_counts.h"
#include "ingest/ingest_state.h"
#include "ingest/pdf_text.h"
#include "base/file_reading.h"
#include "base/utf16.h"
#include "ingest/text_layer_repair.h"
#include "text_search/text_processor.h"

#ifndef LF_SOURCE_DIR
#define LF_SOURCE_DIR "."
#endif

namespace {

using Clock = std::chrono::steady_clock;

struct Paper {
  std::string path;
  std::string title;
  int reference_page = 0;
  int appendix_page = 0;
};

std::vector<Paper> read_truth(const std::string& file, const std::string& root) {
  std::vector<Paper> papers;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::stringstream split(line);
    std::string field;
    while (std::getline(split, field, '\t')) fields.push_back(field);
    if (fields.size() < 4) continue;
    papers.push_back({root + "/" + fields[0], fields[1], std::stoi(fields[2]), std::stoi(fields[3])});
  }
  return papers;
}

std::string normalise_title(const std::string& title) {
  static const std::vector<std::string> kMarks = {"\xE2\x88\x97", "\xE2\x80\xA0", "\xE2\x80\xA1", "\xC2\xA7",
                                                  "\xC2\xB6", "*", "?"};
  std::string text = title;
  for (const std::string& mark : kMarks) {
    for (size_t at; (at = text.find(mark)) != std::string::npos;) text.erase(at, mark.size());
  }
  for (size_t at; (at = text.find("\xE2\x80\x99")) != std::string::npos;) text.replace(at, 3, "'");
  std::string out;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!out.empty() && out.back() != ' ') out += ' ';
      continue;
    }
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == ',' || out.back() == '.')) out.pop_back();
  return out;
}

// kept / total of the words of `reference` found in `kept`; -1 when `reference` has none.
double share_kept(const std::string& reference, const std::map<std::string, int>& kept) {
  long total = 0, found = 0;
  for (const auto& [word, n] : count_words(reference)) {
    total += n;
    auto it = kept.find(word);
    if (it != kept.end()) found += std::min(n, it->second);
  }
  return total == 0 ? -1 : static_cast<double>(found) / total;
}

// pdftotext's text of the pages, with its broken ligatures repaired as the
// extraction repairs its own (pdftotext shows the same control characters).
std::string pdftotext_pages(const std::string& path, int first, int last, int* broken_ligatures = nullptr) {
  std::string out;
  if (last < first) return out;
  run_program({"pdftotext", "-q", "-f", std::to_string(first), "-l", std::to_string(last), path, "-"}, &out);
  if (broken_ligatures != nullptr) {
    *broken_ligatures = static_cast<int>(std::count_if(out.begin(), out.end(), [](char c) { return c >= 0x1B && c <= 0x1F; }));
  }
  return repair_text_layer_utf8(out);
}

// Control characters other than tab, line feed and form feed.
int count_control_characters(const std::string& text) {
  return static_cast<int>(std::count_if(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\f';
  }));
}

// Words written with a ligature in most fonts: a search for each must find
// every paper whose body holds it.
const std::vector<std::string> kLigatureWords = {
    "first", "different", "difference", "coefficient", "coefficients", "effect", "effects", "efficient",
    "figure", "field", "file", "files", "filter", "final", "find", "fit", "flow", "office", "specific",
    "significant", "define", "defined", "affect", "influence", "flexible", "offer", "suffix", "official"};

std::set<std::string> index_terms(const std::string& text) {
  std::vector<std::string> terms = TextProcessor::process(text);
  return std::set<std::string>(terms.begin(), terms.end());
}

// Each page's text as the extraction reads it ("" for a page without text).
std::vector<std::string> page_texts(const std::string& path) {
  std::vector<std::string> texts;
  std::vector<char> bytes = ReadFile(path.c_str());
  std::lock_guard<std::mutex> lock(ingest_state().pdf_library.g_pdfium_mutex);
  pdf::LoadError error = pdf::kLoadOk;
  auto document = pdf::PdfDocument::load(bytes.data(), bytes.size(), &error);
  if (!document) return texts;
  for (int i = 0; i < document->page_count(); ++i) {
    std::string text;
    try {
      if (auto page = document->load_page(i)) text = Utf16leToUtf8(page->text_utf16());
    } catch (const std::exception&) {
      text.clear();
    }
    texts.push_back(text);
  }
  return texts;
}

// The 1-based page whose kept text first differs from its full text; 0 when
// every page is kept whole.
int cut_page(const std::vector<std::string>& full, const std::vector<std::string>& kept) {
  size_t j = 0;
  for (size_t i = 0; i < full.size(); ++i) {
    std::string whole = full[i].empty() ? "" : full[i] + "\n";
    if (j < kept.size() && kept[j] == whole) {
      ++j;
      continue;
    }
    return static_cast<int>(i) + 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string truth = argc > 1 ? argv[1] : std::string(LF_SOURCE_DIR) + "/bench/ingest/pdf_quality_truth.tsv";
  std::string root = argc > 2 ? argv[2] : "/usr/share/doc/texlive-doc";
  std::vector<Paper> papers = read_truth(truth, root);
  if (papers.empty()) {
    std::fprintf(stderr, "no papers in %s\n", truth.c_str());
    return 1;
  }
  ensurePdfiumInitialized();

  int measured = 0, titles_exact = 0, cuts_correct = 0, below_goal = 0;
  int papers_with_broken_ligatures = 0, papers_with_controls = 0;
  std::map<std::string, std::pair<int, int>> ligature_word_hits;  // word: papers expected, papers found
  double min_body = 2, min_appendix = 2, sum_body = 0;
  double seconds_pages_only = 0, seconds_plain = 0;
  for (const Paper& paper : papers) {
    std::ifstream probe(paper.path);
    if (!probe) {
      std::printf("MISSING %s\n", paper.path.c_str());
      continue;
    }
    ++measured;
    std::vector<std::string> kept;
    std::string title;
    auto start = Clock::now();
    parse_pdf_pages_only(paper.path, kept, title);
    seconds_pages_only += std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<std::string> plain;
    start = Clock::now();
    parse_pdf_file(paper.path, plain);
    seconds_plain += std::chrono::duration<double>(Clock::now() - start).count();

    std::vector<std::string> full = page_texts(paper.path);
    std::string kept_text;
    for (const std::string& slot : kept) kept_text += slot;
    std::map<std::string, int> kept_words = count_words(kept_text);

    int last_body = paper.reference_page > 0 ? paper.reference_page - 1 : static_cast<int>(full.size());
    int broken = 0;
    const std::string reference_body = pdftotext_pages(paper.path, 1, last_body, &broken);
    double body = share_kept(reference_body, kept_words);
    papers_with_broken_ligatures += broken > 0;
    const int controls = count_control_characters(kept_text) + count_control_characters(title);
    papers_with_controls += controls > 0;
    if (controls > 0) std::printf("CONTROL CHARACTERS %d in %s\n", controls, paper.path.c_str());
    const std::set<std::string> expected_terms = index_terms(reference_body);
    const std::set<std::string> kept_terms = index_terms(kept_text);
    for (const std::string& word : kLigatureWords) {
      const std::vector<std::string> term = TextProcessor::process(word);
      if (term.size() != 1 || !expected_terms.count(term[0])) continue;
      ++ligature_word_hits[word].first;
      if (kept_terms.count(term[0])) {
        ++ligature_word_hits[word].second;
      } else {
        std::printf("LIGATURE WORD %s not found in %s\n", word.c_str(), paper.path.c_str());
      }
    }
    if (body < 0) body = 1;
    double appendix = -1;
    if (paper.appendix_page > 0) {
      appendix = share_kept(pdftotext_pages(paper.path, paper.appendix_page, static_cast<int>(full.size())),
                            kept_words);
      if (appendix >= 0) min_appendix = std::min(min_appendix, appendix);
    }
    bool title_ok = normalise_title(title) == normalise_title(paper.title);
    int cut = cut_page(full, kept);
    bool cut_ok = cut == paper.reference_page;
    titles_exact += title_ok;
    cuts_correct += cut_ok;
    min_body = std::min(min_body, body);
    sum_body += body;
    below_goal += body < 0.97;
    std::string name = paper.path.substr(root.size() + 1);
    std::printf("%-4s %-4s body %5.1f%%%s  cut %d (true %d)  %s\n", title_ok ? "ok" : "BAD", cut_ok ? "ok" : "BAD",
                body * 100,
                appendix >= 0 ? (" appendix " + std::to_string(static_cast<int>(appendix * 100)) + "%").c_str() : "",
                cut, paper.reference_page, name.c_str());
    if (!title_ok) std::printf("       title got  [%s]\n       title want [%s]\n", title.c_str(), paper.title.c_str());
  }
  if (measured == 0) {
    std::fprintf(stderr, "none of the papers is installed under %s\n", root.c_str());
    return 1;
  }
  std::printf("\npapers %d: titles exact %.1f%% (%d), cuts correct %.1f%% (%d), body words kept: min %.1f%%, "
              "mean %.1f%%, papers below 97%%: %d, appendix words kept: min %.1f%%\n",
              measured, 100.0 * titles_exact / measured, titles_exact, 100.0 * cuts_correct / measured, cuts_correct,
              min_body * 100, sum_body * 100 / measured, below_goal, min_appendix > 1 ? 100.0 : min_appendix * 100);
  int expected_hits = 0, found_hits = 0;
  for (const auto& [word, hits] : ligature_word_hits) {
    expected_hits += hits.first;
    found_hits += hits.second;
  }
  std::printf("ligatures: %d papers with broken ligatures in pdftotext's text; stored texts with control characters: "
              "%d; %zu ligature words, papers found %d of %d\n",
              papers_with_broken_ligatures, papers_with_controls, ligature_word_hits.size(), found_hits, expected_hits);
  std::printf("time: parse_pdf_pages_only %.2f s, parse_pdf_file %.2f s on the same files (ratio %.3f)\n",
              seconds_pages_only, seconds_plain, seconds_pages_only / seconds_plain);
  return 0;
}

// Scanned papers: how much of a paper's text OCR gets back, whether the
// paper is still found, how fast pages are recognised, and what the check
// for scanned pages costs a text PDF.
//
// Scanned copies: the first 20 papers of an evaluation set with at most 8
// pages, each page rendered by pdftoppm (300 dpi, grey) and the images
// wrapped in a PDF by img2pdf, so the copies carry no text layer.
//
// Figures:
// - words found: of the words of the original's text layer (every page,
//   counted with repeats, as pdf_quality_bench counts them), the share found
//   in the text recognised on the scanned copy's pages.
// - known-item MRR@10: one query per paper, the three rarest words (of four
//   letters or more, rarest across the set) of one page of the ORIGINAL (what
//   a reader remembers), searched in an index that holds the recognised
//   copies and, as distractors, the text layers of the set's other papers;
//   the reciprocal rank of the paper among the distinct papers of the page
//   ranking, 0 past rank 10.
// - OCR pages/s per core: recognised pages over the recognising process's
//   CPU seconds (one thread: OMP_THREAD_LIMIT=1, as in the PDF workers).
// - text PDF cost: CPU seconds of parse_pdf_pages_only with recognition on
//   against recognition off, on the text originals of the set (not the
//   scanned ones), in five rounds whose order alternates.
//
// Run: build/bench/ocr_bench [truth.tsv] [pdf root] [text-only]
//   defaults: bench/ingest/pdf_quality_truth_bioc.tsv and
//   /tmp/lf-bench-vignettes/usr/lib/R/site-library (scripts/fetch-bench-vignettes.sh).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/platform.h"
#include "bench/ingest/word_counts.h"
#include "ingest/ocr_cache.h"
#include "ingest/page_recognizer.h"
#include "ingest/pdf_stage.h"
#include "ingest/pdf_text.h"
#include "base/file_digest.h"
#include "ingest/scanned_pages.h"
#include "ingest/text_layer_repair.h"
#include "text_search/inverted_index.h"
#include "text_search/searcher.h"
#include "text_search/text_processor.h"

#ifndef LF_SOURCE_DIR
#define LF_SOURCE_DIR "."
#endif

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kScannedPapers = 20;
constexpr int kMaxScannedPages = 8;

std::vector<std::string> read_truth_paths(const std::string& file, const std::string& root) {
  std::vector<std::string> paths;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::string path = root + "/" + line.substr(0, line.find('\t'));
    if (fs::exists(path)) paths.push_back(path);
  }
  return paths;
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Renders `original` page by page and wraps the images in `scanned`.
bool make_scanned_copy(const std::string& original, const std::string& scanned, const std::string& work) {
  fs::create_directories(work);
  if (run_program({"pdftoppm", "-r", "300", "-gray", "-png", original, work + "/p"}) != 0) return false;
  std::vector<std::string> images;
  for (const auto& entry : fs::directory_iterator(work)) images.push_back(entry.path().string());
  std::sort(images.begin(), images.end());
  std::vector<std::string> command = {"img2pdf", "-o", scanned};
  command.insert(command.end(), images.begin(), images.end());
  const bool ok = !images.empty() && run_program(command) == 0;
  fs::remove_all(work);
  return ok;
}

std::string join(const std::vector<std::string>& pages) {
  std::string text;
  for (const std::string& page : pages) text += page + "\n";
  return text;
}

// The three rarest words (four letters or more) of the page, rarity by the
// number of papers of the set that hold the word.
std::string known_item_query(const std::string& page, const std::map<std::string, int>& papers_with_word) {
  std::vector<std::pair<int, std::string>> candidates;
  for (const auto& [word, n] : count_words(page)) {
    (void)n;
    if (word.size() < 4 || !std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; })) continue;
    if (TextProcessor::process(word).empty()) continue;
    auto it = papers_with_word.find(word);
    candidates.emplace_back(it == papers_with_word.end() ? 0 : it->second, word);
  }
  std::sort(candidates.begin(), candidates.end());
  std::string query;
  for (size_t i = 0; i < candidates.size() && i < 3; ++i) query += (query.empty() ? "" : " ") + candidates[i].second;
  return query;
}

}  // namespace

int main(int argc, char** argv) {
  // Recognition on one core, as in the workers: the OpenMP runtime reads the
  // limit when it loads, so the process starts again with it set.
  if (std::getenv("OMP_THREAD_LIMIT") == nullptr) {
    ::setenv("OMP_THREAD_LIMIT", "1", 1);
    ::execv("/proc/self/exe", argv);
  }
  const std::string truth = argc > 1 ? argv[1] : std::string(LF_SOURCE_DIR) + "/bench/ingest/pdf_quality_truth_bioc.tsv";
  const std::string root = argc > 2 ? argv[2] : "/tmp/lf-bench-vignettes/usr/lib/R/site-library";
  const std::vector<std::string> papers = read_truth_paths(truth, root);
  if (papers.empty()) {
    std::fprintf(stderr, "no papers of %s under %s\n", truth.c_str(), root.c_str());
    return 1;
  }
  ensurePdfiumInitialized();
  PageRecognizer recognizer("eng");
  if (!recognizer.load()) {
    std::fprintf(stderr, "%s\n", recognizer.error().c_str());
    return 1;
  }
  const fs::path work = fs::temp_directory_path() / ("lf-ocr-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  OcrCache cache((work / "cache").string());

  // Text layers of the whole set.
  std::vector<std::vector<std::string>> originals(papers.size());
  std::map<std::string, int> papers_with_word;
  for (size_t i = 0; i < papers.size(); ++i) {
    parse_pdf_file(papers[i], originals[i]);
    for (const auto& [word, n] : count_words(join(originals[i]))) {
      (void)n;
      ++papers_with_word[word];
    }
  }

  // Scanned copies, recognised ("text-only": only the text PDF cost).
  const bool text_only = argc > 3 && std::string(argv[3]) == "text-only";
  std::vector<size_t> scanned_of;  // paper index of each copy
  std::vector<std::string> scanned_paths;
  for (size_t i = 0; i < papers.size() && !text_only && scanned_of.size() < kScannedPapers; ++i) {
    if (originals[i].empty() || static_cast<int>(originals[i].size()) > kMaxScannedPages) continue;
    const std::string copy = (work / ("scan" + std::to_string(i) + ".pdf")).string();
    if (!make_scanned_copy(papers[i], copy, (work / "pages").string())) {
      std::printf("could not scan %s\n", papers[i].c_str());
      continue;
    }
    scanned_of.push_back(i);
    scanned_paths.push_back(copy);
  }

  InvertedIndex& index = mydocs_private_text_index();
  index.load_index((work / "index").string());
  int recognised_pages = 0;
  double ocr_cpu = 0, ocr_wall = 0;
  long words_total = 0, words_found = 0;
  std::set<size_t> scanned_set(scanned_of.begin(), scanned_of.end());
  for (size_t k = 0; k < scanned_of.size(); ++k) {
    const size_t i = scanned_of[k];
    PageOcr ocr;
    ocr.recognizer = &recognizer;
    ocr.cache = &cache;
    ocr.on_page_done = [&] { ++recognised_pages; };
    std::vector<std::string> pages;
    std::string title;
    const double cpu0 = cpu_seconds();
    const auto wall0 = Clock::now();
    parse_pdf_pages_only(scanned_paths[k], pages, title, &ocr);
    ocr_cpu += cpu_seconds() - cpu0;
    ocr_wall += std::chrono::duration<double>(Clock::now() - wall0).count();
    // Every page's recognised text, references included, from the cache.
    std::string recognised;
    const std::string identity = getFileSHA256(scanned_paths[k]);
    for (size_t p = 0; p < originals[i].size() + 4; ++p) {
      if (auto text = cache.find(identity, static_cast<int>(p) + 1, "eng")) recognised += *text + "\n";
    }
    const std::map<std::string, int> found = count_words(recognised);
    long total = 0, hit = 0;
    for (const auto& [word, n] : count_words(join(originals[i]))) {
      total += n;
      auto it = found.find(word);
      if (it != found.end()) hit += std::min(n, it->second);
    }
    words_total += total;
    words_found += hit;
    std::printf("%5.1f%% words  %2zu pages  title [%s]  %s\n", total ? 100.0 * hit / total : 100.0,
                originals[i].size(), title.c_str(), papers[i].c_str());
    apply_parsed_pdf(scanned_paths[k], "scan:" + papers[i], true, title, pages);
  }
  // Distractors: the text layers of the other papers.
  for (size_t i = 0; i < papers.size(); ++i) {
    if (scanned_set.count(i)) continue;
    std::vector<std::string> pages;
    std::string title;
    parse_pdf_pages_only(papers[i], pages, title);
    apply_parsed_pdf(papers[i], "text:" + papers[i], true, title, pages);
  }
  index.commit();
  Searcher searcher(index);
  double reciprocal_sum = 0;
  int missed = 0;
  for (size_t k = 0; k < scanned_of.size(); ++k) {
    const size_t i = scanned_of[k];
    // A page from the middle of the paper.
    const std::string query = known_item_query(originals[i][originals[i].size() / 2], papers_with_word);
    std::vector<std::string> ranked;
    for (int32_t id : searcher.search(query, 50, 0)) {
      const DocumentMeta* meta = index.getDocumentMeta(id);
      if (meta == nullptr) continue;
      if (std::find(ranked.begin(), ranked.end(), meta->fileName) == ranked.end()) ranked.push_back(meta->fileName);
    }
    const auto at = std::find(ranked.begin(), ranked.end(), "scan:" + papers[i]);
    const long rank = at == ranked.end() ? 0 : (at - ranked.begin()) + 1;
    if (rank >= 1 && rank <= 10) {
      reciprocal_sum += 1.0 / static_cast<double>(rank);
    } else {
      ++missed;
    }
    std::printf("rank %ld  query [%s]  %s\n", rank, query.c_str(), papers[i].c_str());
  }

  // The check's cost on text PDFs: recognition on against off, alternating.
  double seconds_on = 0, seconds_off = 0;
  int rendered = 0;
  for (int round = 0; round < 5; ++round) {
    for (int mode = round % 2; mode < 2 + round % 2; ++mode) {
      PageOcr ocr;
      ocr.recognizer = &recognizer;
      ocr.on_pages_found = [&](int n) { rendered += n; };
      // CPU seconds: the machine is shared, and wall time swings with its load.
      const double start = cpu_seconds();
      for (size_t i = 0; i < papers.size(); ++i) {
        if (scanned_set.count(i)) continue;
        std::vector<std::string> pages;
        std::string title;
        parse_pdf_pages_only(papers[i], pages, title, mode % 2 == 0 ? &ocr : nullptr);
      }
      (mode % 2 == 0 ? seconds_on : seconds_off) += cpu_seconds() - start;
    }
  }

  // The check itself, apart from the noise of whole parses: one pass of
  // page_needs_ocr over every page text of the set, a hundred times.
  size_t checked_pages = 0;
  const double check_start = cpu_seconds();
  for (int repeat = 0; repeat < 100; ++repeat) {
    for (const std::vector<std::string>& pages : originals) {
      for (const std::string& page : pages) checked_pages += page_needs_ocr(page) ? 2 : 1;
    }
  }
  const double check_seconds = (cpu_seconds() - check_start) / 100;

  std::printf("\nscanned copies %zu (%d pages recognised): words found %.1f%% (%ld of %ld), known-item MRR@10 %.3f "
              "(%d missed the top 10)\n",
              scanned_of.size(), recognised_pages, words_total ? 100.0 * words_found / words_total : 0.0, words_found,
              words_total, scanned_of.empty() ? 0.0 : reciprocal_sum / static_cast<double>(scanned_of.size()), missed);
  std::printf("OCR: %.2f pages/s per core (%.1f CPU s), %.2f pages/s wall (%.1f s), 300 dpi grey\n",
              ocr_cpu > 0 ? recognised_pages / ocr_cpu : 0.0, ocr_cpu, ocr_wall > 0 ? recognised_pages / ocr_wall : 0.0,
              ocr_wall);
  std::printf("text PDFs (%zu papers, 5 rounds, order alternating): recognition on %.2f CPU s, off %.2f CPU s, ratio "
              "%.3f; pages rendered: %d\n",
              papers.size() - scanned_of.size(), seconds_on, seconds_off, seconds_off > 0 ? seconds_on / seconds_off : 0.0,
              rendered / 5);
  std::printf("the check alone: %.4f CPU s a pass over the set's pages (%.2f%% of one parse pass off)\n",
              check_seconds, seconds_off > 0 ? 100.0 * check_seconds / (seconds_off / 5) : 0.0);
  (void)checked_pages;
  fs::remove_all(work);
  return 0;
}

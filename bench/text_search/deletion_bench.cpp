// Deleting sources from a full-text index: query latency with 10 % of the
// sources deleted against the same index before, the time one deletion
// takes, and the index directory's bytes before deleting, after deleting and
// after the merge that drops the deleted pages.
//
// Corpus: N pages (default 100,000) of bench/text_search/corpus.h, sources
// of ten pages, sealed in segments of 32768 pages as the service seals them
// and persisted. Queries: 200 two-word queries (a common word OR a rarer
// one, minShouldMatch 0.5, top 10), each run 3 times after one warm-up; p50
// and p99 over all runs. The lookup of a source's pages is timed alone, then
// every tenth source is deleted one by one (each call timed), the queries are run again on the same index, and the
// directory is reopened with merging on (threshold 1), which joins every
// segment into one without the deleted pages.
//
// Run: build/bench/text_search/deletion_bench [pages]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/text_search/corpus.h"
#include "text_search/index_files.h"
#include "text_search/inverted_index.h"
#include "text_search/searcher.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  return values[at];
}

uint64_t directory_bytes(const std::string& dir) {
  uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) total += entry.file_size();
  return total;
}

struct Latency {
  double p50 = 0;
  double p99 = 0;
};

Latency run_queries(InvertedIndex& index, const std::vector<std::string>& queries) {
  Searcher searcher(index);
  std::vector<double> times;
  for (const auto& query : queries) {
    searcher.search(query, 10, 0.5);  // warm-up
    for (int r = 0; r < 3; ++r) {
      const auto start = Clock::now();
      searcher.search(query, 10, 0.5);
      times.push_back(ms_since(start));
    }
  }
  return {percentile(times, 0.5), percentile(times, 0.99)};
}

}  // namespace

int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::atoi(argv[1]) : 100000;
  const std::string dir = fs::temp_directory_path() / ("deletion_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  bench_corpus::Corpus corpus;

  // Queries from the corpus vocabulary: common words and rarer ones.
  std::vector<std::string> queries;
  {
    std::mt19937 rng(7);
    const std::vector<std::string> common = {"model", "data", "results", "study", "analysis", "method",
                                             "system", "effect", "network", "neural", "protein", "climate"};
    std::vector<std::string> rare;
    for (int i = 0; i < 400; ++i) {
      bench_corpus::Page p = corpus.page(i * 37 % pages);
      std::vector<std::string> words;
      std::string word;
      for (char c : p.doc.text) {
        if (c == ' ') {
          if (word.size() > 7) words.push_back(word);
          word.clear();
        } else {
          word += c;
        }
      }
      if (!words.empty()) rare.push_back(words[rng() % words.size()]);
    }
    for (int i = 0; i < 200; ++i) queries.push_back(common[rng() % common.size()] + " " + rare[rng() % rare.size()]);
  }

  InvertedIndex index(32768, 32768, std::chrono::milliseconds(0), 1000);
  index.setResidentBudget(size_t{64} << 30);
  index.load_index(dir);
  const auto build_start = Clock::now();
  const int sources = (pages + bench_corpus::Corpus::kPagesPerSource - 1) / bench_corpus::Corpus::kPagesPerSource;
  for (int s = 0; s < sources; ++s) {
    std::vector<Document> docs;
    std::vector<DocumentMeta> metas;
    for (int i = s * bench_corpus::Corpus::kPagesPerSource;
         i < std::min(pages, (s + 1) * bench_corpus::Corpus::kPagesPerSource); ++i) {
      bench_corpus::Page p = corpus.page(i);
      docs.push_back(std::move(p.doc));
      metas.push_back(std::move(p.meta));
    }
    index.recordSourceIdentity(metas.front().fileHash);
    index.addDocuments(docs, metas);
  }
  index.commit();
  std::printf("pages %d, sources %d, built in %.1f s, segments %zu\n", pages, sources, ms_since(build_start) / 1000,
              index.getView().segments.size());

  const uint64_t bytes_before = directory_bytes(dir);
  const Latency before = run_queries(index, queries);

  // The lookup a deletion starts with, alone: the rest of a deletion is the
  // atomic rewrite of `deleted_pages` (two fsyncs) and a new snapshot. The
  // first lookup builds the per-segment source tables.
  std::vector<double> lookup_times;
  for (int s = 5; s < sources; s += 10) {
    const auto start = Clock::now();
    index.pagesOfSource(s);
    lookup_times.push_back(ms_since(start));
  }

  std::vector<double> delete_times;
  size_t deleted_pages = 0;
  for (int s = 0; s < sources; s += 10) {
    const auto start = Clock::now();
    deleted_pages += index.deleteSource(s);
    delete_times.push_back(ms_since(start));
  }
  const uint64_t bytes_deleted = directory_bytes(dir);
  const Latency after = run_queries(index, queries);

  // Reopen with merging on: every segment joins one, the deleted pages left out.
  uint64_t bytes_merged = 0;
  size_t left_deleted = 0;
  double merge_ms = 0;
  {
    InvertedIndex merging(32768, 32768, std::chrono::milliseconds(0), 1);
    merging.setResidentBudget(size_t{64} << 30);
    merging.load_index(dir);
    const auto start = Clock::now();
    // A lone segment is never rewritten: below 32768 pages nothing merges.
    while (merging.getView().segments.size() > 1 && ms_since(start) < 300000)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    merge_ms = ms_since(start);
    left_deleted = merging.deletedPageCount();
    bytes_merged = directory_bytes(dir);
  }
  std::printf("deleted %zu pages of %d sources\n", deleted_pages, static_cast<int>(delete_times.size()));
  std::printf("search p50 %.3f ms p99 %.3f ms before; p50 %.3f ms p99 %.3f ms after (ratio p50 %.2f, p99 %.2f)\n",
              before.p50, before.p99, after.p50, after.p99, after.p50 / before.p50, after.p99 / before.p99);
  std::printf("delete one source: p50 %.3f ms p99 %.3f ms; search p50 / delete p50 %.2f\n",
              percentile(delete_times, 0.5), percentile(delete_times, 0.99),
              before.p50 / percentile(delete_times, 0.5));
  std::printf("find a source's pages: first %.3f ms, then p50 %.4f ms p99 %.4f ms\n", lookup_times.front(),
              percentile(std::vector<double>(lookup_times.begin() + 1, lookup_times.end()), 0.5),
              percentile(std::vector<double>(lookup_times.begin() + 1, lookup_times.end()), 0.99));
  std::printf("disk bytes: %llu before, %llu after deleting, %llu after the merge (%.1f s, %zu ids left); merged/before %.3f\n",
              static_cast<unsigned long long>(bytes_before), static_cast<unsigned long long>(bytes_deleted),
              static_cast<unsigned long long>(bytes_merged), merge_ms / 1000, left_deleted,
              static_cast<double>(bytes_merged) / static_cast<double>(bytes_before));
  fs::remove_all(dir);
  return 0;
}

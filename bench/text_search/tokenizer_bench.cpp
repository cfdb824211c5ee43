// Tokenizer throughput on page-sized English text (about 3 KB a page, as the
// indexer sees it), generated from a word-frequency model with a fixed seed.
//
// Workloads:
//   Process/ascii        process() on plain ASCII pages
//   Process/typographic  process() on pages with curly quotes, dashes,
//                        ligatures and accented names (typical PDF text)
//   IcuOnly/*            the ICU iterator over the whole page, for reference
//   Legacy/*             the fallback tokenizer
// Run: build-<name>/bench/text_search/tokenizer_bench
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "text_search/text_processor.h"

namespace {

// Common English and academic words, most frequent first; drawn with a
// Zipf-like law (weight 1 / rank), which matches running English text.
const char* const kVocabulary[] = {
    "the", "of", "and", "to", "in", "a", "is", "that", "for", "with", "as", "on", "by", "this",
    "are", "be", "we", "from", "was", "were", "which", "an", "at", "or", "these", "not", "can",
    "have", "it", "their", "also", "results", "between", "data", "model", "has", "been", "more",
    "than", "using", "used", "study", "our", "such", "analysis", "both", "each", "other", "one",
    "two", "time", "method", "methods", "based", "however", "into", "different", "effect",
    "effects", "number", "shown", "show", "all", "may", "high", "only", "cell", "cells",
    "protein", "expression", "significant", "significantly", "increased", "observed", "patients",
    "treatment", "group", "groups", "table", "figure", "values", "value", "total", "level",
    "levels", "response", "function", "structure", "process", "system", "systems", "approach",
    "performance", "information", "research", "literature", "theory", "evidence", "previous",
    "present", "where", "when", "while", "within", "without", "under", "although", "because",
    "learning", "network", "networks", "training", "parameters", "distribution", "sample",
    "samples", "population", "measured", "measurements", "temperature", "concentration",
    "interaction", "interactions", "properties", "environmental", "development", "social",
    "economic", "policy", "participants", "experiment", "experimental", "conditions", "control",
    "compared", "higher", "lower", "associated", "potential", "important", "specific", "similar",
    "following", "described", "particular", "including", "obtained", "reported", "suggest",
    "suggests", "indicate", "consistent", "further", "studies", "species", "genes", "gene",
    "surface", "energy", "phase", "frequency", "signal", "images", "accuracy", "estimate",
    "estimated", "framework", "applications", "algorithm", "variables", "regression",
    "correlation", "probability", "statistical", "standard", "deviation", "mean", "ratio",
    "relationship", "respectively", "approximately", "independent", "dependent", "quality",
    "materials", "solution", "simulation", "boundary", "equation", "equations", "matrix",
    "vector", "optimization", "uncertainty", "implications", "limitations", "hypothesis"};

// Element count of the word table; it sizes the weight vector and bounds the indices the
// distribution can return.
constexpr size_t kVocabularySize = sizeof(kVocabulary) / sizeof(kVocabulary[0]);

// Multi-byte UTF-8 tokens, inserted whole and never capitalized, so one that opens a sentence
// keeps its first character unchanged.
const char* const kTypographic[] = {"\u201Cmodel\u201D", "\u2013", "don\u2019t", "\uFB01rst",
                                    "Schr\u00F6dinger", "na\u00EFve", "\u2014", "Poincar\u00E9",
                                    "\u00B1", "\u03B1-helix"};

// Grows each page token by token until it holds at least 3000 bytes, so pages end slightly past
// that size. The generator is seeded identically on every call, so the same arguments give the
// same pages on every run.
std::vector<std::string> makePages(bool typographic, size_t pages) {
  std::mt19937 rng(12345);
  std::vector<double> weights(kVocabularySize);
  // Rank i+1 gets weight 1/(i+1): "the" 1, "of" 0.5, "and" about 0.333, so the first word is drawn
  // twice as often as the second. The distribution normalizes, so the weights need not sum to 1.
  for (size_t i = 0; i < kVocabularySize; ++i) weights[i] = 1.0 / static_cast<double>(i + 1);
  std::discrete_distribution<size_t> word(weights.begin(), weights.end());
  std::vector<std::string> out;
  for (size_t p = 0; p < pages; ++p) {
    std::string page;
    bool sentenceStart = true;
    while (page.size() < 3000) {
      // A roll in 0..99 picks the token kind: on typographic pages 0-1 give a typographic token
      // and 2-4 a number; on ASCII pages 0-4 give a number. Every other roll gives a vocabulary
      // word.
      const unsigned roll = rng() % 100;
      std::string w;
      if (typographic && roll < 2) {
        w = kTypographic[rng() % (sizeof(kTypographic) / sizeof(kTypographic[0]))];
      } else if (roll < 5) {
        w = std::to_string(rng() % 2000);
        // On typographic pages rolls 0-1 went to the first branch, so decimals appear only on
        // ASCII pages. The fraction is not zero-padded: draws 735 and 4 give "735.4".
        if (roll < 2) w += "." + std::to_string(rng() % 100);
      } else {
        w = kVocabulary[word(rng)];
        // ASCII offset upper-casing; it holds because every vocabulary word starts with a letter
        // a-z.
        if (sentenceStart) w[0] = static_cast<char>(w[0] - 'a' + 'A');
      }
      page += w;
      // The separator draws are chained: about 1 token in 14 ends a sentence, 1 in 12 of the rest
      // takes a comma, 1 in 40 of what remains a newline, otherwise a space.
      sentenceStart = rng() % 14 == 0;
      if (sentenceStart)
        page += ". ";
      else if (rng() % 12 == 0)
        page += ", ";
      else if (rng() % 40 == 0)
        page += "\n";
      else
        page += ' ';
    }
    out.push_back(std::move(page));
  }
  return out;
}

// Shared driver: cycles through a fixed page set, calls `fn` once per timed iteration and
// accumulates bytes and output sizes for the counters. `fn` must take a const string and return
// something with size().
template <typename Fn>
void run(benchmark::State& state, bool typographic, Fn fn) {
  // Each instantiation has its own statics, so each of the three benchmarks builds its pages once,
  // before its timed loop; the fixed seed makes the copies identical.
  static const std::vector<std::string> ascii = makePages(false, 500);
  static const std::vector<std::string> typo = makePages(true, 500);
  const std::vector<std::string>& pages = typographic ? typo : ascii;
  size_t bytes = 0, terms = 0, i = 0;
  for (auto _ : state) {
    // The index wraps at 500, so longer runs reuse pages: iteration 503 reads page 3.
    const std::string& page = pages[i++ % pages.size()];
    auto out = fn(page);
    terms += out.size();
    bytes += page.size();
    // Keeps the result observable so the compiler cannot drop the call being measured.
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // kIsRate divides the iteration count by elapsed time, giving pages per second.
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
  // The max with 1 avoids dividing by zero when no iteration ran.
  state.counters["terms/page"] =
      static_cast<double>(terms) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
}

void Process(benchmark::State& state) {
  // range(0) is the registered Arg; any nonzero value selects the typographic pages.
  run(state, state.range(0) != 0, [](const std::string& s) { return TextProcessor::process(s); });
}
void IcuOnly(benchmark::State& state) {
  run(state, state.range(0) != 0, [](const std::string& s) { return TextProcessor::tokenize_icu(s); });
}
void Legacy(benchmark::State& state) {
  run(state, state.range(0) != 0, [](const std::string& s) { return TextProcessor::tokenize_legacy(s); });
}

}  // namespace

// Each benchmark runs twice, Arg 0 on ASCII pages and Arg 1 on typographic ones, reported under
// the "typographic" argument name.
BENCHMARK(Process)->ArgName("typographic")->Arg(0)->Arg(1);
BENCHMARK(IcuOnly)->ArgName("typographic")->Arg(0)->Arg(1);
BENCHMARK(Legacy)->ArgName("typographic")->Arg(0)->Arg(1);

// Supplies main(), which parses the benchmark flags and runs every registered benchmark.
BENCHMARK_MAIN();

// Word soup for benchmark libraries: titles, abstracts and queries drawn
// from a small vocabulary, every other word numbered so that a bare word
// matches many items and a numbered one few. Header-only, deterministic for
// a given generator.
#pragma once

#include <random>
#include <string>
#include <vector>

namespace bench_words {

inline const std::vector<std::string> kWords = {"neural", "protein", "graph", "learning", "sparse",
                                                "model",  "vision",  "language", "kernel", "bayes",
                                                "quantum", "cell",   "gene",     "market"};

inline std::string words(std::mt19937& rng, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += kWords[rng() % kWords.size()];
    if (i % 2) out += std::to_string(rng() % 500);
  }
  return out;
}

}  // namespace bench_words

// Synthetic page corpus for the full-text benchmarks: pages of English-like
// text drawn from a word-frequency model (the most common English words by
// rank, then a long tail of invented words, Zipf-distributed), grouped into
// sources of ten pages with bibliographic metadata (key, SHA-256-like file
// hash, title, creators, tags, sometimes an abstract).
//
// Deterministic: page i depends only on (seed, i), so any thread can
// generate any page. Header-only, for the benchmark drivers.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "text_search/document.h"

namespace bench_corpus {

// Holds one generated page together with the metadata of its source. Every page of a source
// carries identical metadata, because `meta` depends only on the seed and the source number.
struct Page {
  Document doc;
  DocumentMeta meta;
};

class Corpus {
 public:
  // Page i belongs to source i / 10 and gets page number i % 10 + 1, so page 23 is page 4 of
  // source 2.
  static constexpr int kPagesPerSource = 10;

  // The vocabulary and its cumulative weights depend only on `seed`, so two corpora built with the
  // same seed draw the same words.
  explicit Corpus(uint64_t seed = 20261212, size_t pageBytes = 3000) : seed_(seed), pageBytes_(pageBytes) {
    static const char* const kCommon[] = {
        "the", "of", "and", "to", "a", "in", "is", "that", "for", "it", "as", "was", "with", "be", "by", "on",
        "not", "he", "this", "are", "or", "his", "from", "at", "which", "but", "have", "an", "had", "they", "you",
        "were", "their", "one", "all", "we", "can", "her", "has", "there", "been", "if", "more", "when", "will",
        "would", "who", "so", "no", "she", "other", "its", "may", "these", "what", "them", "than", "some", "him",
        "time", "into", "only", "do", "two", "new", "our", "could", "first", "any", "most", "like", "over",
        "such", "between", "used", "each", "where", "after", "also", "model", "data", "results", "study",
        "analysis", "method", "system", "effect", "different", "number", "however", "using", "based", "high",
        "cell", "learning", "network", "neural", "patients", "group", "significant", "process", "function",
        "research", "theory", "table", "figure", "values", "energy", "water", "protein", "social", "health",
        "control", "response", "level", "structure", "information", "development", "observed", "shown",
        "found", "increase", "temperature", "performance", "training", "distribution", "evidence", "case",
        "approach", "problem", "order", "state", "rate", "surface", "species", "population", "policy",
        "language", "students", "knowledge", "design", "experiment", "sample", "measurement", "field",
        "gene", "expression", "treatment", "clinical", "risk", "years", "human", "species", "climate",
        "economic", "market", "political", "history", "century", "university", "review", "paper", "journal"};
    // The listed words take the lowest ranks, which makes them the most frequent words in the
    // text.
    for (const char* word : kCommon) vocabulary_.emplace_back(word);
    static const char* const kSyllables[] = {"ka", "ro", "ti", "men", "sa", "lo", "ver", "in", "ta", "pol",
                                             "ex", "ri", "co", "na", "der", "mi", "tra", "ul", "phe", "gen",
                                             "al", "ost", "ber", "ne", "qui", "zo", "ly", "um", "ic", "an"};
    std::mt19937_64 rng(seed_ ^ 0x5eed);
    // Invented words fill the vocabulary up to 40000 entries, each made of 2 to 4 random
    // syllables.
    while (vocabulary_.size() < 40000) {
      std::string word;
      const int parts = 2 + static_cast<int>(rng() % 3);
      for (int p = 0; p < parts; ++p) word += kSyllables[rng() % 30];
      vocabulary_.push_back(word);
    }
    // Zipf weights by rank (s = 1.0).
    cumulative_.reserve(vocabulary_.size());
    double total = 0;
    // Entry r-1 holds the harmonic sum 1 + 1/2 + ... + 1/r, so the first entries are 1, 1.5 and
    // 1.833. Rank 1 is then drawn with probability 1 / H(40000), which is about 1/11.2 or 9 %.
    for (size_t rank = 1; rank <= vocabulary_.size(); ++rank) {
      total += 1.0 / static_cast<double>(rank);
      cumulative_.push_back(total);
    }
  }

  Page page(int i) const {
    // Each page draws from its own generator seeded by (seed, i), so pages can be generated in any
    // order and on any thread.
    std::mt19937_64 rng(seed_ * 1000003u + static_cast<uint64_t>(i));
    Page p;
    const int source = i / kPagesPerSource;
    p.doc.docId = source;
    p.doc.pageNo = i % kPagesPerSource + 1;
    p.doc.text = text(rng, pageBytes_);
    p.meta = meta(source);
    return p;
  }

  // The fields are filled in a fixed order from one generator. Reordering or adding draws changes
  // every later field for every source.
  DocumentMeta meta(int source) const {
    std::mt19937_64 rng(seed_ * 7919u + static_cast<uint64_t>(source));
    DocumentMeta meta;
    meta.docId = source;
    static const char kHex[] = "0123456789abcdef";
    for (int c = 0; c < 64; ++c) meta.fileHash.push_back(kHex[rng() % 16]);
    static const char kKey[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int c = 0; c < 8; ++c) meta.key.push_back(kKey[rng() % 36]);
    meta.fileName = "paper-" + std::to_string(source) + ".pdf";
    meta.totalPages = kPagesPerSource;
    meta.title = words(rng, 5 + rng() % 8);
    // `words` never returns an empty title here, since the count is at least 5, so indexing the
    // first character is in range.
    meta.title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(meta.title[0])));
    static const char* const kNames[] = {"Smith", "Chen", "Garcia", "Müller", "Kowalski", "Nakamura", "Okafor",
                                         "Dubois", "Rossi", "Andersson", "Ivanova", "Silva", "Novak", "Kim"};
    // The loop bound draws a new number on each test, and the first test always passes, so every
    // source has at least one creator, such as "Chen, K.".
    for (int c = 0; c < 1 + static_cast<int>(rng() % 4); ++c)
      meta.creators.push_back(std::string(kNames[rng() % 14]) + ", " + static_cast<char>('A' + rng() % 26) + ".");
    // Tags come from vocabulary entries 100 to 499, a band of fairly common words. The bound is
    // redrawn on each test, so a source can have no tags.
    for (int t = 0; t < static_cast<int>(rng() % 4); ++t) meta.tags.push_back(vocabulary_[100 + rng() % 400]);
    // About one source in three gets an abstract of 30 to 59 words. The other sources keep the
    // default value.
    if (rng() % 3 == 0) meta.abstract = words(rng, 30 + rng() % 30);
    meta.collections.push_back("Collection " + std::to_string(source % 20));
    // Publication years cycle through 1990 to 2024 as the source number grows.
    meta.publishTime = std::to_string(1990 + source % 35);
    return meta;
  }

  // Text of about `bytes` bytes: sentences of 6-24 words, some numbers.
  std::string text(std::mt19937_64& rng, size_t bytes) const {
    std::string out;
    out.reserve(bytes + 64);
    // The text stops only after a whole sentence, so it can exceed `bytes` by up to one sentence.
    while (out.size() < bytes) {
      const int length = 6 + static_cast<int>(rng() % 19);
      for (int w = 0; w < length; ++w) {
        // One word in 40 is a number from 0 to 1999. Copying the drawn word keeps the
        // capitalization below from changing the shared vocabulary.
        std::string word = rng() % 40 == 0 ? std::to_string(rng() % 2000) : draw(rng);
        if (w == 0) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
        out += word;
        out += (w + 1 == length) ? ". " : (rng() % 12 == 0 ? ", " : " ");
      }
      if (rng() % 8 == 0) out += "\n";
    }
    return out;
  }

 private:
  const std::string& draw(std::mt19937_64& rng) const {
    // `lower_bound` finds the first cumulative weight at or above u. For example, u = 1.2 selects
    // index 1, the word "of".
    const double u = std::uniform_real_distribution<double>(0.0, cumulative_.back())(rng);
    const size_t rank = static_cast<size_t>(std::lower_bound(cumulative_.begin(), cumulative_.end(), u) - cumulative_.begin());
    // The clamp keeps the index inside the vocabulary if `lower_bound` returns the end position.
    return vocabulary_[std::min(rank, vocabulary_.size() - 1)];
  }

  // Joins `count` drawn words with single spaces. A count of 0 yields an empty string.
  std::string words(std::mt19937_64& rng, size_t count) const {
    std::string out;
    for (size_t w = 0; w < count; ++w) {
      if (w) out.push_back(' ');
      out += draw(rng);
    }
    return out;
  }

  uint64_t seed_;
  size_t pageBytes_;
  std::vector<std::string> vocabulary_;
  // Runs parallel to `vocabulary_`, and its last entry is the total weight that `draw` samples
  // against.
  std::vector<double> cumulative_;
};

}  // namespace bench_corpus

// A deterministic lexical embedder that needs no downloaded weights. The
// text's terms (the full-text engine's TextProcessor, so queries and pages
// agree with the index), their word bigrams and the character trigrams of
// each term are hashed with a sign into `dim` buckets; a feature's weight is
// its group weight times 1 + ln(count); the sum is scaled to unit length (an
// empty text gives the zero vector).
//
// Model file (JSON): {"kind": "lexical-hash", "id": "lexical-v1", "dim": 768,
//   "seed": 1, "unigram_weight": 1.0, "bigram_weight": 0.5,
//   "trigram_weight": 0.25, "score_floor": 0.7}; every key has that default.
// Tokenizer file (JSON): {"terms": "text_processor", "char_ngram": 3}
//
// Thread safety: immutable after construction.
#pragma once

#include <nlohmann/json.hpp>

#include "tools/embedder.h"

class LexicalEmbedder : public Embedder {
 public:
  LexicalEmbedder(const nlohmann::json& model, const nlohmann::json& tokenizer);
  size_t dimension() const override { return dim_; }
  ModelInfo info() const override { return info_; }
  std::vector<float> embed(std::string_view text) const override;

 private:
  ModelInfo info_;
  size_t dim_ = 768;
  uint64_t seed_ = 1;
  double unigram_weight_ = 1.0;
  double bigram_weight_ = 0.5;
  double trigram_weight_ = 0.25;
  size_t char_ngram_ = 3;
};

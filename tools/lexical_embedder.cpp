/*
 * Maps a text to a fixed-length vector by feature hashing. The terms from TextProcessor::process
 * give word, adjacent-word and padded character n-gram features. Each feature is hashed with the
 * seed, counted, and added with a sign and a group weight into one bucket. The model and tokenizer
 * JSON set the dimensions, seed, weights and n-gram length, and any missing key takes a default.
 * The sum is scaled to unit length, so the inner product of two vectors is their cosine.
 */
#include "tools/lexical_embedder.h"

#include <cmath>
#include <unordered_map>

#include "text_search/text_processor.h"

namespace {

// FNV-1a 64 over the seed, the group tag and the feature text.
uint64_t feature_hash(uint64_t seed, std::string_view group, std::string_view feature) {
  uint64_t h = 1469598103934665603ULL ^ seed;
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ULL;
    }
  };
  mix(group);
  // The separator byte keeps the group tag and the feature text from running together.
  mix("\x1f");
  mix(feature);
  // Final avalanche so that nearby features spread over all buckets.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

}  // namespace

LexicalEmbedder::LexicalEmbedder(const nlohmann::json& model, const nlohmann::json& tokenizer) {
  dim_ = model.value("dim", static_cast<size_t>(768));
  seed_ = model.value("seed", static_cast<uint64_t>(1));
  unigram_weight_ = model.value("unigram_weight", 1.0);
  bigram_weight_ = model.value("bigram_weight", 0.5);
  trigram_weight_ = model.value("trigram_weight", 0.25);
  char_ngram_ = tokenizer.value("char_ngram", static_cast<size_t>(3));
  // A dim of 0 becomes 768, so `hash % dim_` never divides by zero.
  if (dim_ == 0) dim_ = 768;
  info_.id = model.value("id", std::string("lexical-v1"));
  info_.dimensions = dim_;
  // A numeric score_floor replaces 0.7, and JSON null removes it so it is reported as null. Any
  // other value keeps 0.7.
  info_.score_floor = 0.7;
  if (model.contains("score_floor")) {
    if (model["score_floor"].is_number())
      info_.score_floor = model["score_floor"].get<double>();
    else if (model["score_floor"].is_null())
      info_.score_floor.reset();
  }
}

std::vector<float> LexicalEmbedder::embed(std::string_view text) const {
  const std::vector<std::string> terms = TextProcessor::process(text);
  // Counts by feature hash (64 bits: collisions between distinct features
  // are negligible), then one signed bucket update per distinct feature.
  struct Count {
    uint64_t hash;
    uint32_t group;
    uint32_t count;
  };
  std::unordered_map<uint64_t, Count> counts;
  counts.reserve(terms.size() * 8);
  auto count = [&counts](uint32_t group, uint64_t hash) {
    auto [it, added] = counts.try_emplace(hash, Count{hash, group, 0});
    ++it->second.count;
  };
  std::string padded;
  std::string bigram;
  for (size_t i = 0; i < terms.size(); ++i) {
    count(0, feature_hash(seed_, "w", terms[i]));
    if (i + 1 < terms.size()) {
      // Each adjacent pair gives "a b", so n terms give n-1 bigrams.
      bigram.assign(terms[i]).append(" ").append(terms[i + 1]);
      count(1, feature_hash(seed_, "b", bigram));
    }
    if (char_ngram_ > 0) {
      padded.clear();
      padded.push_back('#');
      padded.append(terms[i]).push_back('#');
      const std::string_view view(padded);
      // With char_ngram_ 3, "cat" pads to "#cat#" and gives "#ca", "cat" and "at#". A padded term
      // shorter than char_ngram_ gives none.
      for (size_t k = 0; k + char_ngram_ <= view.size(); ++k)
        count(2, feature_hash(seed_, "c", view.substr(k, char_ngram_)));
    }
  }
  const double weights[] = {unigram_weight_, bigram_weight_, trigram_weight_};
  std::vector<double> sums(dim_, 0.0);
  for (const auto& [hash, c] : counts) {
    // The top hash bit picks the sign and the hash modulo dim_ picks the bucket, so features
    // sharing a bucket with opposite signs partly cancel.
    const double sign = (hash >> 63) != 0 ? -1.0 : 1.0;
    // Counts grow sublinearly: one occurrence adds the weight once, three add it times 1 + ln 3 ≈
    // 2.10.
    sums[hash % dim_] += sign * weights[c.group] * (1.0 + std::log(static_cast<double>(c.count)));
  }
  double norm = 0.0;
  for (double v : sums) norm += v * v;
  std::vector<float> out(dim_, 0.0f);
  // A text with no terms, whether empty or made only of stop words, yields the all-zero vector
  // instead of dividing by zero.
  if (norm > 0.0) {
    const double scale = 1.0 / std::sqrt(norm);
    for (size_t i = 0; i < dim_; ++i) out[i] = static_cast<float>(sums[i] * scale);
  }
  return out;
}


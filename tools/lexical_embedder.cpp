#include "tools/lexical_embedder.h"

#include <cmath>
#include <fstream>
#include <map>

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
  mix("\x1f");
  mix(feature);
  // Final avalanche so that nearby features spread over all buckets.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

nlohmann::json read_json_file(const std::string& path, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot open " + path;
    return nullptr;
  }
  try {
    return nlohmann::json::parse(in);
  } catch (const std::exception& e) {
    error = path + ": " + e.what();
    return nullptr;
  }
}

}  // namespace

LexicalEmbedder::LexicalEmbedder(const nlohmann::json& model, const nlohmann::json& tokenizer) {
  dim_ = model.value("dim", static_cast<size_t>(768));
  seed_ = model.value("seed", static_cast<uint64_t>(1));
  unigram_weight_ = model.value("unigram_weight", 1.0);
  bigram_weight_ = model.value("bigram_weight", 0.5);
  trigram_weight_ = model.value("trigram_weight", 0.25);
  char_ngram_ = tokenizer.value("char_ngram", static_cast<size_t>(3));
  if (dim_ == 0) dim_ = 768;
}

void LexicalEmbedder::add(std::vector<double>& sums, std::string_view group, std::string_view feature,
                          double weight) const {
  const uint64_t h = feature_hash(seed_, group, feature);
  const double sign = (h >> 63) != 0 ? -1.0 : 1.0;
  sums[h % dim_] += sign * weight;
}

std::vector<float> LexicalEmbedder::embed(std::string_view text) const {
  const std::vector<std::string> terms = TextProcessor::process(text);
  std::map<std::pair<int, std::string>, int> counts;
  for (size_t i = 0; i < terms.size(); ++i) {
    ++counts[{0, terms[i]}];
    if (i + 1 < terms.size()) ++counts[{1, terms[i] + " " + terms[i + 1]}];
    if (char_ngram_ > 0) {
      const std::string padded = "#" + terms[i] + "#";
      for (size_t k = 0; k + char_ngram_ <= padded.size(); ++k) ++counts[{2, padded.substr(k, char_ngram_)}];
    }
  }
  static constexpr std::string_view kGroups[] = {"w", "b", "c"};
  const double weights[] = {unigram_weight_, bigram_weight_, trigram_weight_};
  std::vector<double> sums(dim_, 0.0);
  for (const auto& [feature, count] : counts)
    add(sums, kGroups[feature.first], feature.second, weights[feature.first] * (1.0 + std::log(count)));
  double norm = 0.0;
  for (double v : sums) norm += v * v;
  std::vector<float> out(dim_, 0.0f);
  if (norm > 0.0) {
    const double scale = 1.0 / std::sqrt(norm);
    for (size_t i = 0; i < dim_; ++i) out[i] = static_cast<float>(sums[i] * scale);
  }
  return out;
}

std::unique_ptr<Embedder> load_embedder(const std::string& model_path, const std::string& tokenizer_path,
                                        std::string& error) {
  const nlohmann::json model = read_json_file(model_path, error);
  if (model.is_null()) return nullptr;
  const nlohmann::json tokenizer = read_json_file(tokenizer_path, error);
  if (tokenizer.is_null()) return nullptr;
  if (!model.is_object() || !tokenizer.is_object()) {
    error = "model and tokenizer files must hold JSON objects";
    return nullptr;
  }
  const std::string kind = model.value("kind", "");
  if (kind == "lexical-hash") return std::make_unique<LexicalEmbedder>(model, tokenizer);
  error = "unknown model kind \"" + kind + "\"";
  return nullptr;
}

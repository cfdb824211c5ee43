// load_embedder: reads the model and tokenizer files and builds the
// embedder they name, falling back to the lexical embedder when the
// sentence encoder's files are not usable.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tools/embedder.h"
#include "tools/lexical_embedder.h"
#include "tools/sentence_encoder.h"

namespace {

// On an unreadable or unparsable file, returns JSON null and sets `error`; a successful read
// leaves `error` as it was.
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

std::unique_ptr<Embedder> load_embedder(const std::string& model_path, const std::string& tokenizer_path,
                                        std::string& error) {
  const nlohmann::json model = read_json_file(model_path, error);
  if (model.is_null()) return nullptr;
  if (!model.is_object()) {
    error = model_path + " must hold a JSON object";
    return nullptr;
  }
  // A missing "kind" gives "", which ends at the unknown-kind error.
  const std::string kind = model.value("kind", "");
  if (kind == "lexical-hash") {
    const nlohmann::json tokenizer = read_json_file(tokenizer_path, error);
    if (!tokenizer.is_object()) {
      // `error` is already set when reading or parsing failed. This message covers only a readable
      // file whose content is not an object.
      if (error.empty()) error = tokenizer_path + " must hold a JSON object";
      return nullptr;
    }
    return std::make_unique<LexicalEmbedder>(model, tokenizer);
  }
  if (kind == "sentence-encoder") {
    // Failures here go to `why`, not to `error`, because they lead to the lexical fallback rather
    // than to a null result.
    std::string why;
    const nlohmann::json tokenizer = read_json_file(tokenizer_path, why);
    if (why.empty()) {
      // The encoder's other files are looked for beside the model file. A bare file name has an
      // empty parent, so "." is passed instead.
      const std::string dir = std::filesystem::path(model_path).parent_path().string();
      // LUMENFOLD_ENCODER_PRECISION=float32 keeps every product in float32.
      const char* precision = std::getenv("LUMENFOLD_ENCODER_PRECISION");
      const auto mode = precision != nullptr && std::string(precision) == "float32"
                            ? SentenceEncoder::Precision::kFloat32
                            : SentenceEncoder::Precision::kFastest;
      if (auto encoder = SentenceEncoder::load(model, dir.empty() ? "." : dir, tokenizer, why, mode)) {
        std::fprintf(stderr, "embedding-server: sentence encoder %s, %s matrix products\n",
                     encoder->info().id.c_str(), encoder->uses_bf16() ? "bfloat16 (AMX)" : "float32");
        return encoder;
      }
    }
    std::fprintf(stderr, "embedding-server: sentence encoder not usable (%s); using the lexical embedder\n",
                 why.c_str());
    // Empty objects give the lexical embedder every default: 768 dimensions, seed 1, id
    // "lexical-v1", score floor 0.7.
    return std::make_unique<LexicalEmbedder>(nlohmann::json::object(), nlohmann::json::object());
  }
  // The kind is quoted so that an empty one still shows in the message.
  error = "unknown model kind \"" + kind + "\"";
  return nullptr;
}

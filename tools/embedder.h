// What the embedding server asks of a model: one fixed-length vector per
// text. The lexical embedder is the built-in one; a neural model can be put
// behind the same interface.
//
// Thread safety: `embed` is called from many server threads at once and must
// not change the embedder.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual size_t dimension() const = 0;
  virtual std::vector<float> embed(std::string_view text) const = 0;
  // What the server reports of its model (GET /v1/models): a stable id that
  // changes with the model or its version, the tokens the model reads of a
  // text (0: all of it), and the inner product of unit vectors below which
  // its hits carry no meaning (negative: none).
  virtual std::string model_id() const { return "unnamed"; }
  virtual size_t max_tokens() const { return 0; }
  virtual double score_floor() const { return -1.0; }
};

// The embedder the model and tokenizer files describe; null with `error`
// set when a file cannot be read or names an unknown kind.
std::unique_ptr<Embedder> load_embedder(const std::string& model_path, const std::string& tokenizer_path,
                                        std::string& error);

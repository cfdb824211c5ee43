// SentencePiece unigram tokenizer of the sentence encoder: text to piece ids.
//
// It reproduces the tokenizer that ships with the encoder's weights, quirks
// included, because the weights were trained on its ids: line breaks (runs
// of CR/LF) become one space; the text is NFKC-normalised; a non-empty
// text gets a leading U+2581 and every space becomes U+2581; a Viterbi
// search over the pieces (all but the first `reserved`, a longer score sum
// wins, ties go to the piece that starts later) picks the segmentation; a
// character no piece starts with becomes the unknown id 0, and a run of
// unknowns one id. Pieces with no score count as 0.
//
// Tokenizer file (JSON): {"kind": "sentencepiece-unigram", "reserved": 6,
//   "pieces": [[piece, score], ...]}; a piece's id is its position.
//
// Thread safety: immutable after construction; `encode` may run on many
// threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class SentencePieceTokenizer {
 public:
  // Null with `error` set when the description is not a piece table.
  static std::unique_ptr<SentencePieceTokenizer> create(const nlohmann::json& description, std::string& error);

  std::vector<int32_t> encode(std::string_view text) const;
  size_t piece_count() const { return pieces_.size(); }
  const std::string& piece(int32_t id) const { return pieces_[static_cast<size_t>(id)]; }

 private:
  struct Node {
    int32_t piece = -1;  // id of the piece ending here, or -1
    double score = 0.0;
  };
  SentencePieceTokenizer() = default;
  int32_t child(int32_t node, char32_t c) const;

  std::vector<std::string> pieces_;
  std::vector<uint32_t> utf16_lengths_;  // the reference steps back by UTF-16 units
  std::vector<Node> nodes_;              // trie over code points; node 0 is the root
  std::unordered_map<uint64_t, int32_t> children_;  // (node << 32 | code point) -> node
};

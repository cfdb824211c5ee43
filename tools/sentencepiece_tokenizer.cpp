/*
 * Segments text into SentencePiece unigram ids. create builds a trie of the non-reserved pieces,
 * stored as a hash map from (parent node, code point) to child node; each node that ends a piece
 * carries its id and score. encode prepares the text as code points, then lists for each end
 * position every piece that ends there. It keeps the highest-scoring chain with a Viterbi pass,
 * walks that chain back from the end and merges runs of the unknown id 0. The tokenizer is
 * read-only after create.
 */
#include "tools/sentencepiece_tokenizer.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace {

// prepare puts this mark before the text and in place of every space, so pieces that begin a word
// carry it.
constexpr char32_t kWordBoundary = 0x2581;  // "▁"

// Line breaks to spaces, NFKC, then the word-boundary marks, as code points.
std::u32string prepare(std::string_view text) {
  std::string flat;
  flat.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Any run of CR and LF becomes one space, so "a\r\n\nb" becomes "a b".
    if (text[i] == '\r' || text[i] == '\n') {
      while (i + 1 < text.size() && (text[i + 1] == '\r' || text[i + 1] == '\n')) ++i;
      flat.push_back(' ');
    } else {
      flat.push_back(text[i]);
    }
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(flat.data(), static_cast<int32_t>(flat.size())));
  // If the NFKC instance or the normalisation fails, the text is used unnormalised.
  icu::UnicodeString normal = U_SUCCESS(status) ? nfkc->normalize(source, status) : source;
  if (U_FAILURE(status)) normal = source;
  std::u32string out;
  // An empty text gives no symbols, so encode returns no ids.
  if (normal.isEmpty()) return out;
  out.reserve(static_cast<size_t>(normal.length()) + 1);
  // "hi there" becomes ▁hi▁there.
  out.push_back(kWordBoundary);
  for (int32_t i = 0; i < normal.length(); i = normal.moveIndex32(i, 1)) {
    const char32_t c = static_cast<char32_t>(normal.char32At(i));
    out.push_back(c == U' ' ? kWordBoundary : c);
  }
  return out;
}

std::u32string code_points(const std::string& utf8) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  std::u32string out;
  for (int32_t i = 0; i < s.length(); i = s.moveIndex32(i, 1)) out.push_back(static_cast<char32_t>(s.char32At(i)));
  return out;
}

}  // namespace

std::unique_ptr<SentencePieceTokenizer> SentencePieceTokenizer::create(const nlohmann::json& description,
                                                                       std::string& error) {
  if (!description.is_object() || description.value("kind", "") != "sentencepiece-unigram" ||
      !description.contains("pieces") || !description["pieces"].is_array()) {
    error = "tokenizer file is not a sentencepiece-unigram piece table";
    return nullptr;
  }
  const nlohmann::json& pieces = description["pieces"];
  const size_t reserved = description.value("reserved", static_cast<size_t>(6));
  if (pieces.empty() || reserved >= pieces.size()) {
    error = "tokenizer file holds no pieces";
    return nullptr;
  }
  std::unique_ptr<SentencePieceTokenizer> t(new SentencePieceTokenizer());
  t->nodes_.emplace_back();
  t->pieces_.reserve(pieces.size());
  for (size_t id = 0; id < pieces.size(); ++id) {
    const nlohmann::json& entry = pieces[id];
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() ||
        !(entry[1].is_number() || entry[1].is_null())) {
      error = "tokenizer piece " + std::to_string(id) + " is not [piece, score]";
      return nullptr;
    }
    const std::string& text = entry[0].get_ref<const std::string&>();
    const double score = entry[1].is_null() ? 0.0 : entry[1].get<double>();
    t->pieces_.push_back(text);
    const std::u32string cps = code_points(text);
    size_t units = 0;
    // Each piece's length in UTF-16 units, with a code point above 0xFFFF counting two; encode
    // steps back by this length.
    for (char32_t c : cps) units += c > 0xFFFF ? 2 : 1;
    t->utf16_lengths_.push_back(static_cast<uint32_t>(units));
    // Reserved ids and empty pieces get no trie path, so the search never yields them. id 0
    // appears only through the unknown fallback.
    if (id < reserved || cps.empty()) continue;
    int32_t node = 0;
    for (char32_t c : cps) {
      // The key packs the parent node into the high 32 bits and the code point into the low 32
      // bits.
      const uint64_t key = (static_cast<uint64_t>(node) << 32) | c;
      auto it = t->children_.find(key);
      if (it == t->children_.end()) {
        t->nodes_.emplace_back();
        it = t->children_.emplace(key, static_cast<int32_t>(t->nodes_.size() - 1)).first;
      }
      node = it->second;
    }
    // A repeated piece keeps the last id and score, as the reference does.
    t->nodes_[static_cast<size_t>(node)].piece = static_cast<int32_t>(id);
    t->nodes_[static_cast<size_t>(node)].score = score;
  }
  return t;
}

// Returns -1 when no piece continues from `node` with `c`.
int32_t SentencePieceTokenizer::child(int32_t node, char32_t c) const {
  auto it = children_.find((static_cast<uint64_t>(node) << 32) | c);
  return it == children_.end() ? -1 : it->second;
}

std::vector<int32_t> SentencePieceTokenizer::encode(std::string_view text) const {
  const std::u32string symbols = prepare(text);
  const size_t n = symbols.size();
  struct Edge {
    uint32_t start;
    int32_t id;
    double score;
  };
  // Edges by end position; pushed in ascending start order, which is the
  // order the reference visits them in.
  std::vector<std::vector<Edge>> ending(n + 1);
  for (size_t i = 0; i < n; ++i) {
    bool matched = false;
    int32_t node = child(0, symbols[i]);
    // Walks the trie along the text from position i; each node on the way that ends a piece adds
    // an edge from i to k + 1.
    for (size_t k = i; k < n && node >= 0; ++k) {
      const Node& at = nodes_[static_cast<size_t>(node)];
      if (at.piece >= 0) {
        ending[k + 1].push_back({static_cast<uint32_t>(i), at.piece, at.score});
        matched = true;
      }
      node = k + 1 < n ? child(node, symbols[k + 1]) : -1;
    }
    // A symbol that no piece starts with gets a one-symbol unknown edge (id 0, score 0), so every
    // position stays reachable.
    if (!matched) ending[i + 1].push_back({static_cast<uint32_t>(i), 0, 0.0});
  }
  // Viterbi. A best score of exactly 0 counts as "not reached yet", as in
  // the reference.
  std::vector<double> best(n + 1, 0.0);
  std::vector<int32_t> words(n + 1, 0);
  for (size_t end = 1; end <= n; ++end) {
    for (const Edge& e : ending[end]) {
      const double score = e.score + best[e.start];
      // Because the test is >=, among equal scores the edge visited last, the one with the latest
      // start, wins.
      if (best[end] == 0.0 || score >= best[end]) {
        best[end] = score;
        words[end] = e.id;
      }
    }
  }
  std::vector<int32_t> reversed;
  // Walks back from the end, stepping by the chosen piece's length each time, at least 1.
  for (ptrdiff_t at = static_cast<ptrdiff_t>(n); at > 0;) {
    const int32_t id = words[static_cast<size_t>(at)];
    reversed.push_back(id);
    at -= std::max<ptrdiff_t>(1, utf16_lengths_[static_cast<size_t>(id)]);
  }
  std::vector<int32_t> ids;
  ids.reserve(reversed.size());
  bool previous_unknown = false;
  for (int32_t id : reversed) {
    // Keeps one unknown per run, so the reversed ids [5, 0, 0, 7] become [5, 0, 7].
    if (!(previous_unknown && id == 0)) ids.push_back(id);
    previous_unknown = id == 0;
  }
  std::reverse(ids.begin(), ids.end());
  return ids;
}

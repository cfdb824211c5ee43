/*
 * Turns a whitespace-split query into a QueryNode tree. Plain words become term nodes through the
 * tokenizer, and NOT wraps the word that follows it. Operands and AND/OR words are gathered on two
 * separate stacks, which are then reduced from the back.
 */
#include "text_search/query_parser.h"

#include <sstream>
#include <vector>

#include "text_search/text_processor.h"

namespace {

// One word of the query: a term, or the terms of one word that the tokenizer
// split, optionally restricted to the field before its first colon.
std::unique_ptr<QueryNode> word_node(const std::string& word, double minShouldMatch) {
  std::string field;
  std::string text = word;
  // Only the first colon splits: "title:a:b" searches the field "title" for "a:b"; a leading colon
  // gives an empty field, which means every field.
  const size_t colon = word.find(':');
  if (colon != std::string::npos) {
    field = word.substr(0, colon);
    text = word.substr(colon + 1);
  }
  std::vector<std::string> terms = TextProcessor::process(text);
  // A word the tokenizer reduces to nothing produces no operand.
  if (terms.empty()) return nullptr;
  if (terms.size() == 1) return std::make_unique<TermNode>(std::move(terms[0]), field);
  std::vector<std::unique_ptr<QueryNode>> children;
  children.reserve(terms.size());
  for (auto& term : terms) children.push_back(std::make_unique<TermNode>(std::move(term), field));
  return std::make_unique<BooleanNode>(std::move(children), minShouldMatch);
}

}  // namespace

std::unique_ptr<QueryNode> parse_query(const std::string& query, double minShouldMatch) {
  std::vector<std::string> words;
  {
    std::istringstream in(query);
    std::string word;
    while (in >> word) words.push_back(word);
  }
  if (words.empty()) return nullptr;

  std::vector<std::unique_ptr<QueryNode>> operands;
  std::vector<std::string> operators;
  for (size_t w = 0; w < words.size(); ++w) {
    const std::string& word = words[w];
    if (word == "OR" || word == "AND") {
      operators.push_back(word);
      continue;
    }
    if (word == "NOT") {
      if (w + 1 < words.size()) {
        // When the next word yields no term, the NOT is dropped and the next word is not consumed;
        // a trailing NOT is ignored.
        if (auto negated = word_node(words[w + 1], minShouldMatch)) {
          operands.push_back(std::make_unique<NotNode>(std::move(negated)));
          ++w;
        }
      }
      continue;
    }
    if (auto node = word_node(word, minShouldMatch)) operands.push_back(std::move(node));
  }
  if (operands.empty()) return nullptr;

  // Pops the last two operands with the last operator, so "a AND b OR c" becomes a AND (b OR c).
  // If operators run out first, the remaining operands become one BooleanNode: "a b OR c" gives
  // BooleanNode(a, b OR c). Operators left over once one operand remains are ignored.
  while (operands.size() > 1) {
    if (operators.empty()) {
      auto all = std::make_unique<BooleanNode>(std::move(operands), minShouldMatch);
      operands.clear();
      operands.push_back(std::move(all));
      break;
    }
    auto right = std::move(operands.back());
    operands.pop_back();
    auto left = std::move(operands.back());
    operands.pop_back();
    const std::string op = operators.back();
    operators.pop_back();
    if (op == "OR") {
      operands.push_back(std::make_unique<OrNode>(std::move(left), std::move(right)));
    } else {
      operands.push_back(std::make_unique<AndNode>(std::move(left), std::move(right)));
    }
  }
  return std::move(operands.front());
}

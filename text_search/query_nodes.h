// The boolean query tree a `Searcher` evaluates, and the sorted-list set
// operations (`MergeUtils`) the nodes combine their children with.
//
// A tree is built by `parse_query` (query_parser.h) and owned by its root; nodes own
// their children. `evaluate` returns ascending, distinct index document ids
// of the searcher's current snapshot; it reads postings through the
// searcher's per-search cache, so a tree is evaluated on the searcher's
// thread only. `collectTerms` lists the terms that are scored (negated terms
// are not).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

class Searcher;

namespace MergeUtils {
// Each takes two ascending lists and returns an ascending list in which every
// value occurs once.
std::vector<int> intersect_sorted(const std::vector<int>& a, const std::vector<int>& b);
std::vector<int> union_sorted(const std::vector<int>& a, const std::vector<int>& b);
std::vector<int> difference_sorted(const std::vector<int>& a, const std::vector<int>& b);
}  // namespace MergeUtils

class QueryNode {
 public:
  virtual ~QueryNode() = default;
  virtual std::vector<int> evaluate(Searcher& searcher) const = 0;
  // term -> field of every scored term; a later node naming the same term
  // replaces the field.
  virtual void collectTerms(std::map<std::string, std::string>& out) const = 0;
};

class TermNode : public QueryNode {
 public:
  TermNode(std::string term, std::string field) : term(std::move(term)), field(std::move(field)) {}
  std::vector<int> evaluate(Searcher& searcher) const override;
  void collectTerms(std::map<std::string, std::string>& out) const override;

  std::string term;
  std::string field;  // empty: every field
};

class AndNode : public QueryNode {
 public:
  AndNode(std::unique_ptr<QueryNode> left, std::unique_ptr<QueryNode> right)
      : left(std::move(left)), right(std::move(right)) {}
  std::vector<int> evaluate(Searcher& searcher) const override;
  void collectTerms(std::map<std::string, std::string>& out) const override;

  std::unique_ptr<QueryNode> left;
  std::unique_ptr<QueryNode> right;
};

class OrNode : public QueryNode {
 public:
  OrNode(std::unique_ptr<QueryNode> left, std::unique_ptr<QueryNode> right)
      : left(std::move(left)), right(std::move(right)) {}
  std::vector<int> evaluate(Searcher& searcher) const override;
  void collectTerms(std::map<std::string, std::string>& out) const override;

  std::unique_ptr<QueryNode> left;
  std::unique_ptr<QueryNode> right;
};

// Every searched page lacking the child's matches. Contributes no scored
// terms, so its pages score 0 unless another part of the query matches.
class NotNode : public QueryNode {
 public:
  explicit NotNode(std::unique_ptr<QueryNode> child) : child(std::move(child)) {}
  std::vector<int> evaluate(Searcher& searcher) const override;
  void collectTerms(std::map<std::string, std::string>&) const override {}

  std::unique_ptr<QueryNode> child;
};

// Pages returned by at least max(1, ceil(n * minShouldMatch)) of its n
// children.
class BooleanNode : public QueryNode {
 public:
  BooleanNode(std::vector<std::unique_ptr<QueryNode>> children, double minShouldMatch)
      : children(std::move(children)), minShouldMatch(minShouldMatch) {}
  std::vector<int> evaluate(Searcher& searcher) const override;
  void collectTerms(std::map<std::string, std::string>& out) const override;

  std::vector<std::unique_ptr<QueryNode>> children;
  double minShouldMatch = 0;
};

// The number of children a page must match: max(1, ceil(n * minShouldMatch)).
size_t required_matches(size_t childCount, double minShouldMatch);

// Ascending ids found in at least `required` of the ascending lists.
std::vector<int> count_sorted(const std::vector<const std::vector<int>*>& lists, size_t required);

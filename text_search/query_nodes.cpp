#include "text_search/query_nodes.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "text_search/searcher.h"

namespace MergeUtils {

// Inputs are ascending; equal neighbours inside one input are skipped so the
// output holds every value once.
std::vector<int> intersect_sorted(const std::vector<int>& a, const std::vector<int>& b) {
  std::vector<int> out;
  out.reserve(std::min(a.size(), b.size()));
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] < b[j]) {
      ++i;
    } else if (b[j] < a[i]) {
      ++j;
    } else {
      if (out.empty() || out.back() != a[i]) out.push_back(a[i]);
      ++i;
      ++j;
    }
  }
  return out;
}

std::vector<int> union_sorted(const std::vector<int>& a, const std::vector<int>& b) {
  std::vector<int> out;
  out.reserve(a.size() + b.size());
  size_t i = 0, j = 0;
  auto push = [&out](int v) {
    if (out.empty() || out.back() != v) out.push_back(v);
  };
  while (i < a.size() && j < b.size()) {
    if (a[i] < b[j]) {
      push(a[i++]);
    } else if (b[j] < a[i]) {
      push(b[j++]);
    } else {
      push(a[i]);
      ++i;
      ++j;
    }
  }
  while (i < a.size()) push(a[i++]);
  while (j < b.size()) push(b[j++]);
  return out;
}

std::vector<int> difference_sorted(const std::vector<int>& a, const std::vector<int>& b) {
  std::vector<int> out;
  out.reserve(a.size());
  size_t j = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    while (j < b.size() && b[j] < a[i]) ++j;
    if (j < b.size() && b[j] == a[i]) continue;
    if (out.empty() || out.back() != a[i]) out.push_back(a[i]);
  }
  return out;
}

}  // namespace MergeUtils

size_t required_matches(size_t childCount, double minShouldMatch) {
  if (!(minShouldMatch > 0)) return 1;
  const double need = std::ceil(static_cast<double>(childCount) * minShouldMatch);
  if (need <= 1) return 1;
  if (need >= static_cast<double>(std::numeric_limits<size_t>::max() / 2)) return childCount + 1;
  return static_cast<size_t>(need);
}

std::vector<int> count_sorted(const std::vector<std::vector<int>>& lists, size_t required) {
  if (lists.empty() || required > lists.size()) return {};
  if (lists.size() == 1) return MergeUtils::union_sorted(lists[0], {});
  if (required == 1 && lists.size() == 2) return MergeUtils::union_sorted(lists[0], lists[1]);
  if (required == lists.size() && lists.size() == 2) {
    return MergeUtils::intersect_sorted(lists[0], lists[1]);
  }
  // k-way walk over the list heads: queries have few words, so a linear
  // scan of the heads beats a heap.
  std::vector<size_t> pos(lists.size(), 0);
  std::vector<int> out;
  for (;;) {
    int smallest = std::numeric_limits<int>::max();
    bool any = false;
    for (size_t l = 0; l < lists.size(); ++l) {
      if (pos[l] < lists[l].size()) {
        any = true;
        smallest = std::min(smallest, lists[l][pos[l]]);
      }
    }
    if (!any) break;
    size_t count = 0;
    for (size_t l = 0; l < lists.size(); ++l) {
      const auto& list = lists[l];
      if (pos[l] < list.size() && list[pos[l]] == smallest) {
        ++count;
        while (pos[l] < list.size() && list[pos[l]] == smallest) ++pos[l];
      }
    }
    if (count >= required) out.push_back(smallest);
  }
  return out;
}

std::vector<int> TermNode::evaluate(Searcher& searcher) const {
  const auto postings = searcher.getMergedPostings(term, field);
  return std::vector<int>(postings->docIds.begin(), postings->docIds.end());
}

void TermNode::collectTerms(std::map<std::string, std::string>& out) const { out[term] = field; }

std::vector<int> AndNode::evaluate(Searcher& searcher) const {
  if (!left || !right) return {};
  // x AND NOT y is x minus y: every id x yields is a searched page, so the
  // list of all pages need not be built.
  const auto* leftNot = dynamic_cast<const NotNode*>(left.get());
  const auto* rightNot = dynamic_cast<const NotNode*>(right.get());
  if (rightNot && !leftNot && rightNot->child) {
    std::vector<int> l = left->evaluate(searcher);
    if (l.empty()) return {};
    return MergeUtils::difference_sorted(l, rightNot->child->evaluate(searcher));
  }
  if (leftNot && !rightNot && leftNot->child) {
    std::vector<int> r = right->evaluate(searcher);
    if (r.empty()) return {};
    return MergeUtils::difference_sorted(r, leftNot->child->evaluate(searcher));
  }
  std::vector<int> l = left->evaluate(searcher);
  if (l.empty()) return {};  // the right side cannot add matches
  return MergeUtils::intersect_sorted(l, right->evaluate(searcher));
}

void AndNode::collectTerms(std::map<std::string, std::string>& out) const {
  if (left) left->collectTerms(out);
  if (right) right->collectTerms(out);
}

std::vector<int> OrNode::evaluate(Searcher& searcher) const {
  std::vector<int> l = left ? left->evaluate(searcher) : std::vector<int>{};
  std::vector<int> r = right ? right->evaluate(searcher) : std::vector<int>{};
  return MergeUtils::union_sorted(l, r);
}

void OrNode::collectTerms(std::map<std::string, std::string>& out) const {
  if (left) left->collectTerms(out);
  if (right) right->collectTerms(out);
}

std::vector<int> NotNode::evaluate(Searcher& searcher) const {
  std::vector<int> excluded = child ? child->evaluate(searcher) : std::vector<int>{};
  return MergeUtils::difference_sorted(searcher.allDocIds(), excluded);
}

std::vector<int> BooleanNode::evaluate(Searcher& searcher) const {
  if (children.empty()) return {};
  std::vector<std::vector<int>> lists;
  lists.reserve(children.size());
  for (const auto& child : children) {
    lists.push_back(child ? child->evaluate(searcher) : std::vector<int>{});
  }
  return count_sorted(lists, required_matches(children.size(), minShouldMatch));
}

void BooleanNode::collectTerms(std::map<std::string, std::string>& out) const {
  for (const auto& child : children) {
    if (child) child->collectTerms(out);
  }
}

/*
 * Evaluates the boolean query tree into ascending, distinct document id lists by merging the
 * sorted lists of each node's children. Term leaves borrow the searcher's cached merged postings
 * through idsOf. Inner nodes evaluate their children into local storage and combine them in one of
 * two ways: with the two-list MergeUtils operations, or with count_sorted, which keeps ids present
 * in at least a required number of lists. An OR chain is flattened into a single count_sorted call
 * with threshold 1. BooleanNode turns minShouldMatch into a threshold through required_matches.
 */
#include "text_search/query_nodes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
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
      // A match can repeat when both inputs hold a value twice; only the first copy is kept, e.g.
      // a = [3, 3], b = [3, 3] yields [3].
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
  // Each push drops a value equal to the last one written, so duplicates within or across inputs
  // collapse: a = [1, 2, 2], b = [2, 5] gives [1, 2, 5].
  auto push = [&out](int v) {
    if (out.empty() || out.back() != v) out.push_back(v);
  };
  while (i < a.size() && j < b.size()) {
    if (a[i] < b[j]) {
      push(a[i++]);
    } else if (b[j] < a[i]) {
      push(b[j++]);
    } else {
      // Equal heads are written once and both inputs advance together.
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
  // j only moves forward because a is ascending, so the walk is linear in both sizes; a = [1, 3,
  // 3, 5], b = [3] yields [1, 5].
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
  // Zero, negative and NaN thresholds all fail this test and mean that one child suffices.
  if (!(minShouldMatch > 0)) return 1;
  // For example, 3 children at 0.5 need ceil(1.5) = 2.
  const double need = std::ceil(static_cast<double>(childCount) * minShouldMatch);
  if (need <= 1) return 1;
  // A threshold too large to convert, infinity included, becomes childCount + 1, which is more
  // than any page can reach, so count_sorted returns nothing.
  if (need >= static_cast<double>(std::numeric_limits<size_t>::max() / 2)) return childCount + 1;
  return static_cast<size_t>(need);
}

std::vector<int> count_sorted(const std::vector<const std::vector<int>*>& lists, size_t required) {
  // No lists, or a threshold above the number of lists, can match nothing.
  if (lists.empty() || required > lists.size()) return {};
  // With one list, any threshold that passed the check above is met by every id, so the list is
  // only copied without its duplicates.
  if (lists.size() == 1) return MergeUtils::union_sorted(*lists[0], {});
  size_t total = 0;
  int lowest = std::numeric_limits<int>::max();
  int highest = std::numeric_limits<int>::min();
  for (const auto* list : lists) {
    // Empty lists add nothing to the id range or the total.
    if (list->empty()) continue;
    total += list->size();
    lowest = std::min(lowest, list->front());
    highest = std::max(highest, list->back());
  }
  if (total == 0) return {};
  const int64_t span = static_cast<int64_t>(highest) - lowest + 1;
  // The flat count array is used only under two conditions: fewer than 255 lists, so a uint8_t
  // counter cannot overflow, and an id span at most 16 times the total entries. Example: [2, 4]
  // and [4, 7] with required 2 give lowest 2, span 6 and total 4; the counts at offsets 0, 2 and 5
  // are 1, 2 and 1, so the result is [4].
  if (lists.size() < 255 && span <= static_cast<int64_t>(total) * 16) {
    // Long lists over a dense id range (common words): count per id in a
    // flat array and read the counts back in id order.
    thread_local std::vector<uint8_t> counts;
    // The thread_local buffer is reused between calls and only grows; it is all zero on entry
    // because each use clears the span it touched before returning.
    if (counts.size() < static_cast<size_t>(span)) counts.resize(static_cast<size_t>(span));
    for (const auto* list : lists) {
      int previous = std::numeric_limits<int>::min();
      for (int id : *list) {
        // Repeated ids inside one list are counted once, so a count is the number of lists that
        // hold the id.
        if (id != previous) ++counts[static_cast<size_t>(id - lowest)];
        previous = id;
      }
    }
    std::vector<int> out;
    out.reserve(required == 1 ? total : total / required);
    uint8_t* c = counts.data();
    const size_t n = static_cast<size_t>(span);
    size_t i = 0;
    // Eight counters are read as one word, so runs of ids that no list holds are skipped eight at
    // a time.
    for (; i + 8 <= n; i += 8) {
      uint64_t word;
      std::memcpy(&word, c + i, 8);
      if (word == 0) continue;
      for (size_t k = i; k < i + 8; ++k) {
        if (c[k] >= required) out.push_back(lowest + static_cast<int>(k));
      }
    }
    // The last span % 8 counters are checked one by one.
    for (; i < n; ++i) {
      if (c[i] >= required) out.push_back(lowest + static_cast<int>(i));
    }
    // Restores the all-zero buffer for the next call on this thread.
    std::memset(c, 0, n);
    return out;
  }

  // k-way walk over the list heads: queries have few words, so a linear
  // scan of the heads beats a heap.
  std::vector<size_t> pos(lists.size(), 0);
  std::vector<int> out;
  size_t longest = 0;
  for (const auto* list : lists) longest = std::max(longest, list->size());
  out.reserve(required == 1 ? longest * 2 : longest);
  // Each round takes the smallest head over all lists, counts the lists whose head equals it and
  // moves those lists past every copy of it; the loop ends once every list is exhausted.
  for (;;) {
    int smallest = std::numeric_limits<int>::max();
    bool any = false;
    for (size_t l = 0; l < lists.size(); ++l) {
      if (pos[l] < lists[l]->size()) {
        any = true;
        smallest = std::min(smallest, (*lists[l])[pos[l]]);
      }
    }
    if (!any) break;
    size_t count = 0;
    for (size_t l = 0; l < lists.size(); ++l) {
      const auto& list = *lists[l];
      if (pos[l] < list.size() && list[pos[l]] == smallest) {
        ++count;
        while (pos[l] < list.size() && list[pos[l]] == smallest) ++pos[l];
      }
    }
    if (count >= required) out.push_back(smallest);
  }
  return out;
}

namespace {

// The ids of `node`: a term's merged postings are used in place (they live
// in the searcher's cache for the whole search); other nodes are evaluated
// into `storage`.
const std::vector<int>& idsOf(const QueryNode* node, Searcher& searcher, std::vector<int>& storage) {
  // dynamic_cast of a null node yields null, so a missing child falls through to the branch below
  // and yields an empty list.
  if (const auto* term = dynamic_cast<const TermNode*>(node)) {
    return searcher.getMergedPostings(term->term, term->field)->docIds;
  }
  storage = node ? node->evaluate(searcher) : std::vector<int>{};
  return storage;
}

// The operands of a chain of OR nodes, in order.
void orOperands(const QueryNode* node, std::vector<const QueryNode*>& out) {
  // Left operands are walked before right ones, so the operands come out in left-to-right order;
  // null operands are kept and later yield empty lists.
  if (const auto* either = dynamic_cast<const OrNode*>(node)) {
    orOperands(either->left.get(), out);
    orOperands(either->right.get(), out);
  } else {
    out.push_back(node);
  }
}

}  // namespace

std::vector<int> TermNode::evaluate(Searcher& searcher) const {
  // The cached ids are copied because the caller owns the returned vector.
  const auto postings = searcher.getMergedPostings(term, field);
  return std::vector<int>(postings->docIds.begin(), postings->docIds.end());
}

// Assignment lets a later occurrence of the same term replace its field.
void TermNode::collectTerms(std::map<std::string, std::string>& out) const { out[term] = field; }

std::vector<int> AndNode::evaluate(Searcher& searcher) const {
  // A missing side makes the conjunction empty.
  if (!left || !right) return {};
  std::vector<int> leftStorage, rightStorage;
  // x AND NOT y is x minus y: every id x yields is a searched page, so the
  // list of all pages need not be built.
  const auto* leftNot = dynamic_cast<const NotNode*>(left.get());
  const auto* rightNot = dynamic_cast<const NotNode*>(right.get());
  // When both sides are NOT nodes, neither shortcut applies: both are evaluated against all pages
  // and intersected below.
  if (rightNot && !leftNot && rightNot->child) {
    const auto& l = idsOf(left.get(), searcher, leftStorage);
    // An empty positive side ends the evaluation before the negated side is read.
    if (l.empty()) return {};
    return MergeUtils::difference_sorted(l, idsOf(rightNot->child.get(), searcher, rightStorage));
  }
  if (leftNot && !rightNot && leftNot->child) {
    const auto& r = idsOf(right.get(), searcher, rightStorage);
    if (r.empty()) return {};
    return MergeUtils::difference_sorted(r, idsOf(leftNot->child.get(), searcher, leftStorage));
  }
  const auto& l = idsOf(left.get(), searcher, leftStorage);
  if (l.empty()) return {};  // the right side cannot add matches
  return MergeUtils::intersect_sorted(l, idsOf(right.get(), searcher, rightStorage));
}

void AndNode::collectTerms(std::map<std::string, std::string>& out) const {
  if (left) left->collectTerms(out);
  if (right) right->collectTerms(out);
}

std::vector<int> OrNode::evaluate(Searcher& searcher) const {
  // A chain a OR b OR c is one union over all operands, without the
  // intermediate unions.
  std::vector<const QueryNode*> operands;
  orOperands(this, operands);
  // storage is sized before any pointer is taken, so the vectors the pointers refer to never move
  // while lists is filled.
  std::vector<std::vector<int>> storage(operands.size());
  std::vector<const std::vector<int>*> lists;
  lists.reserve(operands.size());
  for (size_t i = 0; i < operands.size(); ++i) lists.push_back(&idsOf(operands[i], searcher, storage[i]));
  // A threshold of 1 makes count_sorted a union over all operands.
  return count_sorted(lists, 1);
}

void OrNode::collectTerms(std::map<std::string, std::string>& out) const {
  if (left) left->collectTerms(out);
  if (right) right->collectTerms(out);
}

std::vector<int> NotNode::evaluate(Searcher& searcher) const {
  std::vector<int> storage;
  // Relies on allDocIds being ascending; a null child yields an empty list, so every page is
  // returned.
  return MergeUtils::difference_sorted(searcher.allDocIds(), idsOf(child.get(), searcher, storage));
}

std::vector<int> BooleanNode::evaluate(Searcher& searcher) const {
  // With no children, nothing matches rather than every page.
  if (children.empty()) return {};
  std::vector<std::vector<int>> storage(children.size());
  std::vector<const std::vector<int>*> lists;
  lists.reserve(children.size());
  for (size_t i = 0; i < children.size(); ++i) lists.push_back(&idsOf(children[i].get(), searcher, storage[i]));
  return count_sorted(lists, required_matches(children.size(), minShouldMatch));
}

void BooleanNode::collectTerms(std::map<std::string, std::string>& out) const {
  for (const auto& child : children) {
    if (child) child->collectTerms(out);
  }
}

/*
 * Drains the heap, which pops the weakest first, then sorts the pages best first with ties by
 * ascending id.
 */
#include "text_search/top_k_collector.h"

#include <algorithm>

std::vector<SearchResult> TopKCollector::take() {
  std::vector<SearchResult> out;
  out.reserve(held_.size());
  while (!held_.empty()) {
    out.push_back(held_.top());
    held_.pop();
  }
  std::sort(out.begin(), out.end(), [](const SearchResult& x, const SearchResult& y) {
    if (x.score != y.score) return x.score > y.score;
    return x.docId < y.docId;
  });
  return out;
}

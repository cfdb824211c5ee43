// The best `k` scored pages of one search, kept while the matches stream by
// in ascending id order.
//
// A page enters a full collector only with a score strictly above the
// weakest held one, so among equal scores the smallest ids stay: the result
// equals sorting every scored page by score (then id) and keeping the first
// k. `canEnter` lets the ranking skip a page whose best possible score cannot
// enter (with a relative margin of 1e-9 for the rounding of bounds).
//
// Thread safety: none; one collector belongs to one search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <queue>
#include <vector>

struct SearchResult {
  int32_t docId = 0;  // index document id
  double score = 0;
};

class TopKCollector {
 public:
  explicit TopKCollector(size_t k) : k_(k) {}

  // False when no page scoring at most `bound` can enter.
  bool canEnter(double bound) const { return held_.size() < k_ || !(bound * (1 + 1e-9) < held_.top().score); }

  void offer(int32_t docId, double score) {
    if (held_.size() < k_) {
      held_.push(SearchResult{docId, score});
    } else if (score > held_.top().score) {
      held_.pop();
      held_.push(SearchResult{docId, score});
    }
  }

  // The held pages, best first (ties by ascending id); empties the collector.
  std::vector<SearchResult> take();

 private:
  struct WeakestOnTop {
    bool operator()(const SearchResult& x, const SearchResult& y) const {
      if (x.score != y.score) return x.score > y.score;
      return x.docId < y.docId;  // among equals the latest id leaves first
    }
  };

  size_t k_;
  std::priority_queue<SearchResult, std::vector<SearchResult>, WeakestOnTop> held_;
};

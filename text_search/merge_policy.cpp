/*
 * Picks the run of adjacent segments to merge: after the count and offload checks it sums all
 * sizes to get the cap, then tries every start with lengths from two upward, dropping a run once
 * its sum passes the cap.
 */
#include "text_search/merge_policy.h"

#include <algorithm>

std::optional<MergeWindow> pick_merge_window(const std::vector<size_t>& sizes, bool loadedOffloaded,
                                             const MergePolicy& policy) {
  const size_t count = sizes.size();
  if (count < 2 || count <= policy.threshold || loadedOffloaded) return std::nullopt;

  size_t total = 0;
  for (size_t s : sizes) total += s;
  // With the default floor, a total of 4,000,000 gives a cap of max(200000, 500000) = 500000,
  // while a total of 800,000 leaves the floor of 200000.
  const size_t cap = std::max(policy.sizeFloor, total / 8);

  std::optional<MergeWindow> best;
  size_t bestSum = 0;
  for (size_t start = 0; start < count; ++start) {
    size_t sum = sizes[start];
    for (size_t length = 2; length <= policy.maxWindow && start + length <= count; ++length) {
      sum += sizes[start + length - 1];
      if (sum > cap) break;  // longer runs only grow
      if (!best || sum < bestSum) {
        best = MergeWindow{start, length};
        bestSum = sum;
      }
    }
  }
  return best;
}

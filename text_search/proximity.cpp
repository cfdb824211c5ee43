#include "text_search/proximity.h"

#include <algorithm>
#include <cstdlib>

namespace {

// The largest sum of 1 / |q - p| one position p can collect from k
// positions q of another term (two at each distance 1..4, none equal to p).
constexpr double kBestPartners[9] = {0,           1,           2,           2.5,        3,
                                     3 + 1.0 / 3, 3 + 2.0 / 3, 3 + 2.0 / 3 + 0.25, 3 + 2.0 / 3 + 0.5};

}  // namespace

double proximity_bound(uint16_t ta, uint16_t tb) {
  const double viaA = ta * kBestPartners[std::min<uint16_t>(tb, 8)];
  const double viaB = tb * kBestPartners[std::min<uint16_t>(ta, 8)];
  return std::min(viaA, viaB);
}

// The cursor into `b` only moves forward, since the window start p - 4 only
// grows.
double proximity_sum(const std::vector<int>& a, const std::vector<int>& b) {
  if (a.empty()) return 0;
  double sum = 0;
  size_t cursor = 0;
  for (int p : a) {
    while (cursor < b.size() && b[cursor] < p - 4) ++cursor;
    for (size_t k = cursor; k < b.size() && b[k] <= p + 4; ++k) {
      if (b[k] != p) sum += 1.0 / std::abs(b[k] - p);
    }
  }
  return sum;
}

void decode_positions(const PostingsList& list, size_t i, std::vector<int>& out) {
  out.clear();
  list.positionsOf(i, out);
}

// The term-proximity bonus of ranking: for two query terms present in one
// page, the sum over the positions p of the first of 1 / |q - p| for every
// position q of the second with 0 < |q - p| <= 4, and the most that sum can
// be for given frequencies (so that pages are skipped before their
// positions are decoded).
//
// Thread safety: pure functions over their arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "text_search/postings.h"

// Upper bound of `proximity_sum` of two terms with ta and tb positions.
double proximity_bound(uint16_t ta, uint16_t tb);

// The sum for ascending positions `a` and `b`.
double proximity_sum(const std::vector<int>& a, const std::vector<int>& b);

// Positions of entry i of `list` through its column reference; `out` is
// replaced (empty when the reference has no column).
void decode_positions(const PostingsList& list, size_t i, std::vector<int>& out);

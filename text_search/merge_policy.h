// Which sealed segments the background merge joins next.
//
// A pure function over segment sizes (indexed pages per segment, in index
// order), kept apart from the merger that builds the joined segment, so the
// policy can be checked on plain numbers. Thread-safe: no shared state.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

struct MergePolicy {
  size_t threshold = 32;      // more segments than this start a merge
  size_t maxWindow = 12;      // longest run of adjacent segments joined
  size_t sizeFloor = 200000;  // the size cap is max(sizeFloor, total / 8)
};

struct MergeWindow {
  size_t start = 0;
  size_t length = 0;
};

// The run of 2..maxWindow adjacent segments to join, or none. Nothing is
// picked while there are at most `threshold` segments (or fewer than two), or
// when `loadedOffloaded` is set (an index that was loaded with its texts on
// disk, because it outgrew the resident budget, keeps the segments it was
// loaded with for the rest of the run). A run qualifies when its total size is at most the cap; the one
// with the smallest total wins, the earliest start and then the shortest
// length on equal totals.
std::optional<MergeWindow> pick_merge_window(const std::vector<size_t>& sizes, bool loadedOffloaded,
                                             const MergePolicy& policy);

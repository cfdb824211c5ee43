// Joining adjacent sealed segments into one (how a merge is built; which
// segments are joined is decided by merge_policy.h).
//
// The inputs are immutable sealed segments, read without any lock; the
// result is a new segment owned by the caller, not yet published, with
// `segmentNo` -1 (the index gives it a directory number when it installs
// it). Index document ids, token counts, frequencies, positions and term ids
// are carried over unchanged, so searches before and after a merge give the
// same hits with the same scores.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "text_search/sealed_segment.h"

// The merged segment of `window` (adjacent segments in index order, so their
// id ranges ascend). Pages and token counts are copied whole (an offloaded
// page keeps its record, so the merged segment reads its text from the old
// segment's file until it is written and loaded from its own); metadata is
// copied whole too, an offloaded record read from its file (`wholeMeta`).
// Where several segments hold metadata under one `docId`, the last
// segment's copy is kept. Pages whose ids `dropped`
// (ascending) lists are left out with their postings, and so is the metadata
// of their sources (a source is deleted with all its pages).
std::shared_ptr<SealedSegmentReader> merge_sealed_segments(
    const std::vector<std::shared_ptr<SealedSegmentReader>>& window, const std::vector<int32_t>& dropped = {});

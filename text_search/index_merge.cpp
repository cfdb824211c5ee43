// Background merging of sealed segments (merge thread of InvertedIndex).
// Not built yet: the thread ends at once and nothing is ever merged.
#include "text_search/inverted_index.h"

void InvertedIndex::mergeLoop() {}

bool InvertedIndex::tryMerge() { return false; }

bool InvertedIndex::pickMergeWindow(std::vector<std::shared_ptr<SealedSegmentReader>>& window, size_t& start) {
  return false;
}

std::shared_ptr<SealedSegmentReader> InvertedIndex::mergeSegments(
    const std::vector<std::shared_ptr<SealedSegmentReader>>& window) {
  return nullptr;
}

void InvertedIndex::persistMergedSegment(SealedSegmentReader& merged, size_t start, size_t length) {}

std::vector<int32_t> InvertedIndex::rawDocIds(const PostingColumn& column) { return column.decodedDocIds(); }

/*
 * Merges a window of sealed segments into one new sealed segment, leaving out the index ids in
 * `dropped`, which must be sorted for the binary search. Documents, whole metadata records and
 * token counts are gathered first. Posting columns are then rebuilt one term at a time and handed
 * to an encoded-postings builder, whose result becomes the new segment. Null window entries are
 * skipped, and when two segments hold the same id, the later one wins.
 */
#include "text_search/segment_merger.h"

#include <algorithm>
#include <unordered_set>

std::shared_ptr<SealedSegmentReader> merge_sealed_segments(
    const std::vector<std::shared_ptr<SealedSegmentReader>>& window, const std::vector<int32_t>& dropped) {
  SealedSegmentReader::DocMap docs;
  SealedSegmentReader::MetaMap metas;
  SealedSegmentReader::LengthMap docLens;
  auto isDropped = [&dropped](int32_t id) { return std::binary_search(dropped.begin(), dropped.end(), id); };
  // Metadata is keyed by the page's source document id, not its index id, so dropped pages are
  // remembered by that id to filter `metas` below.
  std::unordered_set<int32_t> droppedSources;

  for (const auto& segment : window) {
    if (!segment) continue;
    for (const auto& [id, doc] : segment->docs) {
      if (isDropped(id))
        droppedSources.insert(doc.docId);
      else
        docs[id] = doc;
    }
  }
  for (const auto& segment : window) {
    if (!segment) continue;
    for (const auto& [docId, meta] : segment->metas)
      if (!droppedSources.count(docId)) metas[docId] = wholeMeta(meta);
    for (const auto& [id, length] : segment->docLens)
      if (!isDropped(id)) docLens[id] = length;

  }

  // Column by column in ascending term id order: only one merged column is
  // decoded at a time.
  std::vector<uint32_t> termIds;
  for (const auto& segment : window)
    if (segment) termIds.insert(termIds.end(), segment->postings.termIds().begin(), segment->postings.termIds().end());
  std::sort(termIds.begin(), termIds.end());
  termIds.erase(std::unique(termIds.begin(), termIds.end()), termIds.end());
  EncodedPostings::Builder builder;
  for (uint32_t termId : termIds) {
    PostingColumn merged;
    for (const auto& segment : window) {
      if (!segment) continue;
      const auto decoded = segment->postings.find(termId);
      if (!decoded) continue;
      const PostingColumn& column = *decoded;
      const std::vector<int32_t>& ids = column.docIds;
      // A column whose lists disagree in length is damaged; taking only the
      // documents every list covers keeps the merged column consistent.
      size_t count = ids.size();
      if (count > column.tfs.size()) count = column.tfs.size();
      if (count + 1 > column.posOffsets.size()) {
        count = column.posOffsets.empty() ? 0 : column.posOffsets.size() - 1;
      }
      if (count == 0) continue;

      // Offsets hold one entry more than ids: a leading 0, then each entry's end.
      if (merged.posOffsets.empty()) merged.posOffsets.push_back(0);
      if (dropped.empty()) {
        // With nothing dropped, a whole prefix of positions is copied and its offsets are shifted
        // by the positions already merged: with 10 merged positions, offsets {0,3,7} append 13 and
        // 17.
        const uint32_t base = static_cast<uint32_t>(merged.positions.size());
        const uint32_t cut = column.posOffsets[count];
        merged.positions.insert(merged.positions.end(), column.positions.begin(),
                                column.positions.begin() + std::min<size_t>(cut, column.positions.size()));
        for (size_t k = 0; k < count; ++k) {
          merged.docIds.push_back(ids[k]);
          merged.posOffsets.push_back(column.posOffsets[k + 1] + base);
        }
        merged.tfs.insert(merged.tfs.end(), column.tfs.begin(), column.tfs.begin() + count);
        continue;
      }
      // Entry by entry, leaving the dropped pages out.
      for (size_t k = 0; k < count; ++k) {
        if (isDropped(ids[k])) continue;
        // Both ends are clamped to the stored positions, and the end is kept at or after the
        // start, so a bad offset copies fewer positions instead of reading past them.
        const size_t from = std::min<size_t>(column.posOffsets[k], column.positions.size());
        const size_t to = std::min<size_t>(std::max(column.posOffsets[k + 1], column.posOffsets[k]),
                                           column.positions.size());
        merged.positions.insert(merged.positions.end(), column.positions.begin() + static_cast<std::ptrdiff_t>(from),
                                column.positions.begin() + static_cast<std::ptrdiff_t>(to));
        merged.docIds.push_back(ids[k]);
        merged.posOffsets.push_back(static_cast<uint32_t>(merged.positions.size()));
        merged.tfs.push_back(column.tfs[k]);
      }
    }
    // A term left with no entries after the drops gets no column.
    if (!merged.docIds.empty()) builder.add(termId, std::move(merged));
  }

  auto result = SealedSegmentReader::fromEncoded(builder.finish(), std::move(docs), std::move(metas),
                                                 std::move(docLens));
  // The owning index assigns the number before publishing the segment.
  result->segmentNo = -1;
  return result;
}

#include "text_search/segment_merger.h"

#include <algorithm>

std::shared_ptr<SealedSegmentReader> merge_sealed_segments(
    const std::vector<std::shared_ptr<SealedSegmentReader>>& window) {
  SealedSegmentReader::PostingMap postings;
  SealedSegmentReader::DocMap docs;
  SealedSegmentReader::MetaMap metas;
  SealedSegmentReader::LengthMap docLens;

  for (const auto& segment : window) {
    if (!segment) continue;
    for (const auto& [id, doc] : segment->docs) docs[id] = doc;
    for (const auto& [docId, meta] : segment->metas) metas[docId] = meta;
    for (const auto& [id, length] : segment->docLens) docLens[id] = length;

    for (const auto& [termId, column] : segment->postings) {
      const std::vector<int32_t> ids = column.decodedDocIds();
      // A column whose lists disagree in length is damaged; taking only the
      // documents every list covers keeps the merged column consistent.
      size_t count = ids.size();
      if (count > column.tfs.size()) count = column.tfs.size();
      if (count + 1 > column.posOffsets.size()) {
        count = column.posOffsets.empty() ? 0 : column.posOffsets.size() - 1;
      }
      if (count == 0) continue;

      PostingColumn& merged = postings[termId];
      const uint32_t base = static_cast<uint32_t>(merged.positions.size());
      const uint32_t cut = column.posOffsets[count];
      merged.positions.insert(merged.positions.end(), column.positions.begin(),
                              column.positions.begin() + std::min<size_t>(cut, column.positions.size()));
      if (merged.posOffsets.empty()) merged.posOffsets.push_back(0);
      for (size_t k = 0; k < count; ++k) {
        merged.docIds.push_back(ids[k]);
        merged.posOffsets.push_back(column.posOffsets[k + 1] + base);
      }
      merged.tfs.insert(merged.tfs.end(), column.tfs.begin(), column.tfs.begin() + count);
    }
  }

  auto result = SealedSegmentReader::fromInMemory(std::move(postings), std::move(docs), std::move(metas),
                                                  std::move(docLens));
  result->segmentNo = -1;
  return result;
}

/*
 * Builds each segment's tables of pages by source and sources by identity, and caches those of
 * sealed segments keyed by segment address; `of` rebuilds when the cached weak pointer no longer
 * locks to the same segment, and `keepOnly` prunes the cache.
 */
#include "text_search/source_pages.h"

#include <algorithm>
#include <unordered_set>

SegmentSources tablesOf(const InMemorySegmentReader::DocMap& docs, const InMemorySegmentReader::MetaMap& metas) {
  SegmentSources tables;
  for (const auto& [id, doc] : docs) tables.pages[doc.docId].push_back(id);
  // Pages arrive in the doc map's iteration order, so each source's list is sorted to keep its
  // page ids ascending.
  for (auto& [docId, ids] : tables.pages) std::sort(ids.begin(), ids.end());
  for (const auto& [docId, meta] : metas) {
    tables.byIdentity[meta.fileHash].push_back(docId);
    tables.identityOf.emplace(docId, meta.fileHash);
  }
  for (auto& [identity, docIds] : tables.byIdentity) std::sort(docIds.begin(), docIds.end());
  return tables;
}

std::shared_ptr<const SegmentSources> SourcePageMap::of(const std::shared_ptr<SealedSegmentReader>& segment) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry& entry = entries_[segment.get()];
  // A fresh entry has no tables yet, and an entry whose segment expired, with its address now
  // reused by another segment, is rebuilt too.
  if (!entry.tables || entry.segment.lock() != segment) {
    entry.segment = segment;
    entry.tables = std::make_shared<const SegmentSources>(tablesOf(segment->docs, segment->metas));
  }
  return entry.tables;
}

void SourcePageMap::keepOnly(const std::vector<std::shared_ptr<SealedSegmentReader>>& current) {
  std::unordered_set<const SealedSegmentReader*> live;
  for (const auto& segment : current) live.insert(segment.get());
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (live.count(it->first) == 0)
      it = entries_.erase(it);
    else
      ++it;
  }
}

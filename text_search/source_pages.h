// Where the pages of a source are: for each segment, its page ids by source
// `docId` and its source `docId`s by identity (`fileHash`). Deleting a
// source, listing its pages and finding the sources of an identity read
// these tables instead of walking every stored page.
//
// A sealed segment never changes, so its tables are built once, on first
// need, and kept while the segment lives; the active segment changes with
// every added page, so its tables are built afresh each time (`tablesOf`).
// No index file is involved: the tables are derived from what is loaded.
//
// Thread safety: `SourcePageMap` has its own mutex; any number of threads may
// call it (an index calls it under its shared or exclusive lock). Tables are
// immutable once handed out.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "text_search/in_memory_segment.h"
#include "text_search/sealed_segment.h"

struct SegmentSources {
  // Page ids of each source in this segment, ascending.
  std::unordered_map<int32_t, std::vector<int32_t>> pages;
  // Source docIds recorded in this segment's metadata, by identity.
  std::unordered_map<std::string, std::vector<int32_t>> byIdentity;
  // Identity of each source recorded in this segment's metadata.
  std::unordered_map<int32_t, std::string> identityOf;
};

// The tables of one segment, built by walking its pages and metadata.
SegmentSources tablesOf(const InMemorySegmentReader::DocMap& docs, const InMemorySegmentReader::MetaMap& metas);

class SourcePageMap {
 public:
  // The tables of `segment`, built now when this is the first call for it.
  std::shared_ptr<const SegmentSources> of(const std::shared_ptr<SealedSegmentReader>& segment);
  // Forgets the tables of every segment not in `current` (merged away).
  void keepOnly(const std::vector<std::shared_ptr<SealedSegmentReader>>& current);

 private:
  struct Entry {
    std::weak_ptr<SealedSegmentReader> segment;  // an address is reused only after expiry
    std::shared_ptr<const SegmentSources> tables;
  };
  std::mutex mutex_;
  std::unordered_map<const SealedSegmentReader*, Entry> entries_;
};

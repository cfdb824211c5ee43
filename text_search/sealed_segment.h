// Immutable segments: cut off the active segment by sealing, merged from
// other sealed segments, or loaded from a segment directory (fully resident,
// or "offloaded" with page texts and most metadata left on disk).
//
// The four segment files (`metadata`, `forward_index`, `doc_meta`,
// `inverted_index`) are laid out in docs/index-format.md.
//
// Posting columns stay in their encoded form (`EncodedPostings`, the bytes of
// the `inverted_index` file) and are decoded when a search reads them; once
// the segment's file exists (loaded or written) they are read through a
// mapping of it.
//
// Thread safety: after construction a segment is never changed, except the
// lazy load of an offloaded metadata record, which its record's once flag
// serialises, and the switch of the postings to their file, which readers
// do not notice; any number of threads may read it. `segmentNo` is set by the
// owning index before the segment is published.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "text_search/encoded_postings.h"
#include "text_search/in_memory_segment.h"

// Bytes of one file that a loader could not use: an incomplete last record
// (a crash during a write) or complete records whose parts disagree.
struct DroppedBytes {
  std::string path;
  uint64_t bytes = 0;
};

class SealedSegmentReader : public ISegmentReader {
 public:
  using PostingMap = InMemorySegmentReader::PostingMap;
  using DocMap = InMemorySegmentReader::DocMap;
  using LengthMap = InMemorySegmentReader::LengthMap;
  using MetaMap = InMemorySegmentReader::MetaMap;

  EncodedPostings postings;
  DocMap docs;
  // Offloaded records fill their members on first `getDocumentMeta`.
  mutable MetaMap metas;
  LengthMap docLens;
  int32_t minDocId = 0;
  int32_t maxDocId = -1;
  uint64_t totalTokens = 0;
  int32_t segmentNo = -1;
  // Ranking reads a page's token count for every scored page: `docLens` as
  // a flat array indexed by id - minDocId (0 where the segment lacks the
  // id; empty when the id range is too sparse for it), and the smallest
  // non-zero count (0 when there is none), which bounds the best possible
  // score of a page.
  std::vector<uint32_t> denseDocLens;
  size_t minDocLength = 0;

  std::shared_ptr<PostingsList> getPostings(uint32_t termId) const override;
  const Document* getDocument(int id) const override;
  const DocumentMeta* getDocumentMeta(int docId) const override;
  size_t getDocLength(int id) const override;
  void collectAllDocIds(std::vector<int>& out) const override;

  // Builds a sealed segment from moved-in maps (segmentNo -1). A column keeps
  // its ids as NewPFD blocks when the blocks take at most 0.7 of the plain
  // ids' bytes; columns without documents are dropped. The columns are
  // encoded (and released) one by one.
  static std::shared_ptr<SealedSegmentReader> fromInMemory(PostingMap&& postings, DocMap&& docs,
                                                           MetaMap&& metas, LengthMap&& docLens);
  // The same with the pages of `arena` after the columns of `postings`.
  static std::shared_ptr<SealedSegmentReader> fromInMemory(PostingMap&& postings, PostingArena&& arena,
                                                           DocMap&& docs, MetaMap&& metas, LengthMap&& docLens);

  // The same with postings already encoded (a merge builds them column by
  // column).
  static std::shared_ptr<SealedSegmentReader> fromEncoded(EncodedPostings&& postings, DocMap&& docs,
                                                          MetaMap&& metas, LengthMap&& docLens);

  // Writes the four segment files into `dir` (created when missing). Each file
  // is written under a temporary name, synced and renamed into place, so a
  // reader sees either the old or the new file. Returns false on an error.
  bool write_to_directory(const std::string& dir) const;

  // Loads a segment directory; null when one of the four files is missing.
  // An incomplete last record of a file (a crash during a write) is dropped,
  // and so is a complete posting entry whose parts disagree; each file that
  // lost bytes is added to `dropped` when given.
  static std::shared_ptr<SealedSegmentReader> load_from_directory(const std::string& dir,
                                                                  std::vector<DroppedBytes>* dropped = nullptr);
  // As above, but page texts and all metadata but `docId`, `fileHash`, `key`
  // and `fileName` stay on disk until first use.
  static std::shared_ptr<SealedSegmentReader> load_from_directory_offloaded(
      const std::string& dir, std::vector<DroppedBytes>* dropped = nullptr);

  // This segment loaded offloaded from `dir`, the directory it was just
  // written to, with its `segmentNo`; null when the files do not read back
  // to the same pages and sources.
  std::shared_ptr<SealedSegmentReader> reloadOffloaded(const std::string& dir) const;

  // True when any page of the segment was loaded offloaded.
  bool hasOffloadedRecords() const;
  // Bytes of page text the segment holds in memory (stored texts of pages
  // that are not offloaded).
  size_t residentTextBytes() const { return residentTextBytes_; }

 private:
  void computeRange();
  bool anyOffloaded_ = false;
  size_t residentTextBytes_ = 0;
};

// The whole metadata record: `meta` itself, or for an offloaded record the
// members read from its file now, without the record's lazy load (another
// copy of the record may be loading it), and `offloaded` cleared. A record
// that cannot be read keeps the four members held in memory.
DocumentMeta wholeMeta(const DocumentMeta& meta);

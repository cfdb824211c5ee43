// The mutable segment that receives new pages. Sealing cuts its oldest pages
// off with `extract_prefix`.
//
// New pages' postings go to `arena` (one record per page, see
// posting_arena.h); `postings` holds columns taken over whole (the pages of
// an unlisted segment found at loading), whose ids are below the arena's.
//
// Thread safety: none; the owning index reads and changes it only under its
// exclusive lock. Searches never see it (snapshots hold sealed segments only).
#pragma once

#include <unordered_map>

#include "text_search/posting_arena.h"
#include "text_search/segment_reader.h"

class InMemorySegmentReader : public ISegmentReader {
 public:
  using PostingMap = std::unordered_map<uint32_t, PostingColumn>;
  using DocMap = std::unordered_map<int, Document>;
  using LengthMap = std::unordered_map<int, size_t>;
  using MetaMap = std::unordered_map<int, DocumentMeta>;

  PostingMap postings;
  PostingArena arena;
  DocMap docs;
  LengthMap docLens;
  MetaMap metas;

  std::shared_ptr<PostingsList> getPostings(uint32_t termId) const override;
  const Document* getDocument(int id) const override;
  const DocumentMeta* getDocumentMeta(int docId) const override;
  size_t getDocLength(int id) const override;
  void collectAllDocIds(std::vector<int>& out) const override;

  // Moves the n pages with the smallest ids (with the metadata of their
  // `docId`s, their token counts and their column prefixes) into the out
  // maps; when it takes every page, the arena goes whole into `arenaOut`
  // (else the arena's pages first join `postings`). Returns the number of
  // pages moved.
  size_t extract_prefix(size_t n, DocMap& docsOut, MetaMap& metasOut, LengthMap& lensOut,
                        PostingMap& postingsOut, PostingArena& arenaOut);
};

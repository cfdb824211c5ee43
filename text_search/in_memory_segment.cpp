/*
 * Serves lookups on the mutable segment straight from its maps and cuts pages off it for sealing.
 * A term's postings combine the column taken over with the term's arena runs into a fresh list
 * that owns that column. `extract_prefix` either swaps every map out whole or, for a partial cut,
 * moves pages by id and splits each column at the largest id moved.
 */
#include "text_search/in_memory_segment.h"

#include <algorithm>

std::shared_ptr<PostingsList> InMemorySegmentReader::getPostings(uint32_t termId) const {
  // The term's column: the one taken over, then its arena pages (a copy the
  // list keeps).
  auto column = std::make_shared<PostingColumn>();
  if (auto it = postings.find(termId); it != postings.end()) *column = it->second;
  arena.forEachRun([&](uint32_t runTerm, int32_t docId, uint32_t tf, const uint8_t* positions, size_t length) {
    if (runTerm == termId) column->appendDocument(docId, positions, length, tf);
  });
  // A term with no pages here yields null rather than an empty list.
  if (column->docIds.empty()) return nullptr;
  auto list = std::make_shared<PostingsList>();
  list->docIds = column->docIds;
  list->tfs = column->tfs;
  list->positions.resize(column->docIds.size());
  // The list's column view points into `column`; the next line keeps it alive, and moving the
  // shared pointer leaves its address unchanged.
  list->columns.push_back({column.get(), 0, column->docIds.size()});
  list->decodedColumns.push_back(std::move(column));
  return list;
}

const Document* InMemorySegmentReader::getDocument(int id) const {
  auto it = docs.find(id);
  return it == docs.end() ? nullptr : &it->second;
}

const DocumentMeta* InMemorySegmentReader::getDocumentMeta(int docId) const {
  auto it = metas.find(docId);
  return it == metas.end() ? nullptr : &it->second;
}

size_t InMemorySegmentReader::getDocLength(int id) const {
  auto it = docLens.find(id);
  return it == docLens.end() ? 0 : it->second;
}

void InMemorySegmentReader::collectAllDocIds(std::vector<int>& out) const {
  out.reserve(out.size() + docs.size());
  for (const auto& [id, doc] : docs) out.push_back(id);
}

size_t InMemorySegmentReader::extract_prefix(size_t n, DocMap& docsOut, MetaMap& metasOut, LengthMap& lensOut,
                                             PostingMap& postingsOut, PostingArena& arenaOut) {
  const size_t m = std::min(n, docs.size());
  // Nothing is moved when n is zero or the segment is empty.
  if (m == 0) return 0;

  // Sealing everything (the usual case) hands the maps over whole: every
  // metadata record in the active segment belongs to one of its pages.
  if (m == docs.size() && docsOut.empty() && metasOut.empty() && lensOut.empty() && postingsOut.empty() &&
      arenaOut.empty()) {
    std::swap(arenaOut, arena);
    arena.clear();
    docsOut.swap(docs);
    metasOut.swap(metas);
    lensOut.swap(docLens);
    postingsOut.swap(postings);
    docs.clear();
    metas.clear();
    docLens.clear();
    postings.clear();
    return m;
  }

  // Cutting inside the arena's pages is rare (a batch of pages larger than
  // a segment): they join the columns first.
  arena.appendTo(postings);
  std::vector<int> ids;
  ids.reserve(docs.size());
  for (const auto& [id, doc] : docs) ids.push_back(id);
  // Places the m-th smallest id at index m - 1, so `cutoff` is the largest id moved. For example,
  // ids {5, 2, 9, 7} with m = 2 give cutoff 5. Ids are unique, so the pages moved are exactly
  // those with ids up to the cutoff.
  std::nth_element(ids.begin(), ids.begin() + (m - 1), ids.end());
  const int cutoff = ids[m - 1];
  ids.resize(m);
  std::sort(ids.begin(), ids.end());

  for (int id : ids) {
    auto docIt = docs.find(id);
    const int sourceId = docIt->second.docId;
    auto metaIt = metas.find(sourceId);
    // Metadata is keyed by source, so it moves with the first moved page of that source; later
    // pages of the same source find none left.
    if (metaIt != metas.end()) {
      metasOut[sourceId] = std::move(metaIt->second);
      metas.erase(metaIt);
    }
    docsOut[id] = std::move(docIt->second);
    docs.erase(docIt);
    auto lenIt = docLens.find(id);
    if (lenIt != docLens.end()) {
      lensOut[id] = lenIt->second;
      docLens.erase(lenIt);
    }
  }

  for (auto it = postings.begin(); it != postings.end();) {
    PostingColumn& column = it->second;
    // Relies on each column's ids ascending: the first k entries are those of the moved pages.
    const size_t k = static_cast<size_t>(
        std::upper_bound(column.docIds.begin(), column.docIds.end(), cutoff) - column.docIds.begin());
    if (k > 0) column.extractPrefix(k, postingsOut[it->first]);
    // Columns left empty are dropped.
    if (column.docIds.empty()) {
      it = postings.erase(it);
    } else {
      ++it;
    }
  }
  return m;
}

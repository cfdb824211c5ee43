// The read interface every index segment offers: postings of a term,
// stored pages and metadata, per-page token counts and the page ids held.
//
// Thread safety: sealed segments are immutable and may be read from any
// thread; the in-memory segment is read only under its index's exclusive
// lock. Returned pointers point into the segment and stay valid while the
// segment lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "text_search/document.h"
#include "text_search/postings.h"

class ISegmentReader {
 public:
  virtual ~ISegmentReader() = default;
  // A new list for this segment only, or null when the term does not occur.
  virtual std::shared_ptr<PostingsList> getPostings(uint32_t termId) const = 0;
  // The stored page with this index document id, or null.
  virtual const Document* getDocument(int id) const = 0;
  // The metadata stored under this source `docId`, or null.
  virtual const DocumentMeta* getDocumentMeta(int docId) const = 0;
  // Tokens indexed for the page; 0 when the segment does not hold it.
  virtual size_t getDocLength(int id) const = 0;
  // Appends every index document id of the segment, in no particular order.
  virtual void collectAllDocIds(std::vector<int>& out) const = 0;
};

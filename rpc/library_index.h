// Reading the user's library out of the full-text indexes: the library
// metas, the pages of one item, the indexed-file count.
//
// Thread safety: every function reads an immutable snapshot of an index and
// may run on any thread; nothing here is cached.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "text_search/inverted_index.h"

namespace quirewise_rpc {

using json = nlohmann::json;

// The JSON form of a DocumentMeta (every member present).
json meta_to_json(const DocumentMeta& meta);

// Library metas of the general (private = false) or private index, in
// ascending index document id, one per key (the lowest id wins); documents
// without a key are left out.
json quirewise_collect_metas(bool private_index);

// [{"pageNo","text"}] of every page whose meta key equals `key`, ordered by
// page number.
json quirewise_pages_by_key(const std::string& key, bool private_index);

// Distinct indexed source files of both indexes.
int library_total_docs();

// Changes whenever the general index publishes new pages: the page total
// and the id counter of its current snapshot.
std::pair<int32_t, int32_t> library_snapshot_mark();

// Ascending distinct index document ids of every segment of the index's
// current snapshot.
std::vector<int32_t> quirewise_all_docids(const InvertedIndex& index);
// The same for a snapshot the caller already holds.
std::vector<int32_t> quirewise_all_docids(const InvertedIndex::IndexView& view);

// The segment of `view` holding the page with this index document id, or
// null. Pointers read from it stay valid while `view` lives.
const ISegmentReader* segment_of(const InvertedIndex::IndexView& view, int32_t id);

// The page of `view` with this index document id and the meta of its source
// document; `meta` is null when either is missing. Both stay valid while
// `view` lives.
struct PageWithMeta {
  const Document* doc = nullptr;
  const DocumentMeta* meta = nullptr;
};
PageWithMeta page_with_meta(const InvertedIndex::IndexView& view, int32_t id);

}  // namespace quirewise_rpc

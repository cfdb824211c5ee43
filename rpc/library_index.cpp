/*
 * Reads library data straight out of the general and private full-text index snapshots. docids_of
 * gathers a snapshot's live page ids, and page_with_meta maps an id to its segment, page and
 * document meta. The exported functions build JSON from those pages. Each call takes its own view,
 * so pointers read from it last only within that call.
 */
#include "rpc/library_index.h"

#include <algorithm>
#include <unordered_set>

namespace quirewise_rpc {

namespace {

InvertedIndex& library_index(bool private_index) {
  return private_index ? mydocs_private_text_index() : mydocs_text_index();
}

std::vector<int32_t> docids_of(const InvertedIndex::IndexView& view) {
  std::vector<int> ids;
  for (const auto& segment : view.segments) {
    if (segment) segment->collectAllDocIds(ids);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // Dead ids are filtered from the already sorted, distinct list, and the result is copied into
  // the int32_t return type.
  ids = view.live(std::move(ids));  // deleted pages are listed nowhere
  return std::vector<int32_t>(ids.begin(), ids.end());
}

}  // namespace

json meta_to_json(const DocumentMeta& meta) {
  return json{{"key", meta.key},
              {"title", meta.title},
              {"creators", meta.creators},
              {"tags", meta.tags},
              {"notes", meta.notes},
              {"annotation", meta.annotation},
              {"collections", meta.collections},
              {"abstract", meta.abstract},
              {"publishTime", meta.publishTime},
              {"publisher", meta.publisher},
              {"fileName", meta.fileName},
              {"totalPages", meta.totalPages},
              {"references", meta.references},
              {"keywords", meta.keywords}};
}

const ISegmentReader* segment_of(const InvertedIndex::IndexView& view, int32_t id) {
  // Binary search over ranges, ordered by id, for the first range whose upper end is not below id;
  // ranges and segments share positions. Example: with ranges (0,9),(10,19), id 12 picks the
  // second range and id 9 picks the first, so both ends count as inside.
  auto it = std::lower_bound(view.ranges.begin(), view.ranges.end(), id,
                             [](const std::pair<int32_t, int32_t>& range, int32_t wanted) { return range.second < wanted; });
  // An id past every range, or one falling in a gap before the found range, has no segment.
  if (it == view.ranges.end() || it->first > id) return nullptr;
  return view.segments[static_cast<size_t>(it - view.ranges.begin())].get();
}

PageWithMeta page_with_meta(const InvertedIndex::IndexView& view, int32_t id) {
  const ISegmentReader* segment = segment_of(view, id);
  const Document* doc = segment ? segment->getDocument(id) : nullptr;
  // The meta is looked up by the page's docId only when the page exists.
  return {doc, doc ? segment->getDocumentMeta(doc->docId) : nullptr};
}

std::vector<int32_t> quirewise_all_docids(const InvertedIndex& index) { return docids_of(index.getView()); }

std::vector<int32_t> quirewise_all_docids(const InvertedIndex::IndexView& view) { return docids_of(view); }

json quirewise_collect_metas(bool private_index) {
  const InvertedIndex::IndexView view = library_index(private_index).getView();
  json metas = json::array();
  std::unordered_set<std::string> seen_keys;
  for (int32_t id : docids_of(view)) {
    const DocumentMeta* meta = page_with_meta(view, id).meta;
    // Ids arrive ascending, so the first page seen for a key supplies its meta, and later pages of
    // that key are skipped.
    if (meta == nullptr || meta->key.empty() || !seen_keys.insert(meta->key).second) continue;
    metas.push_back(meta_to_json(*meta));
  }
  return metas;
}

json quirewise_pages_by_key(const std::string& key, bool private_index) {
  const InvertedIndex::IndexView view = library_index(private_index).getView();
  std::vector<std::pair<int32_t, std::string>> pages;
  for (int32_t id : docids_of(view)) {
    const PageWithMeta page = page_with_meta(view, id);
    if (page.meta == nullptr || page.meta->key != key) continue;
    // A non-null meta only comes with a found page, so doc is set here.
    pages.emplace_back(page.doc->pageNo, getDocText(page.doc));
  }
  // The stable sort keeps pages with equal page numbers in ascending id order.
  std::stable_sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json out = json::array();
  for (auto& [page_no, text] : pages) out.push_back(json{{"pageNo", page_no}, {"text", std::move(text)}});
  return out;
}

std::pair<int32_t, int32_t> library_snapshot_mark() {
  const InvertedIndex::IndexView view = mydocs_text_index().getView();
  return {view.totalDocs, view.nextDocId};
}

// Adds the source counts of the general and the private index.
int library_total_docs() { return mydocs_text_index().sourceCount() + mydocs_private_text_index().sourceCount(); }

}  // namespace quirewise_rpc

/*
 * Runs a full-text query, merges its hits with page ids found elsewhere by reciprocal rank fusion,
 * and turns the resulting pages into JSON objects grouped by source document. `search_all_fields`
 * asks the searcher for twice `topK` hits and then takes an index view. It drops outside ids that
 * no longer resolve to a live page, fuses the two lists and cuts the result to `topK`.
 * `group_pages_by_source` then reads texts and metadata through that same view, passing every
 * string it places in the JSON through `valid_utf8`. The field helpers only prefix the query with
 * a field name.
 */
#include "text_search/field_search.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

namespace {

// The k of reciprocal rank fusion: a hit at zero-based rank r adds 1/(60 + r + 1), so rank 0 adds
// 1/61 and rank 1 adds 1/62.
constexpr int kFusionK = 60;

// Separates items with single spaces; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out;
}

// The segment of `view` holding index document id `id`, or null.
const ISegmentReader* segmentOf(const InvertedIndex::IndexView& view, int id) {
  // `ranges` must be ascending, each pair an inclusive [first, second] of ids for the segment at
  // the same index in `segments`. lower_bound finds the first range whose end is not below `id`;
  // with ranges {0,9},{10,19}, id 12 lands on the second.
  auto it = std::lower_bound(view.ranges.begin(), view.ranges.end(), id,
                             [](const std::pair<int32_t, int32_t>& range, int value) {
                               return range.second < value;
                             });
  // Null when `id` is past every range or falls in a gap before the found range's first id.
  if (it == view.ranges.end() || it->first > id) return nullptr;
  return view.segments[static_cast<size_t>(it - view.ranges.begin())].get();
}

const Document* documentOf(const InvertedIndex::IndexView& view, int id) {
  const ISegmentReader* segment = segmentOf(view, id);
  return segment ? segment->getDocument(id) : nullptr;
}

const DocumentMeta* metaOf(const InvertedIndex::IndexView& view, int id) {
  const ISegmentReader* segment = segmentOf(view, id);
  if (!segment) return nullptr;
  const Document* doc = segment->getDocument(id);
  // Metadata is looked up by the page's `docId` (its source), not by the page id itself.
  return doc ? segment->getDocumentMeta(doc->docId) : nullptr;
}

}  // namespace

// Copies well-formed sequences unchanged and replaces each byte that cannot start one with U+FFFD,
// advancing one byte. So a trailing "\xE2\x82" yields two replacement characters: E2 lacks room
// for three bytes, and 0x82 matches no lead pattern.
std::string valid_utf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    size_t len = 0;
    uint32_t min = 0;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      min = 0x10000;
    }
    bool ok = len > 0 && i + len <= n;
    // `0x7F >> len` masks the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    uint32_t cp = len > 0 ? (c & (0x7F >> len)) : 0;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) {
        ok = false;
      } else {
        cp = (cp << 6) | (s[i + k] & 0x3F);
      }
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(text, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Sums each id's contributions over all lists, so with k 60 an id at rank 0 in one list and rank 1
// in another scores 1/61 + 1/62. A repeat within one list counts twice. `fused` keeps first-seen
// order, so the stable sort leaves tied ids in that order.
std::vector<RankedResult> reciprocalRankFusion(const std::vector<std::vector<int32_t>>& lists, int k) {
  std::vector<RankedResult> fused;
  std::unordered_map<int32_t, size_t> slot;
  for (const auto& list : lists) {
    for (size_t rank = 0; rank < list.size(); ++rank) {
      const double contribution = 1.0 / (static_cast<double>(k) + static_cast<double>(rank) + 1.0);
      auto [it, inserted] = slot.emplace(list[rank], fused.size());
      if (inserted) fused.push_back(RankedResult{list[rank], 0.0});
      fused[it->second].score += contribution;
    }
  }
  std::stable_sort(fused.begin(), fused.end(),
                   [](const RankedResult& a, const RankedResult& b) { return a.score > b.score; });
  return fused;
}

nlohmann::json search_all_fields(InvertedIndex& index, const std::string& query, int topK,
                                 const std::vector<int32_t>& other, double minShouldMatch,
                                 const SearchFilters& filters) {
  // A non-positive `topK` yields JSON null, as an empty result does.
  if (topK <= 0) return nullptr;
  Searcher searcher(index);
  std::vector<int32_t> hits = searcher.search(query, 2 * topK, minShouldMatch, filters);

  // Taken after the search: a later snapshot still holds every page the
  // search saw (merges keep page ids), and it keeps the pages alive while
  // their texts are read.
  const InvertedIndex::IndexView view = index.getView();

  std::vector<int32_t> known;
  for (int32_t id : other) {
    // Hits from elsewhere (the vector tables) may name deleted pages.
    if (documentOf(view, id) && !view.isDeleted(id)) known.push_back(id);
  }
  // `known` comes first, so on equal scores its ids precede the search hits.
  std::vector<RankedResult> fused = reciprocalRankFusion({known, hits}, kFusionK);
  if (fused.size() > static_cast<size_t>(topK)) fused.resize(static_cast<size_t>(topK));

  std::vector<int32_t> pages;
  pages.reserve(fused.size());
  for (const auto& entry : fused) pages.push_back(entry.docId);
  return group_pages_by_source(index, view, pages);
}

nlohmann::json group_pages_by_source(InvertedIndex& index, const InvertedIndex::IndexView& view,
                                     const std::vector<int32_t>& pages) {
  std::vector<std::vector<int32_t>> groups;
  std::unordered_map<int32_t, size_t> groupOf;
  // Groups form in the order of each source's first page. Pages that resolve to no document are
  // reported and skipped.
  for (const int32_t page : pages) {
    const Document* doc = documentOf(view, page);
    if (!doc) {
      index.report(IndexLogLevel::kInfo, "doc_ptr is null!");
      continue;
    }
    auto [it, inserted] = groupOf.emplace(doc->docId, groups.size());
    if (inserted) groups.emplace_back();
    groups[it->second].push_back(page);
  }

  nlohmann::json result = nlohmann::json::array();
  for (const auto& group : groups) {
    nlohmann::json object = nlohmann::json::object();
    nlohmann::json pageList = nlohmann::json::array();
    // Ends as the `docId` of the group's last page; every page of a group shares it.
    int32_t documentId = 0;
    std::string title, references, creators, tags, notes, annotations;
    for (size_t p = 0; p < group.size(); ++p) {
      const Document* doc = documentOf(view, group[p]);
      if (!doc) continue;
      if (p == 0) {
        // A page whose source record lives in another segment (the pages of
        // one source can be split by sealing) is still listed; the object
        // then has no "Key" and empty bibliographic fields.
        if (const DocumentMeta* meta = metaOf(view, group[p])) {
          object["Key"] = valid_utf8(meta->key);
          title = meta->title;
          references = meta->references;
          creators = joined(meta->creators);
          tags = joined(meta->tags);
          notes = joined(meta->notes);
          annotations = meta->annotation;
        }
      }
      documentId = doc->docId;
      pageList.push_back({{"PageNo", doc->pageNo}, {"PageContent", valid_utf8(getDocText(doc))}});
    }
    object["DocumentId"] = documentId;
    object["Title"] = valid_utf8(title);
    object["Pages"] = std::move(pageList);
    object["References"] = valid_utf8(references);
    object["Creators"] = valid_utf8(creators);
    object["Tags"] = valid_utf8(tags);
    object["Notes"] = valid_utf8(notes);
    object["Annotations"] = valid_utf8(annotations);
    result.push_back(std::move(object));
  }
  // Null rather than an empty array when no page resolved.
  if (result.empty()) return nullptr;
  return result;
}

nlohmann::json search_all_fields(const std::string& query, bool isPrivate, int topK,
                                 const std::vector<int32_t>& other, double minShouldMatch,
                                 const SearchFilters& filters) {
  InvertedIndex& index = isPrivate ? mydocs_private_text_index() : mydocs_text_index();
  return search_all_fields(index, query, topK, other, minShouldMatch, filters);
}

// The flag and the second string are ignored; each helper only returns a field-scoped query
// string.
std::string search_by_title_field(const std::string& query, bool, const std::string&) {
  return "title:" + query;
}
std::string search_by_creator_field(const std::string& query, bool, const std::string&) {
  return "creators:" + query;
}
std::string search_by_tag_field(const std::string& query, bool, const std::string&) {
  return "tags:" + query;
}
std::string search_by_collection_field(const std::string& query, bool, const std::string&) {
  return "collections:" + query;
}

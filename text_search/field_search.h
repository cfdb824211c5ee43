// The ready-made full-text search of the local-documents indexes: ranks
// pages with a `Searcher`, fuses that ranking with one supplied by the caller
// (normally the semantic-search hits) by reciprocal rank fusion, and groups
// the fused pages by source document into JSON with page texts and
// bibliographic fields. Also the four query builders that put a field prefix
// in front of a query.
//
// Thread safety: every function may run on any thread; the index is read
// through a snapshot held for the whole call, so returned texts never point
// into a segment a merge has dropped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "text_search/searcher.h"

struct RankedResult {
  int32_t docId = 0;  // index document id
  double score = 0;   // fused score
};

// Sum over the lists of 1 / (k + rank + 1) per id (rank from 0; an id
// repeated inside one list collects each contribution), best first. Equal
// scores keep the order in which the ids were first met.
std::vector<RankedResult> reciprocalRankFusion(const std::vector<std::vector<int32_t>>& lists, int k);

// Searches `index` for 2 * topK pages, fuses [known ids of `other`, search
// hits] with k = 60, keeps the first topK and groups them by source document:
// an array of {"DocumentId", "Key", "Title", "References", "Creators",
// "Tags", "Notes", "Annotations", "Pages": [{"PageNo", "PageContent"}]} in
// the order of each group's best page; JSON null when nothing is found.
// "PageContent" is always valid UTF-8 (broken sequences become U+FFFD).
nlohmann::json search_all_fields(InvertedIndex& index, const std::string& query, int topK,
                                 const std::vector<int32_t>& other, double minShouldMatch,
                                 const SearchFilters& filters);
// `pages` (index document ids of sealed pages of `view`, in the order to
// show) grouped by source document as `search_all_fields` answers: groups
// in the order of their first page, pages in the given order; JSON null
// when no page is readable.
nlohmann::json group_pages_by_source(InvertedIndex& index, const InvertedIndex::IndexView& view,
                                     const std::vector<int32_t>& pages);

// The same on `mydocs_private_text_index()` when `isPrivate`, else on
// `mydocs_text_index()`.
nlohmann::json search_all_fields(const std::string& query, bool isPrivate, int topK,
                                 const std::vector<int32_t>& other, double minShouldMatch,
                                 const SearchFilters& filters);

// "title:", "creators:", "tags:" and "collections:" followed by the query;
// only the query's first word carries the field. The other arguments are not
// used.
std::string search_by_title_field(const std::string& query, bool isPrivate, const std::string& extra);
std::string search_by_creator_field(const std::string& query, bool isPrivate, const std::string& extra);
std::string search_by_tag_field(const std::string& query, bool isPrivate, const std::string& extra);
std::string search_by_collection_field(const std::string& query, bool isPrivate,
                                       const std::string& extra);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(const std::string& text);

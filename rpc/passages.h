// Passage selection inside one library item: the item's best-ranked pages,
// each cut into overlapping byte windows scored by query-term density, with
// a rank decay of 0.7 per page.
//
// Thread safety: every call builds its own Searcher on the index's current
// snapshot; safe from any thread.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quirewise_rpc {

// Distinct lower-cased runs of ASCII letters and digits, in order of first
// appearance.
std::vector<std::string> passage_query_terms(const std::string& query);

// (offset, length) windows of a page text: the whole text below 1601 bytes,
// else windows of 1200 bytes every 900 bytes. Window edges inside a UTF-8
// character move back to the character's start.
std::vector<std::pair<size_t, size_t>> passage_windows(std::string_view text);

// Non-overlapping occurrences of the terms in the lower-cased chunk, divided
// by (chunk bytes / 1000 + 1).
double passage_density(std::string_view chunk, const std::vector<std::string>& terms);

// Passage entries {text, page, score} of the item with this key, best first,
// at most k (10 when k < 1). A query of punctuation alone, which the index
// cannot match, gives the item's pages in index order.
nlohmann::json quirewise_search_passages(const std::string& key, const std::string& query, int k,
                                         bool private_index);

}  // namespace quirewise_rpc

// "search", "searchPassages" and "batchSearchPassages".
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/input_limits.h"
#include "rpc/group_store.h"
#include "rpc/library_search.h"
#include "rpc/meta_cache.h"
#include "rpc/methods.h"
#include "rpc/passages.h"
#include "rpc/rpc_endpoint.h"
#include "rpc/summaries.h"
#include "text_search/field_search.h"

namespace quirewise_rpc {

namespace {

// The relevance of the n-th kept result is 0.85^(n-1), rounded by round4: 1, 0.85, 0.7225, and so
// on.
constexpr double kSearchDecay = 0.85;

// `k` when it is a JSON integer (signed or unsigned), clamped; else the
// default.
int read_k(const json& params, int fallback, int low, int high) {
  auto it = params.find("k");
  if (it == params.end() || !it->is_number_integer()) return fallback;
  // Unsigned values are read as uint64_t first, so one beyond the int64 range is capped to `high`
  // rather than read as negative. The JSON parser stores non-negative integers as unsigned, so
  // with low 1 and high 50, k = 80 gives 50, k = -5 gives 1, and 5.0 (not an integer) gives the
  // fallback.
  if (it->is_number_unsigned()) {
    const uint64_t value = it->get<uint64_t>();
    return value > static_cast<uint64_t>(high) ? high : std::max(low, static_cast<int>(value));
  }
  return static_cast<int>(std::clamp<int64_t>(it->get<int64_t>(), low, high));
}

bool non_empty_array(const json& params, const char* key) {
  auto it = params.find(key);
  return it != params.end() && it->is_array() && !it->empty();
}

// Maps filters.containerId to "collections", tags to "tags", authors to "creators" and
// titleContains to "title"; non-string array entries are dropped, and an empty containerId or
// titleContains adds no filter.
SearchFilters filters_from(const json& params) {
  SearchFilters filters;
  auto it = params.find("filters");
  if (it == params.end() || !it->is_object()) return filters;
  const json& given = *it;
  const std::string container = string_member(given, "containerId");
  if (!container.empty()) filters["collections"] = {container};
  auto append_strings = [&](const char* from, const char* field) {
    auto list = given.find(from);
    if (list == given.end() || !list->is_array()) return;
    for (const auto& value : *list) {
      if (value.is_string()) filters[field].push_back(value.get<std::string>());
    }
  };
  append_strings("tags", "tags");
  append_strings("authors", "creators");
  const std::string title = string_member(given, "titleContains");
  if (!title.empty()) filters["title"] = {title};
  return filters;
}

// Items asked of the index when a year range thins the ranked list.
constexpr int kYearFilteredFetch = 200;

// `filters.yearFrom` / `filters.yearTo` (integers, inclusive); an item
// without a known year is outside every range.
struct YearRange {
  std::optional<int64_t> from;
  std::optional<int64_t> to;
  bool any() const { return from || to; }
  bool holds(int year) const {
    if (!any()) return true;
    // A year below 1 is the unknown year: with yearFrom 2000 an item of year 0 is excluded, while
    // with no bound at all every item passes.
    return year >= 1 && (!from || year >= *from) && (!to || year <= *to);
  }
};

YearRange years_from(const json& params) {
  YearRange range;
  auto it = params.find("filters");
  if (it == params.end() || !it->is_object()) return range;
  auto read = [&](const char* key) -> std::optional<int64_t> {
    auto value = it->find(key);
    if (value == it->end() || !value->is_number_integer()) return std::nullopt;
    // Unsigned years above INT32_MAX are capped to it; signed ones are kept as given.
    if (value->is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(value->get<uint64_t>(), INT32_MAX));
    return value->get<int64_t>();
  };
  range.from = read("yearFrom");
  range.to = read("yearTo");
  return range;
}

// Whole-text match of a group item: its first string among noteHtml,
// abstractNote and title, when it holds the query in any ASCII letter case.
json group_passages(const json& item, const std::string& query) {
  json passages = json::array();
  std::string text;
  if (item.is_object()) {
    // Only the first of the three keys holding a string is used, even an empty one, which then
    // gives no passage.
    for (const char* key : {"noteHtml", "abstractNote", "title"}) {
      auto it = item.find(key);
      if (it != item.end() && it->is_string()) {
        text = it->get<std::string>();
        break;
      }
    }
  }
  if (text.empty()) return passages;
  // Only ASCII A to Z are lowered, in both text and query, so other bytes must match exactly; a
  // match yields the whole text as one passage with page null and score 1.
  auto lower = [](std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
  };
  if (lower(text).find(lower(query)) != std::string::npos) {
    passages.push_back(json{{"text", text}, {"page", nullptr}, {"score", 1.0}});
  }
  return passages;
}

}  // namespace

json library_search(const json& params, const std::vector<int32_t>& semantic_ranking) {
  const SourceRef ref = resolve_source(params);
  if (!non_empty_array(params, "targets")) {
    throw DomainError("invalid_params", "params.targets (non-empty array) is required");
  }
  const std::string query = require_string(params, "query");
  const int k = read_k(params, 10, 1, 50);
  SearchFilters filters = filters_from(params);
  const YearRange years = years_from(params);

  json results = json::array();
  if (ref.is_group) {
    // For a group the search is held to the keys of the group's items that are objects and not
    // marked deleted; a group with none returns an empty list without searching.
    std::vector<std::string>& keys = filters["key"];
    const auto group = group_items_shared(ref.source);
    for (const auto& item : *group) {
      if (!item.is_object() || marked_deleted(item)) continue;
      auto key = item.find("key");
      if (key != item.end() && key->is_string()) keys.push_back(key->get<std::string>());
    }
    if (keys.empty()) return json{{"results", std::move(results)}};
  }

  // The index knows no years: a year range is applied to the ranked items,
  // so more of them are asked for.
  const int asked = years.any() ? kYearFilteredFetch : k;
  const json hits = search_all_fields(query, false, asked, semantic_ranking, 0.5, filters);
  if (!hits.is_array()) return json{{"results", std::move(results)}};
  double relevance = 1.0;
  for (const auto& hit : hits) {
    // Results stop at k kept entries; a hit dropped for a missing key or its year uses no
    // relevance step, since relevance decays only after an entry is added.
    if (results.size() >= static_cast<size_t>(k)) break;
    if (!hit.is_object()) continue;
    auto key = hit.find("Key");
    if (key == hit.end() || !key->is_string()) continue;
    // Title and authors come from the cached library meta first, and from the hit's own "Title"
    // and "Creators" only when the meta has none; the creators string then becomes a one-element
    // array.
    const json meta = meta_by_key(key->get<std::string>());
    const int year = year_of(string_member(meta, "publishTime"));
    if (!years.holds(year)) continue;
    json entry = {{"id", *key}, {"type", "item"}, {"relevance", round4(relevance)}, {"itemType", "document"}};

    const std::string meta_title = string_member(meta, "title");
    if (!meta_title.empty()) {
      entry["title"] = meta_title;
    } else if (hit.contains("Title")) {
      entry["title"] = hit["Title"];
    }
    const json creators = meta.is_object() && meta.contains("creators") ? meta["creators"] : json(nullptr);
    const std::string hit_creators = string_member(hit, "Creators");
    if (creators.is_array() && !creators.empty()) {
      entry["authors"] = creators;
    } else if (!hit_creators.empty()) {
      entry["authors"] = json::array({hit_creators});
    }
    // The year is shown only when known (1 or more).
    if (year >= 1) entry["year"] = year;
    results.push_back(std::move(entry));
    relevance *= kSearchDecay;
  }
  return json{{"results", std::move(results)}};
}

// Plain search passes no semantic ranking.
json rpc_search(const json& params) { return library_search(params, {}); }

json rpc_search_passages(const json& params) {
  const SourceRef ref = resolve_source(params);
  const std::string doc_id = require_string(params, "docId");
  const std::string query = require_string(params, "query");
  // Passage answers are capped at 20 per item, search answers at 50.
  const int k = read_k(params, 10, 1, 20);
  // A group item is matched whole by group_passages, with no page ranking, and k is not used.
  if (ref.is_group) {
    const json item = group_item_by_key(ref.source, doc_id);
    if (item.is_null()) {
      throw DomainError("item_not_found", "unknown docId \"" + input_excerpt(doc_id) + "\" in " + input_excerpt(ref.source));
    }
    return json{{"passages", group_passages(item, query)}};
  }
  // Library items are checked against the meta cache first, so an unknown key fails as
  // item_not_found rather than giving an empty list.
  if (meta_by_key(doc_id).is_null()) throw DomainError("item_not_found", "unknown docId \"" + input_excerpt(doc_id) + "\"");
  return json{{"passages", quirewise_search_passages(doc_id, query, k, false)}};
}

json rpc_batch_search_passages(const json& params) {
  const SourceRef ref = resolve_source(params);
  if (!non_empty_array(params, "docIds")) {
    throw DomainError("invalid_params", "params.docIds (non-empty array) is required");
  }
  const std::string query = require_string(params, "query");
  const int k = read_k(params, 10, 1, 20);
  json docs = json::array();
  // Non-string ids are skipped and unknown library ids are left out silently; a group id is always
  // listed, with empty passages when the item is unknown.
  for (const auto& id : params["docIds"]) {
    if (!id.is_string()) continue;
    const std::string doc_id = id.get<std::string>();
    if (ref.is_group) {
      docs.push_back(json{{"docId", doc_id}, {"passages", group_passages(group_item_by_key(ref.source, doc_id), query)}});
    } else if (!meta_by_key(doc_id).is_null()) {
      docs.push_back(json{{"docId", doc_id}, {"passages", quirewise_search_passages(doc_id, query, k, false)}});
    }
  }
  return json{{"docs", std::move(docs)}};
}

}  // namespace quirewise_rpc

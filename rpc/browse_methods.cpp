// Item browsing: "getItem", "getAnnotations", "getNotes",
// "getStandaloneNote", "getContent", "listCollections",
// "listCollectionItems", "listTags", "listSavedSearches",
// "listStandaloneNotes".
#include <algorithm>
#include <map>
#include <vector>

#include "base/input_limits.h"
#include "rpc/group_store.h"
#include "rpc/item_lookup.h"
#include "rpc/library_index.h"
#include "rpc/meta_cache.h"
#include "rpc/methods.h"
#include "rpc/rpc_endpoint.h"
#include "rpc/summaries.h"
#include "base/utf8.h"

namespace quirewise_rpc {

namespace {

// Returns `fallback` when `value` is not an object or lacks `key`. A member that is present is
// returned whatever its type, null included.
json member_or(const json& value, const char* key, json fallback) {
  if (!value.is_object()) return fallback;
  auto it = value.find(key);
  return it == value.end() ? fallback : *it;
}

// Only a string member survives; a missing member, a number or an array under `key` all read as
// null.
json string_or_null(const json& value, const char* key) {
  json member = member_or(value, key, nullptr);
  return member.is_string() ? member : json(nullptr);
}

json array_or_empty(const json& value, const char* key) {
  json member = member_or(value, key, nullptr);
  return member.is_array() ? member : json::array();
}

json non_empty_or_null(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

// A group record without a string "itemType" is reported as "document", the same type that every
// library record gets.
std::string item_type_of(const json& item) {
  json type = member_or(item, "itemType", nullptr);
  return type.is_string() ? type.get<std::string>() : "document";
}

// count_strings and the group branch of collection listing skip records that fail this check.
bool has_string_key(const json& item) {
  return item.is_object() && item.contains("key") && item["key"].is_string();
}

// A string member that is present and not empty.
bool filled_string(const json& value, const char* key, std::string& out) {
  json member = member_or(value, key, nullptr);
  if (!member.is_string() || member.get_ref<const std::string&>().empty()) return false;
  out = member.get<std::string>();
  return true;
}

// Counts of every string element of `field` over the listable records of a
// source: the library metas, or the group records not marked deleted.
std::map<std::string, int64_t> count_strings(const SourceRef& ref, const char* field) {
  std::map<std::string, int64_t> counts;
  // Group records come from the shared cached store without a copy, while library metas are
  // collected on each call and wrapped so that both branches iterate alike. Library metas are
  // checked only for a string key, never for deletion.
  const auto records = ref.is_group ? group_items_shared(ref.source)
                                    : std::make_shared<const json>(quirewise_collect_metas(false));
  for (const auto& record : *records) {
    if (!has_string_key(record) || (ref.is_group && marked_deleted(record))) continue;
    for (const auto& value : array_or_empty(record, field)) {
      // std::map keeps the names in byte order, so callers receive them sorted. A record that
      // lists the same string twice counts it twice.
      if (value.is_string()) ++counts[value.get<std::string>()];
    }
  }
  return counts;
}

bool lists_string(const json& record, const char* field, const std::string& wanted) {
  for (const auto& value : array_or_empty(record, field)) {
    if (value.is_string() && value.get_ref<const std::string&>() == wanted) return true;
  }
  return false;
}

}  // namespace

// Both branches resolve the source and require the item before building anything. Group items are
// mapped from their own field names and keep whatever arrays they hold, while library metas are
// read from publishTime, abstract and totalPages and gain an "extra" block. url and doi are null
// in every case.
json rpc_get_item(const json& params) {
  const SourceRef ref = resolve_source(params);
  const std::string id = require_string(params, "id");
  const json item = require_item(ref, id);
  json record = {{"id", id}, {"url", nullptr}, {"doi", nullptr}};
  if (ref.is_group) {
    const std::string date = string_member(item, "date");
    const int year = year_of(date);
    record["itemType"] = item_type_of(item);
    record["title"] = string_or_null(item, "title");
    record["abstractNote"] = string_or_null(item, "abstractNote");
    record["creators"] = array_or_empty(item, "creators");
    record["date"] = string_or_null(item, "date");
    // A year_of result below 1 means no usable year, so "year" is null.
    record["year"] = year >= 1 ? json(year) : json(nullptr);
    record["tags"] = array_or_empty(item, "tags");
    record["collections"] = array_or_empty(item, "collections");
    record["extra"] = json::object();
    return record;
  }
  const std::string date = string_member(item, "publishTime");
  const int year = year_of(date);
  // A missing or non-integer totalPages ends up as 0 in "extra".
  json pages = member_or(item, "totalPages", 0);
  record["itemType"] = "document";
  record["title"] = string_member(item, "title");
  // An empty abstract or empty date is reported as null rather than "".
  record["abstractNote"] = non_empty_or_null(string_member(item, "abstract"));
  record["creators"] = creators_as_objects(member_or(item, "creators", nullptr));
  record["date"] = non_empty_or_null(date);
  record["year"] = year >= 1 ? json(year) : json(nullptr);
  record["tags"] = array_or_empty(item, "tags");
  record["collections"] = array_or_empty(item, "collections");
  record["extra"] = json{{"publisher", string_member(item, "publisher")},
                         {"references", string_member(item, "references")},
                         {"fileName", string_member(item, "fileName")},
                         {"totalPages", pages.is_number_integer() ? pages : json(0)}};
  return record;
}

// At most one annotation is returned, with id "<id>::annotation" and type "highlight". A group
// item needs an annotation object with non-empty text. A library item stores only a text string,
// so its comment, color and page are null.
json rpc_get_annotations(const json& params) {
  const SourceRef ref = resolve_source(params);
  const std::string id = require_string(params, "id");
  const json item = require_item(ref, id);
  json annotations = json::array();
  json entry = {{"id", id + "::annotation"}, {"type", "highlight"}};
  if (ref.is_group) {
    const json annotation = member_or(item, "annotation", nullptr);
    std::string text;
    if (annotation.is_object() && filled_string(annotation, "text", text)) {
      json page = member_or(annotation, "page", nullptr);
      entry["text"] = text;
      entry["comment"] = string_or_null(annotation, "comment");
      entry["color"] = string_or_null(annotation, "color");
      entry["page"] = page.is_number_integer() ? page : json(nullptr);
      annotations.push_back(std::move(entry));
    }
  } else {
    const std::string text = string_member(item, "annotation");
    if (!text.empty()) {
      entry["text"] = text;
      entry["comment"] = nullptr;
      entry["color"] = nullptr;
      entry["page"] = nullptr;
      annotations.push_back(std::move(entry));
    }
  }
  return json{{"annotations", std::move(annotations)}};
}

json rpc_get_notes(const json& params) {
  const SourceRef ref = resolve_source(params);
  const std::string id = require_string(params, "id");
  const json item = require_item(ref, id);
  json notes = json::array();
  // Note ids carry the note's position in the source list, so a skipped empty entry leaves a gap.
  // For example, notes ["a", "", "b"] give ids "::note:0" and "::note:2".
  auto add = [&](const std::string& note, size_t position) {
    notes.push_back(json{{"id", id + "::note:" + std::to_string(position)},
                         {"html", note},
                         {"text", note},
                         {"tags", json::array()},
                         {"dateAdded", nullptr}});
  };
  if (ref.is_group) {
    std::string note;
    // A group item yields at most one note, taken from noteHtml at position 0; its html and text
    // hold the same string.
    if (filled_string(item, "noteHtml", note)) add(note, 0);
  } else {
    const json list = array_or_empty(item, "notes");
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].is_string() && !list[i].get_ref<const std::string&>().empty()) add(list[i].get<std::string>(), i);
    }
  }
  return json{{"notes", std::move(notes)}};
}

// The source and id are still validated first, so a bad source or a missing id gets its own error
// before item_not_found is thrown for every remaining request.
json rpc_get_standalone_note(const json& params) {
  resolve_source(params);
  require_string(params, "id");
  throw DomainError("item_not_found", "standalone notes are not indexed by this core");
}

json rpc_get_content(const json& params) {
  const SourceRef ref = resolve_source(params);
  const std::string id = require_string(params, "id");
  int64_t offset = 0;
  int64_t limit = 0;
  // Unsigned values above INT64_MAX are clamped there instead of wrapping negative. A missing or
  // non-integer offset or limit stays 0.
  if (params.contains("offset") && params["offset"].is_number_integer()) {
    offset = params["offset"].is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(
                                                         params["offset"].get<uint64_t>(), INT64_MAX))
                                                   : params["offset"].get<int64_t>();
  }
  if (params.contains("limit") && params["limit"].is_number_integer()) {
    limit = params["limit"].is_number_unsigned()
                ? static_cast<int64_t>(std::min<uint64_t>(params["limit"].get<uint64_t>(), INT64_MAX))
                : params["limit"].get<int64_t>();
  }
  // A negative offset starts at 0. A limit of zero or less means no limit, because only limit >= 1
  // cuts the text below.
  if (offset < 0) offset = 0;

  std::string full;
  json result = json::object();
  if (ref.is_group) {
    // Group content exists only for items with a non-empty noteHtml. The note counts as a child
    // when it has a non-empty parentKey.
    const json item = group_item_by_key(ref.source, id);
    if (item.is_null()) throw DomainError("item_not_found", "unknown item \"" + input_excerpt(id) + "\" in " + input_excerpt(ref.source));
    if (!filled_string(item, "noteHtml", full)) {
      throw DomainError("no_attachment", "no readable content for \"" + input_excerpt(id) + "\"");
    }
    std::string parent;
    const bool child = filled_string(item, "parentKey", parent);
    result["kind"] = "note";
    result["noteType"] = child ? "child" : "standalone";
    result["parentId"] = child ? json(parent) : json(nullptr);
    result["tags"] = array_or_empty(item, "tags");
    result["createdAt"] = nullptr;
  } else {
    const json pages = quirewise_pages_by_key(id, false);
    // An empty page list yields one of two errors: an unknown key, or a known item that has no
    // indexed text.
    if (pages.empty()) {
      if (meta_by_key(id).is_null()) throw DomainError("item_not_found", "unknown item \"" + input_excerpt(id) + "\"");
      throw DomainError("no_attachment", "no indexed text for \"" + input_excerpt(id) + "\"");
    }
    // Pages are joined with a blank line, so offsets and totalLength include the "\n\n"
    // separators.
    for (size_t i = 0; i < pages.size(); ++i) {
      if (i > 0) full += "\n\n";
      full += string_member(pages[i], "text");
    }
    result["kind"] = "document";
  }

  const size_t total = full.size();
  result["totalLength"] = total;
  // An offset at or past the end returns empty text, echoes the requested offset and ends paging
  // with a null nextOffset.
  if (static_cast<uint64_t>(offset) < total) {
    // Offsets count bytes; a cut inside a character moves back to the
    // character's start so the answer stays valid UTF-8.
    const size_t start = utf8_boundary_before(full, static_cast<size_t>(offset));
    size_t end = total;
    // Example: with total 100, offset 10 and limit 30 (all ASCII), end becomes 40 and nextOffset
    // is 40. A limit of 95 exceeds the 90 bytes left, so end stays 100 and nextOffset is null.
    if (limit >= 1 && static_cast<uint64_t>(limit) < total - start) {
      end = utf8_boundary_before(full, start + static_cast<size_t>(limit));
      // A limit smaller than the character at `start` still returns that
      // character, so paging always moves forward.
      if (end == start) end = utf8_boundary_after(full, start + 1);
    }
    result["text"] = full.substr(start, end - start);
    result["offset"] = start;
    result["nextOffset"] = end < total ? json(end) : json(nullptr);
  } else {
    result["text"] = "";
    result["offset"] = offset;
    result["nextOffset"] = nullptr;
  }
  return result;
}

// Collections are flat. Any non-empty parentId gives an empty list, and each collection name
// serves as both id and name, with hasChildren false.
json rpc_list_collections(const json& params) {
  const SourceRef ref = resolve_source(params);
  json collections = json::array();
  if (params.contains("parentId") && params["parentId"].is_string() &&
      !params["parentId"].get_ref<const std::string&>().empty()) {
    return json{{"collections", std::move(collections)}};
  }
  for (const auto& [name, count] : count_strings(ref, "collections")) {
    collections.push_back(
        json{{"id", name}, {"name", name}, {"numItems", count}, {"hasChildren", false}, {"parentId", nullptr}});
  }
  return json{{"collections", std::move(collections)}};
}

json rpc_list_collection_items(const json& params) {
  const SourceRef ref = resolve_source(params);
  const std::string container = require_string(params, "containerId");
  json items = json::array();
  // Relevance reflects list position only: it starts at 1.0 and shrinks by 5% per listed item, so
  // the third item gets 0.9025 before rounding.
  double relevance = 1.0;
  if (ref.is_group) {
    const auto group = group_items_shared(ref.source);
    for (const auto& item : *group) {
      if (!has_string_key(item)) continue;
      // A non-boolean `deleted` fails the listing with the JSON library's
      // type error, as it always has for this method.
      if (item.contains("deleted") && item["deleted"].get<bool>()) continue;
      if (!lists_string(item, "collections", container)) continue;
      items.push_back(json{{"id", item["key"]},
                           {"type", "item"},
                           {"relevance", round4(relevance)},
                           {"title", string_or_null(item, "title")},
                           {"authors", array_or_empty(item, "creators")},
                           {"itemType", item_type_of(item)}});
      relevance *= 0.95;
    }
  } else {
    // Library metas here are not filtered by key or deletion; summary_from_meta builds each entry
    // with the current relevance.
    for (const auto& meta : quirewise_collect_metas(false)) {
      if (!lists_string(meta, "collections", container)) continue;
      items.push_back(summary_from_meta(meta, relevance));
      relevance *= 0.95;
    }
  }
  return json{{"items", std::move(items)}};
}

json rpc_list_tags(const json& params) {
  const SourceRef ref = resolve_source(params);
  const auto counts = count_strings(ref, "tags");
  std::vector<std::pair<std::string, int64_t>> ordered(counts.begin(), counts.end());
  // stable_sort keeps the map's name order among equal counts, so tags come by count descending
  // and then by name. For example, {b:2, a:2, c:5} lists c, a, b.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  json tags = json::array();
  for (const auto& [tag, count] : ordered) tags.push_back(json{{"tag", tag}, {"count", count}});
  return json{{"tags", std::move(tags)}};
}

// Both methods return empty lists for any params without resolving the source.
json rpc_list_saved_searches(const json&) { return json{{"searches", json::array()}}; }

json rpc_list_standalone_notes(const json&) { return json{{"notes", json::array()}}; }

}  // namespace quirewise_rpc

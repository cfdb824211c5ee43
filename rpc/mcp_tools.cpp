/*
 * Defines the MCP tools as a table built once: each entry has a name, a title, a description, JSON
 * schemas for its arguments and its answer, and a handler. Each handler turns the model's
 * arguments into parameters for a quirewise_rpc method and reshapes the answer. Long strings are
 * capped, and a "note" or "next" field tells the model how to go on when an answer stops short.
 * Bad argument combinations throw ToolInputError. find_mcp_tool looks a tool up by name, and
 * tool_listing renders it for "tools/list".
 */
#include "rpc/mcp_tools.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "base/ascii_text.h"
#include "base/utf8.h"
#include "rpc/group_store.h"
#include "rpc/library_index.h"
#include "rpc/library_search.h"
#include "rpc/mcp_arguments.h"
#include "rpc/meta_cache.h"
#include "rpc/methods.h"
#include "rpc/rpc_endpoint.h"
#include "rpc/summaries.h"
#include "semantic/vector_engine.h"
#include "semantic/vector_retrieval.h"
#include "text_search/inverted_index.h"

namespace lumenfold_mcp {

using json = nlohmann::json;
using quirewise_rpc::DomainError;

namespace {

// Vector hits below this inner product are not fused (as "/searchContext").
constexpr float kHybridMinScore = 0.7f;

// Shared by every tool's input schema; its default matches the fallback in source_of.
const json kSourceProperty = {
    {"type", "string"},
    {"minLength", 1},
    {"default", "zotero"},
    {"description",
     "Which library: \"zotero\" (the user's own library, the default) or a group library as \"zotero-group:<id>\"."}};
const json kItemIdProperty = {{"type", "string"},
                              {"minLength", 1},
                              {"description", "The item's key, as search_library returns it in \"id\"."}};

// additionalProperties false lets a schema check reject argument names that no tool defines.
json object_schema(json properties, json required) {
  return json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)},
              {"additionalProperties", false}};
}

// An absent "source" means the user's own library, the same default the schemas advertise.
std::string source_of(const json& arguments) { return arguments.value("source", std::string("zotero")); }


// Strings longer than `max_bytes` are cut (at a character boundary) and end
// in "…", so that one long field cannot flood an answer.
json capped(json value, size_t max_bytes) {
  // Strings longer than max_bytes become a prefix plus the three-byte "…", so a cut string can
  // reach max_bytes + 3 bytes. Arrays and objects are capped element by element at any depth, and
  // numbers, booleans and null pass unchanged.
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() > max_bytes) return utf8_prefix(text, max_bytes) + "\xE2\x80\xA6";
  } else if (value.is_structured()) {
    for (auto& element : value) element = capped(std::move(element), max_bytes);
  }
  return value;
}

// --- search_library -------------------------------------------------------

struct ItemCriteria {
  // The exact collection name; empty means no collection filter.
  std::string collection;
  std::vector<std::string> tags;     // lower-cased
  std::vector<std::string> authors;  // lower-cased
  std::optional<int64_t> year_from, year_to;
  // Present only for a group source in hybrid mode; a present but empty set admits no item.
  std::optional<std::set<std::string>> keys;  // a group's items

  // Lets pages_matching skip the metadata lookups when no filter is set.
  bool any() const {
    return !collection.empty() || !tags.empty() || !authors.empty() || year_from || year_to || keys;
  }
};

// False when the field is missing or not an array; elements that are not strings never match.
bool lists_any(const json& meta, const char* field, const std::function<bool(const std::string&)>& wanted) {
  auto list = meta.find(field);
  if (list == meta.end() || !list->is_array()) return false;
  return std::any_of(list->begin(), list->end(),
                     [&](const json& value) { return value.is_string() && wanted(value.get<std::string>()); });
}

// Every criterion that is set must hold, and within a list one matching element is enough. Tags
// compare whole after lower-casing, while authors match as substrings of the lower-cased creator,
// so "smi" matches "Jane Smith". The collection compares exactly, case included.
bool meta_matches(const json& meta, const ItemCriteria& criteria) {
  if (!meta.is_object()) return false;
  if (criteria.keys && criteria.keys->count(meta.value("key", std::string())) == 0) return false;
  if (!criteria.collection.empty() &&
      !lists_any(meta, "collections", [&](const std::string& c) { return c == criteria.collection; })) {
    return false;
  }
  if (!criteria.tags.empty() && !lists_any(meta, "tags", [&](const std::string& tag) {
        return std::find(criteria.tags.begin(), criteria.tags.end(), ascii_lower(tag)) != criteria.tags.end();
      })) {
    return false;
  }
  if (!criteria.authors.empty() && !lists_any(meta, "creators", [&](const std::string& creator) {
        const std::string name = ascii_lower(creator);
        return std::any_of(criteria.authors.begin(), criteria.authors.end(),
                           [&](const std::string& a) { return name.find(a) != std::string::npos; });
      })) {
    return false;
  }
  if (criteria.year_from || criteria.year_to) {
    // A year below 1 counts as unknown, and such an item fails whenever either year bound is set.
    const int year = quirewise_rpc::year_of(meta.value("publishTime", std::string()));
    if (year < 1 || (criteria.year_from && year < *criteria.year_from) || (criteria.year_to && year > *criteria.year_to)) {
      return false;
    }
  }
  return true;
}

// Vector hits bypass the full-text filters when fused: keep only pages of
// items the filters admit.
std::vector<int32_t> pages_matching(const std::vector<int32_t>& ids, const ItemCriteria& criteria) {
  // With no criteria the ids come back unchanged, in their ranked order.
  if (!criteria.any()) return ids;
  InvertedIndex& index = mydocs_text_index();
  // The view stays in scope while the loop reads document metadata.
  const InvertedIndex::IndexView view = index.getView();
  std::vector<int32_t> kept;
  for (int32_t id : ids) {
    const DocumentMeta* meta = index.getDocumentMeta(id);
    // A page whose document has no metadata entry is dropped; kept ids keep their order, so the
    // semantic ranking survives the filtering.
    if (meta != nullptr && meta_matches(quirewise_rpc::meta_by_key(meta->key), criteria)) kept.push_back(id);
  }
  return kept;
}

// Yields the text inside the "Semantic ranking unavailable" note; kOk gives an empty string and is
// not reached there.
std::string retrieval_problem(RetrievalStatus status) {
  switch (status) {
    case RetrievalStatus::kOk:
      return "";
    case RetrievalStatus::kNoTable:
      return "the library has no page embeddings yet";
    case RetrievalStatus::kServerNotReady:
      return "the embedding server is not ready";
    case RetrievalStatus::kEmbeddingFailed:
      return "the query could not be embedded";
    case RetrievalStatus::kSearchFailed:
      return "the vector search failed";
  }
  return "unknown";
}

json search_library(const json& arguments) {
  // The schema makes query a required non-empty string, so the conversion here expects a string.
  const std::string query = arguments["query"];
  const std::string mode = arguments.value("mode", std::string("fulltext"));
  const int limit = arguments.value("limit", 10);
  const std::string source = source_of(arguments);

  // Each filter is recorded twice: in the rpc layer's names (containerId, yearFrom, yearTo) for
  // library_search, and in criteria, lower-cased, for filtering the vector hits that
  // library_search does not filter.
  json filters = json::object();
  ItemCriteria criteria;
  if (arguments.contains("collection")) {
    criteria.collection = arguments["collection"];
    filters["containerId"] = criteria.collection;
  }
  if (arguments.contains("tags")) {
    filters["tags"] = arguments["tags"];
    for (const auto& tag : arguments["tags"]) criteria.tags.push_back(ascii_lower(tag));
  }
  if (arguments.contains("authors")) {
    filters["authors"] = arguments["authors"];
    for (const auto& author : arguments["authors"]) criteria.authors.push_back(ascii_lower(author));
  }
  if (arguments.contains("year_from")) {
    criteria.year_from = arguments["year_from"].get<int64_t>();
    filters["yearFrom"] = *criteria.year_from;
  }
  if (arguments.contains("year_to")) {
    criteria.year_to = arguments["year_to"].get<int64_t>();
    filters["yearTo"] = *criteria.year_to;
  }
  // Only items are searched, and k takes the caller's limit.
  json params = {{"source", source}, {"targets", {"items"}}, {"query", query}, {"k", limit}, {"filters", filters}};
  // Validates the source before any vector work.
  const quirewise_rpc::SourceRef ref = quirewise_rpc::resolve_source(params);

  std::vector<int32_t> ranking;
  std::string note;
  if (mode == "hybrid") {
    // Asks for up to limit pages whose inner product reaches kHybridMinScore. On failure the
    // ranking stays empty and the note says only full text ranked the results.
    const Retrieval retrieval = retrieve_pages(kMyDocsVecDB, query, limit, kHybridMinScore);
    if (retrieval.status != RetrievalStatus::kOk) {
      note = "Semantic ranking unavailable (" + retrieval_problem(retrieval.status) + "): full-text ranking only. ";
    } else {
      // For a group source the vector hits are further limited to pages of the group's items;
      // group entries without a string "key" add nothing.
      if (ref.is_group) {
        criteria.keys.emplace();
        for (const auto& item : quirewise_rpc::group_items(ref.source)) {
          if (item.is_object() && item.contains("key") && item["key"].is_string()) criteria.keys->insert(item["key"]);
        }
      }
      ranking = pages_matching(retrieval.ids, criteria);
    }
  }
  json found = quirewise_rpc::library_search(params, ranking);
  json results = json::array();
  // Each result loses "type" and "itemType" and has its strings capped before it is returned.
  for (auto& entry : found["results"]) {
    entry.erase("type");
    entry.erase("itemType");
    results.push_back(capped(std::move(entry), kMaxFieldBytes));
  }
  // A full page of results hints that more exist. With limit 10 below kMaxSearchResults the note
  // suggests a larger limit; at kMaxSearchResults it can only suggest narrowing. The note is
  // appended after any retrieval note.
  if (static_cast<int>(results.size()) == limit) {
    note += limit < kMaxSearchResults
                ? "More items may match: call again with a larger limit (at most " + std::to_string(kMaxSearchResults) +
                      ") or narrow the query or filters."
                : "This is the most one call returns: narrow the query or the filters to see other items.";
  }
  json answer = {{"results", std::move(results)}, {"mode", mode}};
  if (!note.empty()) answer["note"] = note;
  return answer;
}

// --- get_passages -----------------------------------------------------------

json get_passages(const json& arguments) {
  // The limit default of 5 is read twice, once for the search and once for the note, and the two
  // must stay equal.
  const std::string id = arguments["item_id"];
  const json found = quirewise_rpc::rpc_search_passages(
      {{"source", source_of(arguments)}, {"docId", id}, {"query", arguments["query"]}, {"k", arguments.value("limit", 5)}});
  const int limit = arguments.value("limit", 5);
  std::string note = "Page numbers count the PDF's pages from 1. Read whole pages with read_item_text.";
  // The hint about more passages appears only when the page came back full and the limit could
  // still grow.
  if (static_cast<int>(found["passages"].size()) == limit && limit < kMaxPassages) {
    note += " More passages may match: call again with a larger limit (at most " + std::to_string(kMaxPassages) + ").";
  }
  // A group item's passage is its whole note: long ones are cut here.
  return json{{"item_id", id}, {"passages", capped(found["passages"], kMaxFieldBytes)}, {"note", note}};
}

// --- get_item ---------------------------------------------------------------

json get_item(const json& arguments) {
  // The whole record is capped, including strings nested in arrays such as tags or creators.
  json item = quirewise_rpc::rpc_get_item({{"source", source_of(arguments)}, {"id", arguments["item_id"]}});
  return capped(std::move(item), kMaxFieldBytes);
}

// --- read_item_text ---------------------------------------------------------

struct NumberedPage {
  // The page number shown to the model: the stored pageNo, or the position in the list counting
  // from 1.
  int64_t number = 0;
  std::string text;
};

// A source other than "zotero" yields one page, numbered 1, holding the text that getContent
// returns.
std::vector<NumberedPage> item_pages(const std::string& source, const std::string& id) {
  std::vector<NumberedPage> pages;
  if (source != "zotero") {
    // A group item's readable text is its note, one page long.
    const json content = quirewise_rpc::rpc_get_content({{"source", source}, {"id", id}});
    pages.push_back({1, content.value("text", std::string())});
    return pages;
  }
  const json found = quirewise_rpc::quirewise_pages_by_key(id, false);
  // The getContent call is made only for the errors it raises for an unknown item; its answer is
  // ignored, and if it does not throw the item simply has no pages.
  if (found.empty()) {
    // The same errors as "getContent".
    quirewise_rpc::rpc_get_content({{"source", source}, {"id", id}});
  }
  for (size_t i = 0; i < found.size(); ++i) {
    const int64_t number = found[i].value("pageNo", 0);
    // A missing or non-positive pageNo falls back to the position, so a third entry without one
    // becomes page 3.
    pages.push_back({number >= 1 ? number : static_cast<int64_t>(i) + 1, found[i].value("text", std::string())});
  }
  return pages;
}

json read_item_text(const json& arguments) {
  const std::string id = arguments["item_id"];
  const std::string source = source_of(arguments);
  // Checks the source first, so an unknown library is reported before any page-range error.
  quirewise_rpc::resolve_source({{"source", source}});
  const int64_t from = arguments.value("from_page", int64_t{1});
  // By default to_page reaches as far as one call allows: from_page 3 gives pages 3 to 3 +
  // kMaxPagesPerRead - 1.
  const int64_t to = arguments.value("to_page", from + kMaxPagesPerRead - 1);
  if (to < from) throw ToolInputError("to_page (" + std::to_string(to) + ") is before from_page (" + std::to_string(from) + ")");
  // A range one page too long is rejected with a message naming the allowed first chunk and the
  // page to continue from.
  if (to - from + 1 > kMaxPagesPerRead) {
    throw ToolInputError("page range too large: " + std::to_string(to - from + 1) + " pages asked, at most " +
                         std::to_string(kMaxPagesPerRead) + " per call. Ask for pages " + std::to_string(from) + "-" +
                         std::to_string(from + kMaxPagesPerRead - 1) + " first, then continue from page " +
                         std::to_string(from + kMaxPagesPerRead) + ".");
  }
  const std::vector<NumberedPage> pages = item_pages(source, id);
  // last is the highest page number, or 0 when there are no pages, so any from_page is then past
  // the end.
  int64_t last = 0;
  for (const auto& page : pages) last = std::max(last, page.number);
  if (from > last) {
    throw ToolInputError("from_page " + std::to_string(from) + " is past the item's last page (" + std::to_string(last) + ")");
  }

  // The offset applies only to the first page in range. It is clamped to that page's length and
  // moved back to a UTF-8 character start.
  size_t offset = arguments.value("offset", size_t{0});
  size_t budget = kMaxTextBytesPerRead;
  json out = json::array();
  json next = nullptr;
  bool first = true;
  for (const auto& page : pages) {
    if (page.number < from || page.number > to) continue;
    size_t start = first ? utf8_boundary_before(page.text, std::min(offset, page.text.size())) : 0;
    first = false;
    // The budget ran out exactly at the end of the previous page, so "next" resumes at the start
    // of this page.
    if (budget == 0) {
      next = {{"from_page", page.number}, {"to_page", to}, {"offset", 0}};
      break;
    }
    size_t end = page.text.size();
    // The page is cut at a character boundary within the remaining budget, and "next" then resumes
    // at byte end of the same page.
    if (end - start > budget) end = utf8_boundary_before(page.text, start + budget);
    json entry = {{"page", page.number}, {"text", page.text.substr(start, end - start)}};
    // "offset" appears only when the page text does not start at byte 0, so a continued page shows
    // where it begins.
    if (start > 0) entry["offset"] = start;
    out.push_back(std::move(entry));
    budget -= end - start;
    if (end < page.text.size()) {
      next = {{"from_page", page.number}, {"to_page", to}, {"offset", end}};
      break;
    }
  }
  json answer = {{"item_id", id}, {"last_page", last}, {"pages", std::move(out)}, {"next", next}};
  // Stopping at the byte budget takes precedence in the note. Otherwise, when the range ended
  // before the last page, the note names to_page + 1 as the next from_page.
  if (!next.is_null()) {
    answer["note"] = "The answer stops at " + std::to_string(kMaxTextBytesPerRead) +
                     " bytes: call read_item_text again with the arguments in \"next\" for the rest.";
  } else if (to < last) {
    answer["note"] = "Pages up to " + std::to_string(to) + " read; the item has " + std::to_string(last) +
                     " pages: call again with from_page " + std::to_string(to + 1) + " to read on.";
  }
  return answer;
}

// --- get_citation -----------------------------------------------------------

json get_citation(const json& arguments) {
  // For "csljson" the citation can be an object; capped then shortens each string inside it, with
  // kMaxCitationBytes as the limit instead of the field limit.
  const std::string format = arguments.value("format", std::string("formatted"));
  const json rendered = quirewise_rpc::rpc_get_citation(
      {{"source", source_of(arguments)}, {"id", arguments["item_id"]}, {"format", format}});
  return json{{"item_id", arguments["item_id"]}, {"format", format}, {"citation", capped(rendered["citation"], kMaxCitationBytes)}};
}

// --- list_collections, list_tags ----------------------------------------------

json page_of_list(const json& list, const json& arguments, const char* key, const std::function<json(const json&)>& entry) {
  // Returns up to kMaxListEntries entries starting at offset. next_offset is null once the end is
  // reached, and also when the offset already lies past the list, which gives an empty page.
  const size_t offset = arguments.value("offset", size_t{0});
  json out = json::array();
  for (size_t i = offset; i < list.size() && out.size() < kMaxListEntries; ++i) {
    out.push_back(capped(entry(list[i]), kMaxFieldBytes));
  }
  const size_t end = offset + out.size();
  json answer = {{key, std::move(out)}, {"total", list.size()}, {"next_offset", end < list.size() ? json(end) : json(nullptr)}};
  if (end < list.size()) answer["note"] = "More entries follow: call again with offset " + std::to_string(end) + ".";
  return answer;
}

json list_collections(const json& arguments) {
  const json found = quirewise_rpc::rpc_list_collections({{"source", source_of(arguments)}});
  // Each collection is reduced to its name, with numItems renamed to "items".
  return page_of_list(found["collections"], arguments, "collections",
                      [](const json& c) { return json{{"name", c["name"]}, {"items", c["numItems"]}}; });
}

json list_tags(const json& arguments) {
  const json found = quirewise_rpc::rpc_list_tags({{"source", source_of(arguments)}});
  // Tag entries pass through unchanged apart from capping.
  return page_of_list(found["tags"], arguments, "tags", [](const json& t) { return t; });
}

// --- index_status -----------------------------------------------------------

json index_status(const json& arguments) {
  json status = quirewise_rpc::rpc_index_status({{"source", source_of(arguments)}});
  // "message" is removed; the other status fields remain for the model.
  status.erase("message");
  return status;
}

// --- the table --------------------------------------------------------------

const json kOffsetProperty = {{"type", "integer"},
                              {"minimum", 0},
                              {"default", 0},
                              {"description", "Where to start in the list (the \"next_offset\" of the previous answer)."}};

// A listing tool: its arguments say where to start and which library, its
// answer is a page of `key` entries (kMaxListEntries at most) and where the
// next page starts.
McpTool listing_tool(std::string name, std::string title, const std::string& what, const std::string& key,
                     std::function<json(const json&)> run) {
  // A listing tool requires no argument. Its output schema requires the entry array under key,
  // "total" and "next_offset", matching what page_of_list returns.
  return McpTool{std::move(name),
                 std::move(title),
                 what + " (" + std::to_string(kMaxListEntries) + " per call).",
                 object_schema({{"offset", kOffsetProperty}, {"source", kSourceProperty}}, json::array()),
                 json{{"type", "object"},
                      {"properties", {{key, {{"type", "array"}}},
                                      {"total", {{"type", "integer"}}},
                                      {"next_offset", {{"type", {"integer", "null"}}}},
                                      {"note", {{"type", "string"}}}}},
                      {"required", {key, "total", "next_offset"}}},
                 std::move(run)};
}

// Tools are listed in the order they are pushed here, and find_mcp_tool returns the first one
// whose name matches.
std::vector<McpTool> build_tools() {
  std::vector<McpTool> tools;
  tools.push_back(
      {"search_library", "Search the library",
       "Find items (papers, books, documents) in the user's Zotero library whose full text or metadata match a "
       "query, best first. mode \"fulltext\" ranks by words (BM25 over titles, authors, tags, abstracts and the "
       "full text); \"hybrid\" also fuses a semantic (meaning-based) ranking of pages, for questions phrased in "
       "other words than the papers use. Filters narrow the items by collection, tag, author or publication year. "
       "Returns item ids for get_passages, get_item, read_item_text and get_citation.",
       object_schema({{"query", {{"type", "string"}, {"minLength", 1}, {"description", "Words or a question to search for."}}},
                      {"mode", {{"type", "string"}, {"enum", {"fulltext", "hybrid"}}, {"default", "fulltext"},
                                {"description", "fulltext: word ranking; hybrid: word and semantic ranking fused."}}},
                      {"collection", {{"type", "string"}, {"minLength", 1},
                                      {"description", "Only items in this collection (its exact name, see list_collections)."}}},
                      {"tags", {{"type", "array"}, {"items", {{"type", "string"}}},
                                {"description", "Only items carrying one of these tags (see list_tags)."}}},
                      {"authors", {{"type", "array"}, {"items", {{"type", "string"}}},
                                   {"description", "Only items by one of these authors (a name or part of one)."}}},
                      {"year_from", {{"type", "integer"}, {"minimum", 0}, {"maximum", 9999},
                                     {"description", "Only items published in or after this year."}}},
                      {"year_to", {{"type", "integer"}, {"minimum", 0}, {"maximum", 9999},
                                   {"description", "Only items published in or before this year."}}},
                      {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", kMaxSearchResults}, {"default", 10},
                                 {"description", "How many items to return."}}},
                      {"source", kSourceProperty}},
                     {"query"}),
       {{"type", "object"},
        {"properties",
         {{"results", {{"type", "array"},
                       {"items", {{"type", "object"},
                                  {"properties", {{"id", {{"type", "string"}}},
                                                  {"title", {{"type", "string"}}},
                                                  {"authors", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                                                  {"year", {{"type", "integer"}}},
                                                  {"relevance", {{"type", "number"}}}}},
                                  {"required", {"id", "relevance"}}}}}},
          {"mode", {{"type", "string"}}},
          {"note", {{"type", "string"}}}}},
        {"required", {"results", "mode"}}},
       search_library});
  tools.push_back(
      {"get_passages", "Passages of one item",
       "The passages of one item that best match a query, each with the page number it was found on (for quoting "
       "and citing), best first.",
       object_schema({{"item_id", kItemIdProperty},
                      {"query", {{"type", "string"}, {"minLength", 1}, {"description", "Words to look for in the item."}}},
                      {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", kMaxPassages}, {"default", 5},
                                 {"description", "How many passages to return."}}},
                      {"source", kSourceProperty}},
                     {"item_id", "query"}),
       {{"type", "object"},
        {"properties", {{"item_id", {{"type", "string"}}},
                        {"passages", {{"type", "array"},
                                      {"items", {{"type", "object"},
                                                 {"properties", {{"text", {{"type", "string"}}},
                                                                 {"page", {{"type", {"integer", "null"}}}},
                                                                 {"score", {{"type", "number"}}}}},
                                                 {"required", {"text", "page", "score"}}}}}},
                        {"note", {{"type", "string"}}}}},
        {"required", {"item_id", "passages"}}},
       get_passages});
  tools.push_back({"get_item", "Item metadata",
                   "The bibliographic record of one item: title, creators, date and year, abstract, tags, "
                   "collections and, for files in the library, publisher, file name and page count.",
                   object_schema({{"item_id", kItemIdProperty}, {"source", kSourceProperty}}, {"item_id"}),
                   {{"type", "object"},
                    {"properties", {{"id", {{"type", "string"}}}, {"title", {{"type", {"string", "null"}}}}}},
                    {"required", {"id"}}},
                   get_item});
  // The description and the to_page schema are built from kMaxPagesPerRead and
  // kMaxTextBytesPerRead, so they follow any change to those limits. "at most kMaxPagesPerRead - 1
  // after from_page" matches the range check in read_item_text.
  tools.push_back(
      {"read_item_text", "Read an item's text by page",
       "The full text of an item's pages from from_page to to_page (at most " + std::to_string(kMaxPagesPerRead) +
           " pages and " + std::to_string(kMaxTextBytesPerRead / 1024) +
           " KiB per call). When the answer stops early, \"next\" holds the arguments that continue it.",
       object_schema({{"item_id", kItemIdProperty},
                      {"from_page", {{"type", "integer"}, {"minimum", 1}, {"default", 1}, {"description", "First page to read (1 = first page)."}}},
                      {"to_page", {{"type", "integer"}, {"minimum", 1},
                                   {"description", "Last page to read; at most " + std::to_string(kMaxPagesPerRead - 1) +
                                                       " after from_page. Default: as far as one call allows."}}},
                      {"offset", {{"type", "integer"}, {"minimum", 0}, {"default", 0},
                                  {"description", "Byte offset into from_page (from \"next\" of the previous answer)."}}},
                      {"source", kSourceProperty}},
                     {"item_id"}),
       {{"type", "object"},
        {"properties", {{"item_id", {{"type", "string"}}},
                        {"last_page", {{"type", "integer"}}},
                        {"pages", {{"type", "array"},
                                   {"items", {{"type", "object"},
                                              {"properties", {{"page", {{"type", "integer"}}}, {"text", {{"type", "string"}}}}},
                                              {"required", {"page", "text"}}}}}},
                        {"next", {{"type", {"object", "null"}}}},
                        {"note", {{"type", "string"}}}}},
        {"required", {"item_id", "last_page", "pages", "next"}}},
       read_item_text});
  tools.push_back(
      {"get_citation", "Cite an item",
       "One item as a citation: a BibTeX entry, a CSL-JSON object, or a formatted reference line.",
       object_schema({{"item_id", kItemIdProperty},
                      {"format", {{"type", "string"}, {"enum", {"bibtex", "csljson", "formatted"}}, {"default", "formatted"},
                                  {"description", "bibtex, csljson or formatted (an author-year reference line)."}}},
                      {"source", kSourceProperty}},
                     {"item_id"}),
       {{"type", "object"},
        {"properties", {{"item_id", {{"type", "string"}}},
                        {"format", {{"type", "string"}}},
                        {"citation", {{"type", {"string", "object"}}}}}},
        {"required", {"item_id", "format", "citation"}}},
       get_citation});
  tools.push_back(listing_tool("list_collections", "List collections",
                               "The collections of the library with the number of items in each, by name",
                               "collections", list_collections));
  tools.push_back(listing_tool("list_tags", "List tags",
                               "The tags of the library with the number of items carrying each, most used first",
                               "tags", list_tags));
  tools.push_back({"index_status", "Index status",
                   "Whether the library's index is ready, still being built (with progress: files done of total) "
                   "or missing, and how many documents it holds. Searches made while it builds see only part of "
                   "the library.",
                   object_schema({{"source", kSourceProperty}}, json::array()),
                   {{"type", "object"},
                    {"properties", {{"source", {{"type", "string"}}},
                                    {"status", {{"type", "string"}}},
                                    {"docs", {{"type", {"integer", "null"}}}},
                                    {"progress", {{"type", "object"}}}}},
                    {"required", {"source", "status", "docs"}}},
                   index_status});
  return tools;
}

}  // namespace

// The table is built on first use under C++'s thread-safe static initialisation and never changes
// afterwards, so pointers from find_mcp_tool stay valid.
const std::vector<McpTool>& mcp_tools() {
  static const std::vector<McpTool> tools = build_tools();
  return tools;
}

// A linear scan by exact name; nullptr means no such tool, so callers must check it before calling
// the handler.
const McpTool* find_mcp_tool(const std::string& name) {
  for (const auto& tool : mcp_tools()) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

// The annotations are the same for every tool: read-only, not destructive, idempotent, and
// closed-world.
json tool_listing(const McpTool& tool) {
  return json{{"name", tool.name},
              {"title", tool.title},
              {"description", tool.description},
              {"inputSchema", tool.input_schema},
              {"outputSchema", tool.output_schema},
              {"annotations", {{"title", tool.title}, {"readOnlyHint", true}, {"destructiveHint", false},
                               {"idempotentHint", true}, {"openWorldHint", false}}}};
}

}  // namespace lumenfold_mcp

// "health", "listSources", "getStats" and "indexStatus".
#include <chrono>
#include <filesystem>
#include <system_error>

#include "ingest/documents_jobs.h"
#include "ingest/indexing_state.h"
#include "ingest/job_progress.h"
#include "rpc/group_store.h"
#include "rpc/library_index.h"
#include "rpc/methods.h"
#include "rpc/rpc_endpoint.h"
#include "semantic/passage_embedding.h"
#include "rpc/summaries.h"

namespace quirewise_rpc {

namespace {

// The same target list is advertised by the library source and by every group source.
const json kTargets = json::array({"items", "annotations", "notes"});

// A `deleted` member that is present but not a boolean fails the call with
// the JSON library's type error, as the plug-in has always seen it.
bool deleted_strict(const json& item) {
  // An absent member counts as not deleted; only a present `true` makes the item deleted.
  auto it = item.find("deleted");
  return it != item.end() && it->get<bool>();
}

// An empty string counts as absent, so an annotation whose text is "" adds nothing to the counts.
bool non_empty_string(const json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

}  // namespace

json rpc_health(const json&) {
  // A function-local static, so the clock starts at the first health call, not at process start,
  // and that first call reports 0; C++ makes its initialisation happen once even under concurrent
  // calls.
  static const auto first_call = std::chrono::steady_clock::now();
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - first_call);
  return json{{"status", "ok"}, {"version", "4.0.0"}, {"uptimeSec", uptime.count()}};
}

json rpc_list_sources(const json&) {
  json sources = json::array();
  // The library source is "ready" once at least one document is indexed, and "unavailable" before
  // that.
  sources.push_back(json{{"name", "zotero"},
                         {"displayName", "Zotero Library"},
                         {"type", "zotero"},
                         {"status", library_total_docs() >= 1 ? "ready" : "unavailable"},
                         {"writable", false},
                         {"targets", kTargets},
                         {"browseModes", json::array({"collections", "tags", "items"})},
                         {"capabilities", json::array({"search", "passages", "fulltext"})}});
  std::error_code ec;
  const std::string dir = group_store_dir();
  // Errors are caught in `ec`, not thrown: a missing or unreadable folder lists only the library,
  // and an error part-way through iteration ends the loop with the groups found so far.
  if (std::filesystem::is_directory(dir, ec)) {
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string file = it->path().filename().string();
      // At least 6 characters, so the name before ".json" is never empty: "a.json" gives "a",
      // while ".json" itself is skipped.
      if (file.size() < 6 || file.compare(file.size() - 5, 5, ".json") != 0) continue;
      const std::string name = file.substr(0, file.size() - 5);
      // Each group file name serves as both id and display name, listed in the directory's
      // iteration order.
      sources.push_back(json{{"name", name},
                             {"displayName", name},
                             {"type", "zotero-group"},
                             {"status", "ready"},
                             {"writable", false},
                             {"targets", kTargets},
                             {"capabilities", json::array({"search", "browse"})}});
    }
  }
  return json{{"sources", std::move(sources)}};
}

json rpc_get_stats(const json& params) {
  // The parameters decide between the library and one group, and `ref.source` is echoed back in
  // the result.
  const SourceRef ref = resolve_source(params);
  int64_t items = 0, annotations = 0, notes = 0;
  if (ref.is_group) {
    const auto group = group_items_shared(ref.source);
    for (const auto& item : *group) {
      // Entries that are not objects, and entries deleted by `true`, are left out of all three
      // counts; a non-boolean `deleted` throws and fails the call.
      if (!item.is_object() || deleted_strict(item)) continue;
      ++items;
      auto annotation = item.find("annotation");
      if (annotation != item.end() && annotation->is_object()) {
        auto text = annotation->find("text");
        if (text != annotation->end() && non_empty_string(*text)) ++annotations;
      }
      auto note = item.find("noteHtml");
      if (note != item.end() && non_empty_string(*note)) ++notes;
    }
    // A group has no full-text index, so both index fields are null.
    return json{{"source", ref.source}, {"items", items},          {"annotations", annotations},
                {"notes", notes},       {"indexDocs", nullptr},    {"indexSizeBytes", nullptr}};
  }
  // Each library meta counts as one item; a non-empty "annotation" string adds one annotation, and
  // a "notes" array adds its length, so a meta with two notes adds 2.
  for (const auto& meta : quirewise_collect_metas(false)) {
    ++items;
    if (!string_member(meta, "annotation").empty()) ++annotations;
    auto list = meta.find("notes");
    if (list != meta.end() && list->is_array()) notes += static_cast<int64_t>(list->size());
  }
  return json{{"source", ref.source}, {"items", items},
              {"annotations", annotations}, {"notes", notes},
              {"indexDocs", library_total_docs()}, {"indexSizeBytes", nullptr}};
}

json rpc_index_status(const json& params) {
  const SourceRef ref = resolve_source(params);
  // "message" is always null; "status" and "docs" are set on every path below.
  json result = {{"source", ref.source}, {"message", nullptr}};
  if (ref.is_group) {
    std::error_code ec;
    // An error while checking existence counts as absent, which gives "missing".
    if (std::filesystem::exists(group_store_path(ref.source), ec)) {
      result["status"] = "ready";
      // This is the raw entry count, including deleted and non-object entries that getStats leaves
      // out.
      result["docs"] = group_items_shared(ref.source)->size();
    } else {
      result["status"] = "missing";
      result["docs"] = nullptr;
    }
    return result;
  }
  const int docs = library_total_docs();
  // Until the stored indexes are loaded the library only looks empty.
  if (documents_jobs_pending() || !full_text_indexes_settled()) {
    // Progress is reported only while a job is actually running; a pending queue or unsettled
    // indexes alone give "building" without progress.
    result["status"] = "building";
    const JobProgress progress = job_progress();
    if (progress.running) {
      result["progress"] = {{"done", progress.done}, {"total", progress.total}};
      // Scanned pages take seconds each: their count shows where a job stands.
      if (progress.ocr_done > 0 || progress.ocr_left > 0) {
        result["progress"]["ocrPagesDone"] = progress.ocr_done;
        result["progress"]["ocrPagesLeft"] = progress.ocr_left;
      }
    }
  } else {
    // Once everything is settled, an empty library is reported as "missing".
    result["status"] = docs > 0 ? "ready" : "missing";
  }
  result["docs"] = docs;
  // The page vectors: the model they are brought to and, while pages are
  // embedded in the background (new pages, or all of them after a change
  // of model), how far that has come.
  const ReembeddingProgress vectors = reembedding_progress();
  // The "vectors" member is omitted entirely while no model is known.
  if (!vectors.model.empty()) {
    result["vectors"] = {{"model", vectors.model},
                         {"status", vectors.running ? "embedding" : "ready"},
                         {"done", vectors.done},
                         {"total", vectors.total},
                         {"pages", vectors.pages},
                         {"embedded", vectors.embedded}};
  }
  return result;
}

}  // namespace quirewise_rpc

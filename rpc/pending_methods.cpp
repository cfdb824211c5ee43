// Methods whose implementation has not landed yet answer as unknown methods.
// Each moves to its own file when it is implemented.
#include "rpc/methods.h"
#include "rpc/rpc_endpoint.h"

namespace quirewise_rpc {

namespace {
[[noreturn]] void not_available(const char* method) {
  throw DomainError("method_not_found", std::string("unknown method \"") + method + "\"");
}
}  // namespace

json rpc_health(const json&) { not_available("health"); }
json rpc_list_sources(const json&) { not_available("listSources"); }
json rpc_get_item(const json&) { not_available("getItem"); }
json rpc_get_annotations(const json&) { not_available("getAnnotations"); }
json rpc_get_notes(const json&) { not_available("getNotes"); }
json rpc_get_standalone_note(const json&) { not_available("getStandaloneNote"); }
json rpc_get_content(const json&) { not_available("getContent"); }
json rpc_list_collections(const json&) { not_available("listCollections"); }
json rpc_list_collection_items(const json&) { not_available("listCollectionItems"); }
json rpc_list_tags(const json&) { not_available("listTags"); }
json rpc_list_saved_searches(const json&) { not_available("listSavedSearches"); }
json rpc_list_standalone_notes(const json&) { not_available("listStandaloneNotes"); }
json rpc_get_citation(const json&) { not_available("getCitation"); }
json rpc_get_stats(const json&) { not_available("getStats"); }
json rpc_search(const json&) { not_available("search"); }
json rpc_search_passages(const json&) { not_available("searchPassages"); }
json rpc_batch_search_passages(const json&) { not_available("batchSearchPassages"); }
json rpc_update_index(const json&) { not_available("updateIndex"); }
json rpc_index_group_data(const json&, bool report_deletions) {
  not_available(report_deletions ? "syncGroupIndex" : "indexGroupData");
}
json rpc_delete_group_index(const json&) { not_available("deleteGroupIndex"); }
json rpc_index_status(const json&) { not_available("indexStatus"); }

}  // namespace quirewise_rpc

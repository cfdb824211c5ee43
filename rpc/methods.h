// The JSON-RPC methods of the library query API, one function per method.
// Each takes the request's `params` object and returns the result or throws
// DomainError. All may run concurrently on any HTTP worker thread.
#pragma once

#include <nlohmann/json.hpp>

namespace quirewise_rpc {

using json = nlohmann::json;

json rpc_health(const json& params);
json rpc_list_sources(const json& params);
json rpc_get_item(const json& params);
json rpc_get_annotations(const json& params);
json rpc_get_notes(const json& params);
json rpc_get_standalone_note(const json& params);
json rpc_get_content(const json& params);
json rpc_list_collections(const json& params);
json rpc_list_collection_items(const json& params);
json rpc_list_tags(const json& params);
json rpc_list_saved_searches(const json& params);
json rpc_list_standalone_notes(const json& params);
json rpc_get_citation(const json& params);
json rpc_get_stats(const json& params);
json rpc_search(const json& params);
json rpc_search_passages(const json& params);
json rpc_batch_search_passages(const json& params);
json rpc_build_index(const json& params);
json rpc_update_index(const json& params);
// "indexGroupData" passes false, "syncGroupIndex" true: whether the result
// carries the deletion count.
json rpc_index_group_data(const json& params, bool report_deletions);
json rpc_delete_group_index(const json& params);
json rpc_index_status(const json& params);

}  // namespace quirewise_rpc

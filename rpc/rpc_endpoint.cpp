#include "rpc/rpc_endpoint.h"

#include "rpc/group_store.h"
#include "rpc/methods.h"
#include "base/json_text.h"

namespace quirewise_rpc {

const std::map<std::string, Handler>& handlers() {
  static const std::map<std::string, Handler> table = {
      {"health", rpc_health},
      {"listSources", rpc_list_sources},
      {"getItem", rpc_get_item},
      {"getAnnotations", rpc_get_annotations},
      {"getNotes", rpc_get_notes},
      {"getStandaloneNote", rpc_get_standalone_note},
      {"getContent", rpc_get_content},
      {"listCollections", rpc_list_collections},
      {"listCollectionItems", rpc_list_collection_items},
      {"listTags", rpc_list_tags},
      {"listSavedSearches", rpc_list_saved_searches},
      {"listStandaloneNotes", rpc_list_standalone_notes},
      {"getCitation", rpc_get_citation},
      {"getStats", rpc_get_stats},
      {"search", rpc_search},
      {"searchPassages", rpc_search_passages},
      {"batchSearchPassages", rpc_batch_search_passages},
      {"buildIndex", rpc_build_index},
      {"updateIndex", rpc_update_index},
      {"indexGroupData", [](const json& p) { return rpc_index_group_data(p, false); }},
      {"syncGroupIndex", [](const json& p) { return rpc_index_group_data(p, true); }},
      {"deleteGroupIndex", rpc_delete_group_index},
      {"indexStatus", rpc_index_status},
  };
  return table;
}

json dispatch(const std::string& method, const json& params) {
  const auto& table = handlers();
  auto it = table.find(method);
  if (it == table.end()) throw DomainError("method_not_found", "unknown method \"" + method + "\"");
  return it->second(params);
}

json rpc_error(const json& id, int code, const std::string& message, const std::string& name) {
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"error", json{{"code", code}, {"message", message}, {"data", json{{"code", name}}}}}};
}

int rpc_code_for(const std::string& name) {
  if (name == "method_not_found") return -32601;
  if (name == "invalid_params") return -32602;
  return -32603;
}

std::string require_string(const json& params, const std::string& key) {
  if (params.is_object()) {
    auto it = params.find(key);
    if (it != params.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  throw DomainError("invalid_params", "params." + key + " (non-empty string) is required");
}

bool split_group_source(const std::string& source) {
  static const std::string kPrefix = "zotero-group:";
  return source.size() > kPrefix.size() && source.compare(0, kPrefix.size(), kPrefix) == 0;
}

SourceRef resolve_source(const json& params) {
  if (!params.is_object() || !params.contains("source") || !params["source"].is_string()) {
    throw DomainError("invalid_params", "params.source (string) is required");
  }
  SourceRef ref;
  ref.source = params["source"].get<std::string>();
  if (ref.source == "zotero") return ref;
  // A group source names its store file, so it must not be able to leave
  // the store directory.
  if (split_group_source(ref.source) && group_source_is_safe(ref.source)) {
    ref.is_group = true;
    return ref;
  }
  throw DomainError("source_unknown", "unknown source \"" + ref.source + "\"");
}

std::pair<int, std::string> handle_rpc_body(const std::string& body) {
  json id = nullptr;
  json request;
  try {
    request = json::parse(body, nullptr, true, false);
  } catch (const json::parse_error& e) {
    return {200, to_json_text(rpc_error(nullptr, -32700, std::string("parse error: ") + e.what(), "invalid_params"))};
  }
  const bool valid = request.is_object() && request.contains("jsonrpc") && request["jsonrpc"].is_string() &&
                     request["jsonrpc"].get_ref<const std::string&>() == "2.0" && request.contains("method") &&
                     request["method"].is_string();
  if (!valid) {
    if (request.is_object() && request.contains("id")) id = request["id"];
    return {200, to_json_text(rpc_error(id, -32600, "invalid JSON-RPC 2.0 request", "invalid_params"))};
  }
  if (request.contains("id")) id = request["id"];
  if (id.is_null()) return {204, ""};

  try {
    json params = json::object();
    if (request.contains("params")) {
      if (!request["params"].is_object()) throw DomainError("invalid_params", "params must be an object");
      params = request["params"];
    }
    json result = dispatch(request["method"].get<std::string>(), params);
    return {200, to_json_text(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}})};
  } catch (const DomainError& e) {
    return {200, to_json_text(rpc_error(id, rpc_code_for(e.code), e.what(), e.code))};
  } catch (const json::parse_error& e) {
    return {200, to_json_text(rpc_error(nullptr, -32700, std::string("parse error: ") + e.what(), "invalid_params"))};
  } catch (const std::exception& e) {
    return {200, to_json_text(rpc_error(id, -32603, e.what(), "core_error"))};
  }
}

void register_quirewise_rpc(httplib::Server& server) {
  server.Post("/rpc", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Access-Control-Allow-Origin", "*");
    auto [status, body] = handle_rpc_body(req.body);
    res.status = status;
    if (status != 204) res.set_content(body, "application/json");
  });
}

}  // namespace quirewise_rpc

/*
 * Serves JSON-RPC 2.0 on POST "/rpc". handle_rpc_body checks nesting depth, parses the body and
 * validates the envelope; dispatch then finds the method in the table built by handlers() and
 * calls it with params. Methods report failures as DomainError: rpc_code_for maps its name to a
 * JSON-RPC number, and rpc_error carries the name again as data.code. Any other exception becomes
 * -32603 "core_error". require_string and resolve_source are the shared parameter readers,
 * throwing invalid_params or source_unknown.
 */
#include "rpc/rpc_endpoint.h"

#include "rpc/group_store.h"
#include "rpc/methods.h"
#include "base/input_limits.h"
#include "base/json_text.h"
#include "base/logging.h"

namespace quirewise_rpc {

const std::map<std::string, Handler>& handlers() {
  // Built once on first call, thread-safely as a function-local static; "indexGroupData" and
  // "syncGroupIndex" share one function through lambdas that fix its flag.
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
  // The name is quoted through input_excerpt, so a huge unknown name cannot swell the error
  // message.
  if (it == table.end()) throw DomainError("method_not_found", "unknown method \"" + input_excerpt(method) + "\"");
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
  // Every other name, such as "source_unknown" or "item_not_found", maps to -32603.
  return -32603;
}

std::string require_string(const json& params, const std::string& key) {
  if (params.is_object()) {
    auto it = params.find(key);
    // A missing key, a non-string value, an empty string and params that are not an object all
    // throw the same invalid_params error.
    if (it != params.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  throw DomainError("invalid_params", "params." + key + " (non-empty string) is required");
}

bool split_group_source(const std::string& source) {
  // The source must be strictly longer than the prefix, so the bare prefix alone is not a group
  // source.
  return source.size() > kGroupSourcePrefix.size() && source.starts_with(kGroupSourcePrefix);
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
  throw DomainError("source_unknown", "unknown source \"" + input_excerpt(ref.source) + "\"");
}

namespace {

// The parser's messages quote the token it stopped at, which can be the
// whole of a huge string.
std::string parse_error_message(const json::exception& e) {
  return "parse error: " + input_excerpt(e.what(), kMaxQuotedInputBytes + 100);
}

}  // namespace

std::pair<int, std::string> handle_rpc_body(const std::string& body) {
  json id = nullptr;
  json request;
  // Checked before parsing: every later walk over the value (copying the
  // id, serialising the answer) recurses once per level.
  if (json_nesting_exceeds(body)) {
    log_warn("rpc: refused a body nested deeper than {} levels", kMaxJsonDepth);
    return {200, to_json_text(rpc_error(nullptr, -32700, "parse error: " + json_too_deep_message(), "invalid_params"))};
  }
  try {
    // Exceptions stay on and comments are not accepted, so any parse failure throws and is
    // answered -32700 with a null id.
    request = json::parse(body, nullptr, true, false);
  } catch (const json::exception& e) {
    // Syntax errors, and numbers no double can hold (1e400, out_of_range).
    return {200, to_json_text(rpc_error(nullptr, -32700, parse_error_message(e), "invalid_params"))};
  }
  // Only the envelope is checked here: an object whose "jsonrpc" is the string "2.0" and whose
  // "method" is a string; id and params are read later.
  const bool valid = request.is_object() && request.contains("jsonrpc") && request["jsonrpc"].is_string() &&
                     request["jsonrpc"].get_ref<const std::string&>() == "2.0" && request.contains("method") &&
                     request["method"].is_string();
  if (!valid) {
    // An invalid envelope still echoes its id when it has one, else null.
    if (request.is_object() && request.contains("id")) id = request["id"];
    return {200, to_json_text(rpc_error(id, -32600, "invalid JSON-RPC 2.0 request", "invalid_params"))};
  }
  if (request.contains("id")) id = request["id"];
  // A request with no id or a null id counts as a notification: it is answered 204 before
  // dispatch, so its method is never run.
  if (id.is_null()) return {204, ""};

  try {
    // Absent params become an empty object; an array or any other non-object value is rejected as
    // invalid_params.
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
    // A json::parse_error thrown inside a method is answered as a parse error with a null id, not
    // with the request's id.
    return {200, to_json_text(rpc_error(nullptr, -32700, parse_error_message(e), "invalid_params"))};
  } catch (const std::exception& e) {
    // Any other failure is logged with the method name and message, both cut by input_excerpt, and
    // the cut message is sent back.
    log_error("rpc: {} failed: {}", input_excerpt(request["method"].get_ref<const std::string&>()),
              input_excerpt(e.what()));
    return {200, to_json_text(rpc_error(id, -32603, input_excerpt(e.what()), "core_error"))};
  }
}

void register_quirewise_rpc(httplib::Server& server) {
  server.Post("/rpc", [](const httplib::Request& req, httplib::Response& res) {
    // The header is set on every answer, including 204 notifications.
    res.set_header("Access-Control-Allow-Origin", "*");
    auto [status, body] = handle_rpc_body(req.body);
    res.status = status;
    if (status != 204) res.set_content(body, "application/json");
  });
}

}  // namespace quirewise_rpc

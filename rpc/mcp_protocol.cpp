/*
 * Implements the MCP JSON-RPC layer, apart from any transport. classify_message sorts a message
 * into request, notification, response or invalid. answer_request dispatches a request by method
 * to initialize, ping, tools/list, tools/call or logging/setLevel, and turns ProtocolError and
 * other exceptions into JSON-RPC errors carrying the request's id. call_tool reports bad
 * arguments, domain errors and crashes as results with isError set, so only protocol faults become
 * JSON-RPC errors. take_notification only logs unexpected methods.
 */
#include "rpc/mcp_protocol.h"

#include <algorithm>

#include "base/input_limits.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "base/settings.h"
#include "rpc/mcp_arguments.h"
#include "rpc/mcp_tools.h"
#include "rpc/rpc_endpoint.h"

namespace lumenfold_mcp {

using json = nlohmann::json;

namespace {


// Sent as the instructions field of every initialize result.
const char* const kInstructions =
    "Tools over the user's Zotero library as the lumenfold agent has indexed it. Start with search_library to "
    "find items; then get_passages (matching passages with page numbers), read_item_text (pages of full text), "
    "get_item (metadata) and get_citation (BibTeX, CSL-JSON or a reference line). list_collections and list_tags "
    "show the names the search filters take; index_status tells whether the index is complete. Every answer is "
    "bounded and says how to ask for more.";

// Used only to validate logging/setLevel; the chosen level changes nothing.
const std::vector<std::string> kLogLevels = {"debug", "info", "notice", "warning", "error", "critical", "alert", "emergency"};

// A failure of a request that the protocol answers with a JSON-RPC error.
struct ProtocolError {
  // Becomes error.code of the answer.
  int code;
  std::string message;
};

// Null, booleans, fractional numbers and other types are refused as ids.
bool valid_id(const json& id) { return id.is_string() || id.is_number_integer(); }

json initialize(const json& params) {
  if (!params.is_object() || !params.contains("protocolVersion") || !params["protocolVersion"].is_string()) {
    throw ProtocolError{kInvalidParams, "initialize: params.protocolVersion (string) is required"};
  }
  if (params.contains("capabilities") && !params["capabilities"].is_object()) {
    throw ProtocolError{kInvalidParams, "initialize: params.capabilities must be an object"};
  }
  const std::string asked = params["protocolVersion"];
  // An unsupported version from the client is not an error: the server answers with
  // kLatestProtocolVersion instead.
  const std::string version = is_supported_protocol_version(asked) ? asked : kLatestProtocolVersion;
  std::string client = "unnamed client";
  if (params.contains("clientInfo") && params["clientInfo"].is_object()) {
    // The client's name and version only feed the log line below. A missing clientInfo keeps
    // "unnamed client".
    client = params["clientInfo"].value("name", client) + " " + params["clientInfo"].value("version", std::string());
  }
  log_info("mcp: initialize from {} asking protocol {}, answered {}", input_excerpt(client), input_excerpt(asked), version);
  // Declares the tools capability with a fixed list, plus logging; serverInfo carries the build's
  // version string.
  return json{{"protocolVersion", version},
              {"capabilities", {{"tools", {{"listChanged", false}}}, {"logging", json::object()}}},
              {"serverInfo", {{"name", "lumenfold-agent"}, {"title", "lumenfold library"}, {"version", lumenfold_version}}},
              {"instructions", kInstructions}};
}

json list_tools(const json& params) {
  // A missing params, read as null, is accepted.
  if (!params.is_null() && !params.is_object()) throw ProtocolError{kInvalidParams, "tools/list: params must be an object"};
  json tools = json::array();
  for (const auto& tool : mcp_tools()) tools.push_back(tool_listing(tool));
  return json{{"tools", std::move(tools)}};
}

json tool_error(const std::string& text) {
  return json{{"content", json::array({json{{"type", "text"}, {"text", text}}})}, {"isError", true}};
}

json call_tool(const json& params) {
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
    throw ProtocolError{kInvalidParams, "tools/call: params.name (string) is required"};
  }
  const std::string name = params["name"];
  const McpTool* tool = find_mcp_tool(name);
  // An unknown tool name is a protocol error, unlike bad arguments, which become tool results.
  if (tool == nullptr) throw ProtocolError{kInvalidParams, "Unknown tool: " + input_excerpt(name)};
  json arguments = json::object();
  // A null or missing arguments field becomes an empty object, so the schema's required list still
  // applies.
  if (params.contains("arguments") && !params["arguments"].is_null()) {
    if (!params["arguments"].is_object()) {
      throw ProtocolError{kInvalidParams, "tools/call: params.arguments must be an object"};
    }
    arguments = params["arguments"];
  }
  // From here every failure becomes an isError result rather than a JSON-RPC error.
  try {
    check_arguments(arguments, tool->input_schema);
    json structured = tool->run(arguments);
    // The text content carries the same structured result, serialized.
    json text = json{{"type", "text"}, {"text", to_json_text(structured)}};
    return json{{"content", json::array({std::move(text)})}, {"structuredContent", std::move(structured)}, {"isError", false}};
  } catch (const ToolInputError& e) {
    log_info("mcp: tool {} refused its arguments: {}", name, input_excerpt(e.what()));
    // Argument and domain messages are passed on whole, prefixed with the tool name. Only
    // unexpected exceptions are cut to an excerpt and logged as errors.
    return tool_error(name + ": " + e.what());
  } catch (const quirewise_rpc::DomainError& e) {
    log_info("mcp: tool {} could not serve the call: {}", name, input_excerpt(e.what()));
    return tool_error(name + ": " + e.what());
  } catch (const std::exception& e) {
    log_error("mcp: tool {} failed: {}", name, input_excerpt(e.what()));
    return tool_error(name + ": internal error: " + input_excerpt(e.what()));
  }
}

json set_log_level(const json& params) {
  // An absent level, a non-string level and an unknown name all fail with the same message.
  if (!params.is_object() || !params.contains("level") || !params["level"].is_string() ||
      std::find(kLogLevels.begin(), kLogLevels.end(), params["level"].get<std::string>()) == kLogLevels.end()) {
    throw ProtocolError{kInvalidParams, "logging/setLevel: params.level must be one of debug, info, notice, warning, "
                                        "error, critical, alert, emergency"};
  }
  // The service sends no log notifications: its log stays in its own file.
  return json::object();
}

}  // namespace

const std::vector<std::string>& supported_protocol_versions() {
  static const std::vector<std::string> versions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
  return versions;
}

bool is_supported_protocol_version(const std::string& version) {
  const auto& versions = supported_protocol_versions();
  return std::find(versions.begin(), versions.end(), version) != versions.end();
}

MessageKind classify_message(const json& message) {
  if (!message.is_object()) return MessageKind::kInvalid;
  auto jsonrpc = message.find("jsonrpc");
  // Anything but the string "2.0" in jsonrpc, including a missing member, is invalid.
  if (jsonrpc == message.end() || *jsonrpc != "2.0") return MessageKind::kInvalid;
  auto method = message.find("method");
  auto id = message.find("id");
  if (method != message.end()) {
    if (!method->is_string()) return MessageKind::kInvalid;
    // A method without an id is a notification. With an id it is a request only if the id is a
    // string or integer, so "id": null is invalid.
    if (id == message.end()) return MessageKind::kNotification;
    return valid_id(*id) ? MessageKind::kRequest : MessageKind::kInvalid;
  }
  // Without a method, a message needs an id and a result or error member to count as a response.
  if (id != message.end() && (message.contains("result") || message.contains("error"))) return MessageKind::kResponse;
  return MessageKind::kInvalid;
}

json error_message(const json& id, int code, const std::string& message) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

json invalid_message_answer(const json& message) {
  json id = nullptr;
  // The id is echoed only when valid, and a top-level array is named as an unsupported batch.
  if (message.is_object() && message.contains("id") && valid_id(message["id"])) id = message["id"];
  if (message.is_array()) return error_message(id, kInvalidRequest, "batches are not supported: send one message per request");
  return error_message(id, kInvalidRequest, "invalid JSON-RPC 2.0 message: a request needs \"jsonrpc\": \"2.0\", a string "
                                            "\"method\" and a string or integer \"id\"");
}

json answer_request(const json& request) {
  // Precondition: classify_message returned kRequest, so id exists and method is a string; these
  // reads rely on it.
  const json& id = request["id"];
  const std::string method = request["method"];
  // Missing params become null, which each handler checks itself.
  const json params = request.contains("params") ? request["params"] : json(nullptr);
  try {
    json result;
    if (method == "initialize") {
      result = initialize(params);
    } else if (method == "ping") {
      result = json::object();
    } else if (method == "tools/list") {
      result = list_tools(params);
    } else if (method == "tools/call") {
      result = call_tool(params);
    } else if (method == "logging/setLevel") {
      result = set_log_level(params);
    } else {
      // Unknown methods raise kMethodNotFound through the same catch as handler errors.
      throw ProtocolError{kMethodNotFound, "Method not found: " + input_excerpt(method)};
    }
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
  } catch (const ProtocolError& e) {
    return error_message(id, e.code, e.message);
  } catch (const std::exception& e) {
    log_error("mcp: {} failed: {}", input_excerpt(method), input_excerpt(e.what()));
    return error_message(id, kInternalError, "internal error: " + input_excerpt(e.what()));
  }
}

void take_notification(const json& notification) {
  // Precondition: classify_message returned kNotification, so method is a string.
  const std::string method = notification["method"];
  // "notifications/initialized" needs nothing; a request named in
  // "notifications/cancelled" has already been answered or is running
  // inside one HTTP exchange, which a cancellation cannot cut short (the
  // stdio bridge drops the answer of a cancelled request itself).
  if (method != "notifications/initialized" && method != "notifications/cancelled") {
    log_info("mcp: ignored notification {}", input_excerpt(method));
  }
}

}  // namespace lumenfold_mcp


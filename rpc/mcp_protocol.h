// The Model Context Protocol (revision 2025-11-25) as this service speaks
// it, apart from any transport: the lifecycle ("initialize", the
// "notifications/initialized" notification, "ping", "notifications/
// cancelled"), "logging/setLevel", and the tools ("tools/list",
// "tools/call", mcp_tools.h). The HTTP route (mcp_http.h) and the stdio
// bridge of `lumenfold-agent --mcp` carry the messages.
//
// Errors follow the protocol: JSON-RPC errors for malformed messages,
// unknown methods and unknown tools (-32700, -32600, -32601, -32602); a tool
// that cannot serve a call (bad arguments, unknown item, too large a page
// range) answers a result with "isError": true and the reason as text, so a
// model can correct the call.
//
// Thread safety: stateless; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace lumenfold_mcp {

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
// A request naming an unknown or expired HTTP session.
inline constexpr int kSessionNotFound = -32001;

inline constexpr const char* kLatestProtocolVersion = "2025-11-25";
// Revisions a client may ask for; any other gets kLatestProtocolVersion.
const std::vector<std::string>& supported_protocol_versions();
bool is_supported_protocol_version(const std::string& version);

enum class MessageKind { kRequest, kNotification, kResponse, kInvalid };
// What a parsed message is: a request has a string or integer "id" and a
// string "method"; a notification a "method" without "id"; a response an
// "id" with "result" or "error".
MessageKind classify_message(const nlohmann::json& message);

// The JSON-RPC error object of the protocol.
nlohmann::json error_message(const nlohmann::json& id, int code, const std::string& message);

// The response to one request (classify_message gave kRequest).
nlohmann::json answer_request(const nlohmann::json& request);

// Handles one notification; notifications are never answered.
void take_notification(const nlohmann::json& notification);

// The response to a message that is not a valid JSON-RPC request,
// notification or response.
nlohmann::json invalid_message_answer(const nlohmann::json& message);

}  // namespace lumenfold_mcp

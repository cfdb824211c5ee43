/*
 * Turns one HTTP exchange on /mcp into an MCP answer. answer_mcp_post checks the content type, the
 * Accept header, the protocol-version header, JSON nesting and parsing, the message shape and the
 * session, in that order. Notifications and requests then go to the protocol layer, and the first
 * failing check decides the status. register_mcp_routes feeds headers and body into it and writes
 * back the status, session header and body. It also adds the GET and DELETE routes.
 */
#include "rpc/mcp_http.h"

#include <algorithm>
#include <cctype>

#include "base/ascii_text.h"
#include "base/input_limits.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "rpc/mcp_protocol.h"
#include "rpc/mcp_sessions.h"

namespace lumenfold_mcp {

using json = nlohmann::json;

namespace {


// Each transport failure is logged as a warning and answered as a JSON-RPC error with no session
// id.
McpHttpAnswer failure(int status, const json& id, int code, const std::string& message) {
  log_warn("mcp: HTTP {}: {}", status, message);
  return McpHttpAnswer{status, to_json_text(error_message(id, code, message)), ""};
}

bool accepts_json(const std::string& accept) {
  // A missing Accept header counts as accepting JSON. Otherwise matching is a case-insensitive
  // substring search.
  if (accept.empty()) return true;
  const std::string lowered = ascii_lower(accept);
  return lowered.find("application/json") != std::string::npos || lowered.find("*/*") != std::string::npos ||
         lowered.find("application/*") != std::string::npos;
}

}  // namespace

McpHttpAnswer answer_mcp_post(const std::string& content_type, const std::string& accept,
                              const std::string& protocol_version_header, const std::string& session_header,
                              const std::string& body) {
  // A substring match lets parameters such as a charset follow the media type.
  if (ascii_lower(content_type).find("application/json") == std::string::npos) {
    return failure(415, nullptr, kInvalidRequest, "Content-Type must be application/json");
  }
  if (!accepts_json(accept)) {
    return failure(406, nullptr, kInvalidRequest, "the Accept header must admit application/json");
  }
  // An absent version header is allowed; only a present, unknown value is refused.
  if (!protocol_version_header.empty() && !is_supported_protocol_version(protocol_version_header)) {
    return failure(400, nullptr, kInvalidRequest,
                   "unsupported MCP-Protocol-Version \"" + input_excerpt(protocol_version_header) + "\" (this server speaks " +
                       kLatestProtocolVersion + ", 2025-06-18, 2025-03-26 and 2024-11-05)");
  }
  // Nesting depth is checked on the raw text before parsing, so an overly deep body never reaches
  // the parser.
  if (json_nesting_exceeds(body)) return failure(400, nullptr, kParseError, "parse error: " + json_too_deep_message());
  json message;
  try {
    message = json::parse(body);
  } catch (const json::exception& e) {
    return failure(400, nullptr, kParseError, "parse error: " + input_excerpt(e.what()));
  }
  const MessageKind kind = classify_message(message);
  if (kind == MessageKind::kInvalid) {
    const json answer = invalid_message_answer(message);
    log_warn("mcp: HTTP 400: {}", answer["error"]["message"].get<std::string>());
    return McpHttpAnswer{400, to_json_text(answer), ""};
  }
  const bool initialize = kind == MessageKind::kRequest && message["method"] == "initialize";
  // initialize skips the session check, so a client holding a stale session id can start over. Any
  // other message with an unknown id gets 404.
  if (!session_header.empty() && !initialize && !use_mcp_session(session_header)) {
    // Only a request has an id to echo; notifications and responses get a null id.
    const json id = kind == MessageKind::kRequest ? message["id"] : json(nullptr);
    return failure(404, id, kSessionNotFound, "unknown or expired session: send initialize again without Mcp-Session-Id");
  }
  if (kind == MessageKind::kNotification) take_notification(message);
  // Client responses and notifications both end here with 202 and an empty body.
  if (kind != MessageKind::kRequest) return McpHttpAnswer{202, "", ""};

  const json answer = answer_request(message);
  McpHttpAnswer reply{200, to_json_text(answer), ""};
  // A session opens only on a successful initialize, under the version the server answered rather
  // than the one asked.
  if (initialize && answer.contains("result")) {
    reply.session_id = open_mcp_session(answer["result"]["protocolVersion"].get<std::string>());
  }
  return reply;
}

void register_mcp_routes(httplib::Server& server) {
  server.Post("/mcp", [](const httplib::Request& req, httplib::Response& res) {
    const McpHttpAnswer answer =
        answer_mcp_post(req.get_header_value("Content-Type"), req.get_header_value("Accept"),
                        req.get_header_value("MCP-Protocol-Version"), req.get_header_value("Mcp-Session-Id"), req.body);
    res.status = answer.status;
    if (!answer.session_id.empty()) res.set_header("Mcp-Session-Id", answer.session_id);
    // No content is set for an empty body, which keeps the 202 answer bodiless.
    if (!answer.body.empty()) res.set_content(answer.body, "application/json");
  });
  server.Get("/mcp", [](const httplib::Request&, httplib::Response& res) {
    res.status = 405;
    res.set_header("Allow", "POST, DELETE");
    res.set_content(to_json_text(error_message(nullptr, kInvalidRequest,
                                          "this server sends no messages of its own: use POST /mcp")),
                    "application/json");
  });
  server.Delete("/mcp", [](const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.get_header_value("Mcp-Session-Id");
    if (id.empty()) {
      res.status = 400;
      res.set_content(to_json_text(error_message(nullptr, kInvalidRequest, "Mcp-Session-Id is required")), "application/json");
      return;
    }
    if (!close_mcp_session(id)) {
      res.status = 404;
      res.set_content(to_json_text(error_message(nullptr, kSessionNotFound, "unknown or expired session")), "application/json");
      return;
    }
    // A closed session gets 200 with no body.
    res.status = 200;
  });
}

}  // namespace lumenfold_mcp

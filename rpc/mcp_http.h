// The MCP Streamable HTTP transport on the service's port: POST "/mcp"
// carries one JSON-RPC message per request and is answered with one JSON
// object (never an event stream); GET "/mcp" is 405 (the server sends no
// messages of its own); DELETE "/mcp" ends the session named in
// Mcp-Session-Id. The Host, Origin and token checks of every route apply
// (app/access_policy.h) before these handlers run.
//
// Answers: 200 with the response of a request; 202 without body for a
// notification or a response; 400 with a JSON-RPC error for a body that is
// not one valid message (or an unsupported MCP-Protocol-Version header); 404
// with a JSON-RPC error for an unknown or expired session; 406 when the
// Accept header admits no JSON; 415 for another content type.
//
// Thread safety: handlers run concurrently on the HTTP workers.
#pragma once

#include <httplib.h>

#include <string>

namespace lumenfold_mcp {

struct McpHttpAnswer {
  int status = 200;
  std::string body;                 // empty for 202
  std::string session_id;           // set when an "initialize" opened a session
};

// The answer to one POST "/mcp" from its headers and body.
McpHttpAnswer answer_mcp_post(const std::string& content_type, const std::string& accept,
                              const std::string& protocol_version_header, const std::string& session_header,
                              const std::string& body);

void register_mcp_routes(httplib::Server& server);

}  // namespace lumenfold_mcp

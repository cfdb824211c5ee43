// `lumenfold-agent --mcp`: the MCP server on standard input and output, for
// MCP clients that start their servers as programs. It serves nothing
// itself: each message read from standard input (one JSON-RPC message per
// line) is sent to the running service's POST "/mcp", and each answer is
// written to standard output as one line, so the library is served by the
// one process that holds its index. Standard output carries nothing but
// protocol messages; the start-up line and every problem go to standard
// error.
//
// Requests are forwarded concurrently (kMcpBridgeWorkers at a time); the
// answer of a request the client has cancelled ("notifications/cancelled")
// is dropped. The session the service opens at "initialize" is kept and
// sent along; when the service has forgotten it (a restart), requests go on
// without one.
//
// Thread safety: one bridge per process, run on the main thread.
#pragma once

#include <string>

inline constexpr int kMcpBridgeWorkers = 4;

struct McpBridgeTarget {
  std::string host = "127.0.0.1";
  int port = 9080;
  std::string access_token;  // sent as a bearer token when not empty
};

// Where the service listens: its port, the bound address unless that is
// the wildcard address or unset (then 127.0.0.1), and its access token
// (null = unset).
McpBridgeTarget mcp_bridge_target(int port, const char* bind_address, const char* access_token);

// Runs the bridge until standard input ends; returns the exit status: 0,
// or 1 (with a message on standard error) when no service answers on the
// target at start-up.
int run_mcp_stdio(const McpBridgeTarget& target);

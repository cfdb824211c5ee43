// Sessions of MCP clients on the HTTP route: an "initialize" answered over
// HTTP opens one, named by a random id the client sends back in the
// Mcp-Session-Id header. A session holds nothing but its protocol revision
// and the time it was last used: requests without a session id are served
// as well (no state is needed for them), so a session only lets the server
// tell a client that has been forgotten (404: initialize again) and end one
// on DELETE.
//
// At most kMaxMcpSessions are kept; the least recently used goes first, and
// one unused for kMcpSessionIdle is forgotten.
//
// Thread safety: one mutex guards the table (a member of the rpc layer's
// state, rpc/rpc_state.h); any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace lumenfold_mcp {

inline constexpr size_t kMaxMcpSessions = 1024;
inline constexpr std::chrono::hours kMcpSessionIdle{24};

// Opens a session for `protocol_version`; returns its id (32 hex digits).
std::string open_mcp_session(const std::string& protocol_version);
// The protocol revision of a live session (and marks it used), or nullopt
// when the id is unknown or expired.
std::optional<std::string> use_mcp_session(const std::string& id);
// Ends a session; false when it was unknown.
bool close_mcp_session(const std::string& id);

// The table itself; the functions above use the process's one.
class McpSessionTable {
 public:
  std::string open(const std::string& protocol_version);
  std::optional<std::string> use(const std::string& id);
  bool close(const std::string& id);

 private:
  using Clock = std::chrono::steady_clock;
  struct Session {
    std::string protocol_version;
    Clock::time_point last_used;
  };

  std::mutex mutex_;
  std::unordered_map<std::string, Session> sessions_;  // guarded by mutex_
};

}  // namespace lumenfold_mcp

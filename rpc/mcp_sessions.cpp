/*
 * Keeps a table of MCP sessions keyed by random 32-hex-digit ids, each holding only its protocol
 * revision and last-use time. open makes the id outside the lock, then makes room and inserts
 * under the mutex. use drops a session found idle for longer than kMcpSessionIdle, and otherwise
 * refreshes its time. The free functions forward to the one table held in rpc_state().
 */
#include "rpc/mcp_sessions.h"

#include <sys/random.h>

#include <random>

#include "rpc/rpc_state.h"

namespace lumenfold_mcp {

namespace {

// Fills 16 bytes with getrandom, looping over partial reads; a failed or empty read stops the
// loop. If any bytes are still missing, all 16 are taken from std::random_device instead. Each
// byte becomes two lowercase hex digits, high nibble first, giving 32 characters.
std::string random_id() {
  unsigned char bytes[16];
  size_t filled = 0;
  while (filled < sizeof(bytes)) {
    const ssize_t got = getrandom(bytes + filled, sizeof(bytes) - filled, 0);
    if (got <= 0) break;
    filled += static_cast<size_t>(got);
  }
  if (filled < sizeof(bytes)) {
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  static const char* const kHex = "0123456789abcdef";
  std::string id;
  for (unsigned char byte : bytes) {
    id += kHex[byte >> 4];
    id += kHex[byte & 15];
  }
  return id;
}

}  // namespace

std::string McpSessionTable::open(const std::string& protocol_version) {
  const std::string id = random_id();
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  // Room is made only when the table is full: first every idle session is dropped, and if none was
  // idle the single least recently used one goes, so the table never grows past kMaxMcpSessions.
  if (sessions_.size() >= kMaxMcpSessions) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      it = now - it->second.last_used > kMcpSessionIdle ? sessions_.erase(it) : std::next(it);
    }
  }
  if (sessions_.size() >= kMaxMcpSessions) {
    auto oldest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.last_used < oldest->second.last_used) oldest = it;
    }
    sessions_.erase(oldest);
  }
  sessions_[id] = Session{protocol_version, now};
  return id;
}

std::optional<std::string> McpSessionTable::use(const std::string& id) {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  // Expiry is checked lazily here; otherwise an idle entry stays until a full table is swept in
  // open.
  if (now - it->second.last_used > kMcpSessionIdle) {
    sessions_.erase(it);
    return std::nullopt;
  }
  it->second.last_used = now;
  return it->second.protocol_version;
}

bool McpSessionTable::close(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_.erase(id) > 0;
}

std::string open_mcp_session(const std::string& protocol_version) {
  return rpc_state().mcp_sessions.open(protocol_version);
}

std::optional<std::string> use_mcp_session(const std::string& id) { return rpc_state().mcp_sessions.use(id); }

bool close_mcp_session(const std::string& id) { return rpc_state().mcp_sessions.close(id); }

}  // namespace lumenfold_mcp

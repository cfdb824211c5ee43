#include "rpc/mcp_sessions.h"

#include <sys/random.h>

#include <mutex>
#include <random>
#include <unordered_map>

namespace lumenfold_mcp {

namespace {

using Clock = std::chrono::steady_clock;

struct Session {
  std::string protocol_version;
  Clock::time_point last_used;
};

struct SessionTable {
  std::mutex mutex;
  std::unordered_map<std::string, Session> sessions;  // guarded by mutex
};

SessionTable& table() {
  static SessionTable instance;
  return instance;
}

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

std::string open_mcp_session(const std::string& protocol_version) {
  SessionTable& t = table();
  const std::string id = random_id();
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (t.sessions.size() >= kMaxMcpSessions) {
    for (auto it = t.sessions.begin(); it != t.sessions.end();) {
      it = now - it->second.last_used > kMcpSessionIdle ? t.sessions.erase(it) : std::next(it);
    }
  }
  if (t.sessions.size() >= kMaxMcpSessions) {
    auto oldest = t.sessions.begin();
    for (auto it = t.sessions.begin(); it != t.sessions.end(); ++it) {
      if (it->second.last_used < oldest->second.last_used) oldest = it;
    }
    t.sessions.erase(oldest);
  }
  t.sessions[id] = Session{protocol_version, now};
  return id;
}

std::optional<std::string> use_mcp_session(const std::string& id) {
  SessionTable& t = table();
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.sessions.find(id);
  if (it == t.sessions.end()) return std::nullopt;
  if (now - it->second.last_used > kMcpSessionIdle) {
    t.sessions.erase(it);
    return std::nullopt;
  }
  it->second.last_used = now;
  return it->second.protocol_version;
}

bool close_mcp_session(const std::string& id) {
  SessionTable& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.sessions.erase(id) > 0;
}

}  // namespace lumenfold_mcp

/*
 * Keeps a map from each request id's JSON text to a cancelled flag. note adds an entry for each
 * request and sets the flag on a matching cancellation; take_cancelled removes the entry and
 * returns the flag.
 */
#include "app/mcp_pending_requests.h"

#include "rpc/mcp_protocol.h"

void McpPendingRequests::note(const nlohmann::json& message) {
  const lumenfold_mcp::MessageKind kind = lumenfold_mcp::classify_message(message);
  std::lock_guard<std::mutex> lock(mutex_);
  if (kind == lumenfold_mcp::MessageKind::kRequest) {
    // Keys are dump() text, so 1 and "1" are different ids. A repeated id resets its flag to
    // false.
    cancelled_by_id_[message["id"].dump()] = false;
    return;
  }
  if (kind != lumenfold_mcp::MessageKind::kNotification || message["method"] != "notifications/cancelled") return;
  const auto params = message.find("params");
  if (params == message.end() || !params->is_object() || !params->contains("requestId")) return;
  auto it = cancelled_by_id_.find((*params)["requestId"].dump());
  if (it != cancelled_by_id_.end()) it->second = true;
}

bool McpPendingRequests::take_cancelled(const nlohmann::json& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = cancelled_by_id_.find(id.dump());
  if (it == cancelled_by_id_.end()) return false;
  const bool cancelled = it->second;
  cancelled_by_id_.erase(it);
  return cancelled;
}

// The requests the stdio bridge has read and not yet answered, and which of
// them the client has cancelled ("notifications/cancelled"). A request is
// pending from the moment its line is read until its answer is due, so a
// cancellation that arrives while it runs drops its answer; a cancellation
// of a request already answered, or never sent, is ignored and leaves
// nothing behind.
//
// Thread safety: one mutex guards the table; the reading thread notes
// messages, the forwarding workers take answers.
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

class McpPendingRequests {
 public:
  // Notes a request (pending) or a cancellation (marks a pending request);
  // other messages change nothing.
  void note(const nlohmann::json& message);
  // Ends the pending request `id`; true when its answer must be dropped
  // because the client cancelled it.
  bool take_cancelled(const nlohmann::json& id);

 private:
  std::mutex mutex_;
  std::map<std::string, bool> cancelled_by_id_;  // id as JSON text; guarded by mutex_
};

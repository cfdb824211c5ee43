#include "app/mcp_pending_requests.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

json request(const json& id) { return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}}; }
json cancel(const json& id) {
  return {{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", id}}}};
}

// Which answers the stdio bridge drops: only those of requests the client
// cancelled while they ran.
TEST(McpPendingRequests, OnlyAPendingRequestCanBeCancelled) {
  McpPendingRequests pending;
  pending.note(request(1));
  pending.note(request("a"));
  pending.note(cancel(1));
  EXPECT_TRUE(pending.take_cancelled(1));
  EXPECT_FALSE(pending.take_cancelled("a"));
  // The string id "1" is another request than the number 1.
  pending.note(request("1"));
  pending.note(cancel(1));
  EXPECT_FALSE(pending.take_cancelled("1"));

  // Cancelling an answered or unknown request leaves nothing that would drop
  // a later request's answer.
  pending.note(cancel(7));
  pending.note(cancel("a"));
  pending.note(request(7));
  EXPECT_FALSE(pending.take_cancelled(7));
  pending.note(request("a"));
  EXPECT_FALSE(pending.take_cancelled("a"));
  // A cancellation without requestId, or malformed, changes nothing.
  pending.note(request(9));
  pending.note({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", "9"}});
  pending.note({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}});
  EXPECT_FALSE(pending.take_cancelled(9));
}

}  // namespace

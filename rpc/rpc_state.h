// The rpc layer's process-wide objects, gathered in one object that the
// service's start-up builds and owns (app/service_runtime.h); the layer's
// code reaches it through `rpc_state()`, and everything else through the
// functions of the layer's headers.
//
// Thread safety: each member guards its data with its own mutex. A group
// store's lock (`group_store_locks`) may be held while the other members'
// locks are taken; no other two are held at once.
// Lifetime: the members live as long as the process (the service leaves
// without destroying them); tests, benches and tools get one built on first
// use.
#pragma once

#include "base/process_object.h"
#include "rpc/group_store_cache.h"
#include "rpc/mcp_sessions.h"
#include "rpc/meta_cache.h"

class RpcState {
 public:
  RpcState() = default;
  RpcState(const RpcState&) = delete;
  RpcState& operator=(const RpcState&) = delete;

  // The group stores' parsed copies and the lock of each store
  // (rpc/group_store.h).
  quirewise_rpc::GroupStoreCache group_store_cache;
  quirewise_rpc::GroupStoreLocks group_store_locks;
  // Library item key -> library meta (rpc/meta_cache.h).
  quirewise_rpc::MetaCache meta_cache;
  // The MCP clients' sessions on the HTTP route (rpc/mcp_sessions.h).
  lumenfold_mcp::McpSessionTable mcp_sessions;
};

inline RpcState& rpc_state() { return ProcessObject<RpcState>::get(); }

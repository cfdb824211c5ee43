// Looking up the item a browsing or citation method names: the library meta
// (through the metadata cache) or the group store record.
//
// Thread safety: as the metadata cache and group stores; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "rpc/rpc_endpoint.h"

namespace quirewise_rpc {

// The library meta or group item `id` of `ref`; raises "item_not_found"
// with "unknown item \"<id>\"" (library) or "... in <source>" (group).
json require_item(const SourceRef& ref, const std::string& id);

}  // namespace quirewise_rpc

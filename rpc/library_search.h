// The item search behind the JSON-RPC method "search", open to the other
// front ends of the service (the MCP tools) so that every one of them ranks
// the library the same way.
//
// Thread safety: as "search"; any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

namespace quirewise_rpc {

// "search" with its params (source, targets, query, k, filters). Besides the
// filters of "search", `filters.yearFrom` and `filters.yearTo` (integers,
// inclusive) keep items whose publication year lies in the range.
// `semantic_ranking` (index page ids, best first; empty for none) is fused
// with the full-text ranking as "/searchContext" does.
nlohmann::json library_search(const nlohmann::json& params, const std::vector<int32_t>& semantic_ranking);

}  // namespace quirewise_rpc

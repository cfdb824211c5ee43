// The metadata cache: library item key -> library meta (the JSON form of a
// document's DocumentMeta), rebuilt from the general full-text index at most
// every 30 seconds, or on the next lookup after `invalidate_meta_cache`.
//
// Thread safety: one process-wide cache guarded by its own mutex; a rebuild
// holds the mutex for its whole duration, so concurrent lookups wait for it
// instead of rebuilding again. Lookups return copies.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace quirewise_rpc {

using json = nlohmann::json;

// The library meta with that key, or null.
json meta_by_key(const std::string& key);

// Empties the cache and marks it stale.
void invalidate_meta_cache();

}  // namespace quirewise_rpc

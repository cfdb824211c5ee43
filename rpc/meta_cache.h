// The metadata cache: library item key -> library meta (the JSON form of a
// document's DocumentMeta), rebuilt from the general full-text index at most
// every 30 seconds, or on the next lookup after `invalidate_meta_cache`.
//
// Thread safety: one process-wide cache (a member of the rpc layer's state,
// rpc/rpc_state.h) guarded by its own mutex; a rebuild holds the mutex for
// its whole duration, so concurrent lookups wait for it instead of
// rebuilding again. Lookups return copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace quirewise_rpc {

using json = nlohmann::json;

// The library meta with that key, or null.
json meta_by_key(const std::string& key);

// Empties the cache and marks it stale.
void invalidate_meta_cache();

// The cache itself; the functions above use the process's one.
class MetaCache {
 public:
  json by_key(const std::string& key);
  void invalidate();

 private:
  bool fresh() const;
  json lookup(const std::string& key) const;

  std::mutex mutex_;
  std::unordered_map<std::string, json> by_key_;                   // guarded by mutex_
  std::optional<std::chrono::steady_clock::time_point> built_at_;  // guarded by mutex_; empty = stale
  std::pair<int32_t, int32_t> built_from_{0, 0};  // guarded by mutex_; library_snapshot_mark at build
};

}  // namespace quirewise_rpc

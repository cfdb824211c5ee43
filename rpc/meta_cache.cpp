#include "rpc/meta_cache.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "rpc/library_index.h"

namespace quirewise_rpc {

namespace {

constexpr std::chrono::seconds kCacheLifetime{30};

struct MetaCache {
  std::mutex mutex;
  std::unordered_map<std::string, json> by_key;     // guarded by mutex
  std::optional<std::chrono::steady_clock::time_point> built_at;  // guarded by mutex; empty = stale
  std::pair<int32_t, int32_t> built_from{0, 0};  // guarded by mutex; library_snapshot_mark at build
};

MetaCache& cache() {
  static MetaCache instance;
  return instance;
}

bool fresh(const MetaCache& c) {
  return c.built_at && std::chrono::steady_clock::now() - *c.built_at < kCacheLifetime;
}

json lookup(const MetaCache& c, const std::string& key) {
  auto it = c.by_key.find(key);
  return it == c.by_key.end() ? json(nullptr) : it->second;
}

}  // namespace

json meta_by_key(const std::string& key) {
  MetaCache& c = cache();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (fresh(c)) {
      json found = lookup(c, key);
      // An item indexed after the build (a group batch sealed moments ago)
      // would stay unknown for the rest of the 30 s: a miss while the index
      // has published new pages since the build rebuilds at once.
      if (!found.is_null() || library_snapshot_mark() == c.built_from) return found;
      c.built_at.reset();
    }
  }
  std::lock_guard<std::mutex> lock(c.mutex);
  if (!fresh(c)) {
    const auto mark = library_snapshot_mark();
    std::unordered_map<std::string, json> rebuilt;
    for (auto& meta : quirewise_collect_metas(false)) {
      if (!meta.is_object()) continue;
      auto k = meta.find("key");
      if (k == meta.end() || !k->is_string()) continue;
      std::string name = k->get<std::string>();
      rebuilt[name] = std::move(meta);
    }
    c.by_key = std::move(rebuilt);
    c.built_at = std::chrono::steady_clock::now();
    c.built_from = mark;
  }
  return lookup(c, key);
}

void invalidate_meta_cache() {
  MetaCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.by_key.clear();
  c.built_at.reset();
}

}  // namespace quirewise_rpc

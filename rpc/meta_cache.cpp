#include "rpc/meta_cache.h"

#include "rpc/library_index.h"
#include "rpc/rpc_state.h"

namespace quirewise_rpc {

namespace {

constexpr std::chrono::seconds kCacheLifetime{30};

}  // namespace

bool MetaCache::fresh() const {
  return built_at_ && std::chrono::steady_clock::now() - *built_at_ < kCacheLifetime;
}

json MetaCache::lookup(const std::string& key) const {
  auto it = by_key_.find(key);
  return it == by_key_.end() ? json(nullptr) : it->second;
}

json MetaCache::by_key(const std::string& key) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fresh()) {
      json found = lookup(key);
      // An item indexed after the build (a group batch sealed moments ago)
      // would stay unknown for the rest of the 30 s: a miss while the index
      // has published new pages since the build rebuilds at once.
      if (!found.is_null() || library_snapshot_mark() == built_from_) return found;
      built_at_.reset();
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fresh()) {
    const auto mark = library_snapshot_mark();
    std::unordered_map<std::string, json> rebuilt;
    for (auto& meta : quirewise_collect_metas(false)) {
      if (!meta.is_object()) continue;
      auto k = meta.find("key");
      if (k == meta.end() || !k->is_string()) continue;
      std::string name = k->get<std::string>();
      rebuilt[name] = std::move(meta);
    }
    by_key_ = std::move(rebuilt);
    built_at_ = std::chrono::steady_clock::now();
    built_from_ = mark;
  }
  return lookup(key);
}

void MetaCache::invalidate() {
  std::lock_guard<std::mutex> lock(mutex_);
  by_key_.clear();
  built_at_.reset();
}

json meta_by_key(const std::string& key) { return rpc_state().meta_cache.by_key(key); }

void invalidate_meta_cache() { rpc_state().meta_cache.invalidate(); }

}  // namespace quirewise_rpc

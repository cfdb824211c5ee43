// What the process keeps in memory for the group stores (rpc/group_store.h):
// the parsed copies of the stores and the lock of each store. Both are
// members of the rpc layer's state (rpc/rpc_state.h).
//
// Thread safety: each class guards its maps with its own mutex; any thread.
// Lifetime: as the owning state; a store's mutex from `GroupStoreLocks::of`
// and the items from `GroupStoreCache::find` stay valid as long.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace quirewise_rpc {

// Parsed stores by source. A reader only keeps what it parsed when no write
// of that group finished meanwhile (the group's generation is unchanged), so
// a copy older than the file is never kept under the file's new stamp.
class GroupStoreCache {
 public:
  // The size and modification time of a store file when it was parsed.
  struct FileStamp {
    std::filesystem::file_time_type modified;
    uintmax_t size = 0;
  };

  // How many writes of `source` have finished. Only writes add an entry, so
  // asking about groups that do not exist leaves nothing behind.
  uint64_t generation(const std::string& source) const;
  // The items kept for `source` when they were parsed from a file with this
  // stamp; null otherwise.
  std::shared_ptr<const nlohmann::json> find(const std::string& source, const FileStamp& stamp) const;
  // Keeps `items`, parsed from a file with `stamp`, unless a write of
  // `source` finished since `generation` was read.
  void keep(const std::string& source, uint64_t generation, const FileStamp& stamp,
            std::shared_ptr<const nlohmann::json> items);
  // A write of `source` finished: drops its parsed copy.
  void forget(const std::string& source);

 private:
  struct ParsedStore {
    FileStamp stamp;
    std::shared_ptr<const nlohmann::json> items;
  };
  uint64_t generation_locked(const std::string& source) const;

  mutable std::mutex mutex_;
  std::map<std::string, ParsedStore> parsed_;    // guarded by mutex_
  std::map<std::string, uint64_t> generations_;  // guarded by mutex_
};

// One mutex per group source, made on first use and kept as long as this
// object.
class GroupStoreLocks {
 public:
  std::mutex& of(const std::string& source);

 private:
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<std::mutex>> locks_;  // guarded by mutex_
};

}  // namespace quirewise_rpc

/*
 * Caches parsed group stores by source, each tagged with the file stamp it was parsed from, and
 * counts finished writes per source as generations. A reader reads the generation, tries find with
 * the file's current stamp, parses on a miss and passes the generation it read first to keep. A
 * writer calls forget when it is done. GroupStoreLocks hands out one lasting mutex per source.
 */
#include "rpc/group_store_cache.h"

namespace quirewise_rpc {

uint64_t GroupStoreCache::generation_locked(const std::string& source) const {
  auto it = generations_.find(source);
  // Uses find rather than operator[], so asking about an unknown source returns 0 and inserts
  // nothing.
  return it == generations_.end() ? uint64_t{0} : it->second;
}

uint64_t GroupStoreCache::generation(const std::string& source) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return generation_locked(source);
}

std::shared_ptr<const nlohmann::json> GroupStoreCache::find(const std::string& source, const FileStamp& stamp) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = parsed_.find(source);
  // The copy counts only when both modification time and size match the stamp it was parsed under.
  if (it == parsed_.end() || it->second.stamp.modified != stamp.modified || it->second.stamp.size != stamp.size) {
    return nullptr;
  }
  return it->second.items;
}

void GroupStoreCache::keep(const std::string& source, uint64_t generation, const FileStamp& stamp,
                           std::shared_ptr<const nlohmann::json> items) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Example: a reader reads generation 3, a write's forget raises it to 4, so keep with 3 stores
  // nothing.
  if (generation_locked(source) == generation) parsed_[source] = ParsedStore{stamp, std::move(items)};
}

void GroupStoreCache::forget(const std::string& source) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A first write creates the entry at 0 and raises it to 1.
  ++generations_[source];
  parsed_.erase(source);
}

std::mutex& GroupStoreLocks::of(const std::string& source) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::unique_ptr<std::mutex>& slot = locks_[source];
  // The unique_ptr keeps each mutex at a fixed address, so references handed out stay valid as the
  // map grows.
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace quirewise_rpc

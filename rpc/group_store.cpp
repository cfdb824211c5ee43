/*
 * Keeps each group library's items in a JSON file under the local LLM root. Reads go through a
 * cache in rpc_state that is keyed by source and by the file's modification time and size. Writes
 * go to a temporary file that is renamed over the old one. Every write or removal here drops the
 * cached parse, and callers that merge a store hold a per-source mutex from lock_group_store.
 * group_source_is_safe checks the id part of a source, which group_store_path puts unchanged into
 * a file name.
 */
#include "rpc/group_store.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "rpc/rpc_state.h"
#include "rpc/summaries.h"
#include "base/file_reading.h"
#include "base/settings.h"
#include "base/json_text.h"
#include "base/logging.h"

namespace quirewise_rpc {

namespace {

constexpr size_t kMaxGroupIdBytes = 200;

}  // namespace

std::string group_store_dir() { return local_llm_root_dir + "/quirewise-groups"; }

std::string group_store_path(const std::string& source) { return group_store_dir() + "/" + source + ".json"; }

bool group_source_is_safe(const std::string& source) {
  if (!source.starts_with(kGroupSourcePrefix)) return false;
  const std::string id = source.substr(kGroupSourcePrefix.size());
  if (id.empty() || id.size() > kMaxGroupIdBytes || id == "." || id == "..") return false;
  // The three-byte string holds '/', '\' and NUL. Its explicit length is needed because the NUL
  // would otherwise end the literal early.
  return id.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

namespace {

json parse_store_file(const std::string& path) {
  const std::optional<std::string> bytes = read_file_text(path);
  if (!bytes) return json::array();
  // With exceptions disabled, malformed text yields a discarded value instead of throwing; it then
  // fails is_object and is logged below.
  json store = json::parse(*bytes, nullptr, false);
  auto items = store.is_object() ? store.find("items") : store.end();
  if (!store.is_object() || items == store.end() || !items->is_array()) {
    // The store is read as empty; say so, since its items are then missing.
    log_warn("group store {}: dropped {} bytes that hold no readable item list", path, bytes->size());
    return json::array();
  }
  return std::move(*items);
}

void forget_parsed_store(const std::string& source) { rpc_state().group_store_cache.forget(source); }

}  // namespace

std::shared_ptr<const json> group_items_shared(const std::string& source) {
  GroupStoreCache& cache = rpc_state().group_store_cache;
  const std::string path = group_store_path(source);
  const uint64_t generation = cache.generation(source);
  std::error_code ec;
  const auto modified = std::filesystem::last_write_time(path, ec);
  const auto size = ec ? 0 : std::filesystem::file_size(path, ec);
  // A missing or unstattable file reads as an empty list and is not cached.
  if (ec) return std::make_shared<const json>(json::array());
  const GroupStoreCache::FileStamp stamp{modified, size};
  if (auto kept = cache.find(source, stamp)) return kept;
  auto items = std::make_shared<const json>(parse_store_file(path));
  cache.keep(source, generation, stamp, items);
  return items;
}

json group_items(const std::string& source) { return *group_items_shared(source); }

void save_group_items(const std::string& source, const json& items) {
  std::error_code ec;
  std::filesystem::create_directories(group_store_dir(), ec);
  const std::string path = group_store_path(source);
  const std::string temp_path = path + ".tmp";
  {
    std::ofstream out(temp_path, std::ios::binary | std::ios::trunc);
    out << to_json_text(json{{"items", items}});
    out.flush();
    // Checking after flush catches an open failure and a write failure alike. The temporary file
    // is then removed and the old store is left in place.
    if (!out) {
      log_error("group store {} could not be written", path);
      std::filesystem::remove(temp_path, ec);
      return;
    }
  }
  std::filesystem::rename(temp_path, path, ec);
  // The cached parse is dropped even when the rename fails.
  forget_parsed_store(source);
  if (ec) {
    log_error("group store {} could not be replaced: {}", path, ec.message());
    std::filesystem::remove(temp_path, ec);
  }
}

void remove_group_store(const std::string& source) {
  std::error_code ec;
  std::filesystem::remove(group_store_path(source), ec);
  forget_parsed_store(source);
}

json group_item_by_key(const std::string& source, const std::string& key) {
  const auto items = group_items_shared(source);
  // Linear scan over the cached items. Among duplicate keys the first record not marked deleted
  // wins, and a deleted match does not hide a later one.
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    auto it = item.find("key");
    if (it == item.end() || !it->is_string() || it->get_ref<const std::string&>() != key) continue;
    if (marked_deleted(item)) continue;
    return item;
  }
  return nullptr;
}

std::unique_lock<std::mutex> lock_group_store(const std::string& source) {
  return std::unique_lock<std::mutex>(rpc_state().group_store_locks.of(source));
}

}  // namespace quirewise_rpc

// Group stores: one JSON file per Zotero group library,
// <root>/quirewise-groups/<source>.json, holding {"items":[...]} ordered by
// item key, one record per key, each record stored exactly as the plug-in
// sent it.
//
// Thread safety: reads need no lock (a store is always replaced whole by a
// rename, so a reader sees the old or the new file, never a partial one).
// Parsed stores are kept in memory and reused while the file's size and
// modification time are unchanged; every write through this module drops
// the group's parsed copy.
// Writers that read, merge and rewrite a store must hold the store's lock
// from `lock_group_store` for the whole sequence so that concurrent batches
// for one group do not lose each other's items.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quirewise_rpc {

using json = nlohmann::json;

// What every group source begins with; the group's id follows.
inline constexpr std::string_view kGroupSourcePrefix = "zotero-group:";

// <root>/quirewise-groups
std::string group_store_dir();
// <root>/quirewise-groups/<source>.json; `source` is the full group source
// string ("zotero-group:" + id).
std::string group_store_path(const std::string& source);

// True when the part of a group source after "zotero-group:" can be used as
// a file name without leaving the store directory: no "/", "\", NUL, not
// "." or "..", at most 200 bytes.
bool group_source_is_safe(const std::string& source);

// The store's `items` array; [] when the file is missing, does not parse or
// has no `items` array.
json group_items(const std::string& source);
// The same array, shared and read-only (no copy of the store).
std::shared_ptr<const json> group_items_shared(const std::string& source);

// Replaces the store with {"items": items} (compact, no trailing newline),
// creating the directory when missing. Written to a temporary file renamed
// into place. Failures are logged, not reported.
void save_group_items(const std::string& source, const json& items);

// Removes the store file; a missing file or a failed removal is ignored.
void remove_group_store(const std::string& source);

// The first object of the store whose `key` equals `key` and that is not
// marked `deleted` true; null when there is none.
json group_item_by_key(const std::string& source, const std::string& key);

// The lock serialising changes of one group's store. The returned lock owns
// a mutex that lives until process exit.
std::unique_lock<std::mutex> lock_group_store(const std::string& source);

}  // namespace quirewise_rpc

// Index maintenance of group libraries: "indexGroupData", "syncGroupIndex",
// "deleteGroupIndex", and the no-op "updateIndex".
#include <map>
#include <vector>

#include "ingest/group_item_indexing.h"
#include "ingest/indexing_state.h"
#include "rpc/group_store.h"
#include "rpc/meta_cache.h"
#include "rpc/methods.h"
#include "rpc/rpc_endpoint.h"
#include "rpc/summaries.h"

namespace quirewise_rpc {

namespace {

bool keyed_object(const json& item) { return item.is_object() && item.contains("key") && item["key"].is_string(); }

}  // namespace

json rpc_index_group_data(const json& params, bool report_deletions) {
  const SourceRef ref = resolve_source(params);
  if (!ref.is_group) {
    throw DomainError("invalid_params", "indexGroupData/syncGroupIndex apply to zotero-group sources only");
  }
  if (!params.contains("items") || !params["items"].is_array()) {
    throw DomainError("invalid_params", "params.items (array) is required");
  }

  int64_t indexed = 0;
  int64_t deleted = 0;
  std::vector<int32_t> replaced;  // old pages of changed items
  {
    // Two batches for one group must not overwrite each other's items: the
    // read, merge and rewrite of the store run under the group's lock.
    auto store_lock = lock_group_store(ref.source);
    std::map<std::string, json> by_key;
    for (auto& item : group_items(ref.source)) {
      if (!keyed_object(item)) continue;
      std::string key = item["key"].get<std::string>();
      by_key[std::move(key)] = std::move(item);
    }
    for (const auto& item : params["items"]) {
      if (!keyed_object(item)) continue;
      const std::string key = item["key"].get<std::string>();
      if (marked_deleted(item)) {
        by_key.erase(key);
        quirewise_forget_group_item(ref.source, key);
        ++deleted;
        continue;
      }
      by_key[key] = item;
      if (quirewise_index_group_item(item, ref.source, &replaced) == 1) ++indexed;
    }
    json items = json::array();
    for (auto& [key, item] : by_key) items.push_back(std::move(item));
    save_group_items(ref.source, items);
  }
  invalidate_meta_cache();
  // The batch is acknowledged only once its pages are on disk.
  if (indexed > 0) commit_documents_indexes();
  // Old pages of changed items go only once their replacements are on disk,
  // so a crash in between never leaves an item unfindable.
  quirewise_drop_replaced_group_items(replaced);

  json result = {{"indexed", indexed}};
  if (report_deletions) result["deleted"] = deleted;
  return result;
}

json rpc_delete_group_index(const json& params) {
  const SourceRef ref = resolve_source(params);
  if (!ref.is_group) throw DomainError("invalid_params", "deleteGroupIndex applies to zotero-group sources only");
  {
    auto store_lock = lock_group_store(ref.source);
    remove_group_store(ref.source);
    quirewise_forget_group(ref.source);
  }
  invalidate_meta_cache();
  return json{{"deleted", true}};
}

json rpc_update_index(const json& params) {
  resolve_source(params);
  return json{{"updated", 0}};
}

}  // namespace quirewise_rpc

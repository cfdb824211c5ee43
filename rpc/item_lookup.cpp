#include "rpc/item_lookup.h"

#include "rpc/group_store.h"
#include "rpc/meta_cache.h"

namespace quirewise_rpc {

json require_item(const SourceRef& ref, const std::string& id) {
  if (ref.is_group) {
    json item = group_item_by_key(ref.source, id);
    if (item.is_null()) throw DomainError("item_not_found", "unknown item \"" + id + "\" in " + ref.source);
    return item;
  }
  json meta = meta_by_key(id);
  if (meta.is_null()) throw DomainError("item_not_found", "unknown item \"" + id + "\"");
  return meta;
}

}  // namespace quirewise_rpc

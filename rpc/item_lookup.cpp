/*
 * Resolves an item id either in the group store the reference names or in the library metadata,
 * turning a null lookup into an "item_not_found" DomainError that quotes an excerpt of the id.
 */
#include "rpc/item_lookup.h"

#include "base/input_limits.h"

#include "rpc/group_store.h"
#include "rpc/meta_cache.h"

namespace quirewise_rpc {

json require_item(const SourceRef& ref, const std::string& id) {
  if (ref.is_group) {
    json item = group_item_by_key(ref.source, id);
    if (item.is_null()) throw DomainError("item_not_found", "unknown item \"" + input_excerpt(id) + "\" in " + input_excerpt(ref.source));
    return item;
  }
  json meta = meta_by_key(id);
  if (meta.is_null()) throw DomainError("item_not_found", "unknown item \"" + input_excerpt(id) + "\"");
  return meta;
}

}  // namespace quirewise_rpc

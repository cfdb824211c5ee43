/*
 * Holds the plug-in's metadata per item key and lets short abstracts be replaced later by
 * first-page text. A pending set of keys marks such items. Settling reads the page outside the
 * shared mutex and writes back only while the key is still marked, and copying settles before it
 * copies.
 */
#include "ingest/item_metadata.h"

#include <mutex>
#include <set>

#include "ingest/indexing_state.h"
#include "ingest/ingest_state.h"
#include "ingest/zotero_library.h"

void store_extra_docs_meta_later(std::vector<DocumentMeta> metas) {
  PluginItemMetadata& items = ingest_state().item_metadata;
  std::lock_guard<std::mutex> lock(items.g_extra_meta_mutex);
  for (DocumentMeta& meta : metas) {
    if (abstract_is_short(meta.abstract)) {
      items.first_page_pending.insert(meta.key);
    } else {
      // A newer store with a long abstract drops an older mark, so no later settle overwrites it.
      items.first_page_pending.erase(meta.key);
    }
    const std::string key = meta.key;
    items.extraDocsMeta[key] = std::move(meta);
  }
}

void settle_first_page_abstract(const std::string& key) {
  PluginItemMetadata& items = ingest_state().item_metadata;
  {
    std::lock_guard<std::mutex> lock(items.g_extra_meta_mutex);
    if (items.first_page_pending.count(key) == 0) return;
  }
  // Read without the lock; two threads may read the same page, but only the one whose erase
  // succeeds stores its text.
  std::string abstract = abstract_from_first_page(key);
  std::lock_guard<std::mutex> lock(items.g_extra_meta_mutex);
  // Another thread may have settled the item meanwhile.
  if (items.first_page_pending.erase(key) != 0) items.extraDocsMeta[key].abstract = std::move(abstract);
}

void settle_first_page_abstracts() {
  PluginItemMetadata& items = ingest_state().item_metadata;
  std::set<std::string> keys;
  {
    std::lock_guard<std::mutex> lock(items.g_extra_meta_mutex);
    // A copy, so each settle can take the lock itself.
    keys = items.first_page_pending;
  }
  for (const std::string& key : keys) settle_first_page_abstract(key);
}

void copy_plugin_metadata(DocumentMeta& meta) {
  settle_first_page_abstract(meta.key);
  PluginItemMetadata& items = ingest_state().item_metadata;
  std::lock_guard<std::mutex> lock(items.g_extra_meta_mutex);
  const auto found = items.extraDocsMeta.find(meta.key);
  if (found == items.extraDocsMeta.end()) return;
  const DocumentMeta& extra = found->second;
  meta.abstract = extra.abstract;
  meta.annotation = extra.annotation;
  meta.creators = extra.creators;
  meta.tags = extra.tags;
  meta.notes = extra.notes;
  meta.collections = extra.collections;
}

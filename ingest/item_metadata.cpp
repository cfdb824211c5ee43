#include "ingest/item_metadata.h"

#include <mutex>
#include <set>

#include "ingest/indexing_state.h"
#include "ingest/zotero_library.h"

namespace {

// Items whose abstract waits for their first page; under g_extra_meta_mutex.
std::set<std::string> g_first_page_pending;

}  // namespace

void store_extra_docs_meta_later(std::vector<DocumentMeta> metas) {
  std::lock_guard<std::mutex> lock(g_extra_meta_mutex);
  for (DocumentMeta& meta : metas) {
    if (abstract_is_short(meta.abstract)) {
      g_first_page_pending.insert(meta.key);
    } else {
      g_first_page_pending.erase(meta.key);
    }
    const std::string key = meta.key;
    extraDocsMeta[key] = std::move(meta);
  }
}

void settle_first_page_abstract(const std::string& key) {
  {
    std::lock_guard<std::mutex> lock(g_extra_meta_mutex);
    if (g_first_page_pending.count(key) == 0) return;
  }
  std::string abstract = abstract_from_first_page(key);
  std::lock_guard<std::mutex> lock(g_extra_meta_mutex);
  // Another thread may have settled the item meanwhile.
  if (g_first_page_pending.erase(key) != 0) extraDocsMeta[key].abstract = std::move(abstract);
}

void settle_first_page_abstracts() {
  std::set<std::string> keys;
  {
    std::lock_guard<std::mutex> lock(g_extra_meta_mutex);
    keys = g_first_page_pending;
  }
  for (const std::string& key : keys) settle_first_page_abstract(key);
}

void copy_plugin_metadata(DocumentMeta& meta) {
  settle_first_page_abstract(meta.key);
  std::lock_guard<std::mutex> lock(g_extra_meta_mutex);
  const auto found = extraDocsMeta.find(meta.key);
  if (found == extraDocsMeta.end()) return;
  const DocumentMeta& extra = found->second;
  meta.abstract = extra.abstract;
  meta.annotation = extra.annotation;
  meta.creators = extra.creators;
  meta.tags = extra.tags;
  meta.notes = extra.notes;
  meta.collections = extra.collections;
}

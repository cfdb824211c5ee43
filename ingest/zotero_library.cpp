/*
 * Feeds the Zotero library into the full-text index by queueing storage-folder scans as documents
 * jobs, storing the plug-in's item metadata in extraDocsMeta, and indexing the pages of one
 * storage item. Metadata is parsed whole by read_extra_docs_meta before store_extra_docs_meta
 * fills in short abstracts and stores each item under the mutex. A storage item flows through
 * three steps. quirewise_index_storage_item skips keys already recorded. index_storage_item_text
 * records the identity "zotero:" + key only for text that has pages. add_storage_item_pages then
 * gives all pages one document number.
 */
#include "ingest/zotero_library.h"

#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "ingest/pages_added_hook.h"
#include "ingest/documents_jobs.h"
#include "ingest/folder_scan.h"
#include "ingest/indexing_state.h"
#include "ingest/ingest_state.h"
#include "ingest/item_metadata.h"
#include "ingest/pdf_text.h"
#include "ingest/source_identity.h"
#include "ingest/storage_item_text.h"
#include "base/settings.h"
#include "base/logging.h"

using nlohmann::json;

namespace {

// An abstract of 99 bytes is replaced from the first page, while one of 100 bytes is kept.
constexpr size_t kShortAbstractBytes = 100;
constexpr size_t kAbstractFromPageBytes = 1024;
constexpr size_t kCacheTitleBytes = 200;

// Throws when the member is missing or is not an array of strings.
std::vector<std::string> string_list(const json& item, const char* member) {
  return item.at(member).get<std::vector<std::string>>();
}

}  // namespace

bool queue_storage_scan(bool check_queue) {
  // Checked scans are serialised, so two "buildIndex" calls at once cannot
  // both find the queue empty and queue two jobs.
  std::unique_lock<std::mutex> checked;
  // The lock lives until the function returns, so the pending test and the append both happen
  // under it.
  if (check_queue) {
    checked = ingest_state().documents_queue.lock_checked_scans();
    if (documents_jobs_pending()) return false;
  }
  std::string dir = get_zotero_data_dir();
  // The default directory is used only on the checked road, never for an unchecked scan.
  if (check_queue && dir.empty()) dir = default_zotero_data_dir;
  auto job = std::make_unique<MyDocsData>();
  job->root = zotero_storage_folder(dir);
  scanDirectory(job->root, *job);
  // An empty scan queues nothing, so no empty job waits in the queue.
  if (job->files.empty()) return false;
  if (!check_queue) log_info("docs size is {}", job->files.size());
  append_documents_job(std::move(job));
  return true;
}

std::vector<DocumentMeta> read_extra_docs_meta(const json& docs) {
  if (!docs.is_array()) throw std::invalid_argument("docs must be an array of items");
  std::vector<DocumentMeta> metas;
  metas.reserve(docs.size());
  for (const json& item : docs) {
    // If an item throws, the partly filled vector is lost with the exception and nothing reaches
    // extraDocsMeta.
    DocumentMeta& meta = metas.emplace_back();
    meta.key = item.at("key").get<std::string>();
    meta.title = item.at("title").get<std::string>();
    meta.abstract = item.at("abstractNote").get<std::string>();
    meta.annotation = item.at("annotation").get<std::string>();
    meta.creators = string_list(item, "creators");
    meta.notes = string_list(item, "notes");
    meta.tags = string_list(item, "tags");
    meta.collections = string_list(item, "collections");
  }
  return metas;
}

bool abstract_is_short(const std::string& abstract) { return abstract.size() < kShortAbstractBytes; }

std::string abstract_from_first_page(const std::string& key) {
  return utf8_prefix(get_first_page_content_by_key(key, true), kAbstractFromPageBytes);
}

void store_extra_docs_meta(std::vector<DocumentMeta> metas) {
  for (DocumentMeta& meta : metas) {
    // The first page is read before the lock is taken, so the PDF read never holds
    // g_extra_meta_mutex.
    if (abstract_is_short(meta.abstract)) meta.abstract = abstract_from_first_page(meta.key);
    PluginItemMetadata& items = ingest_state().item_metadata;
    // The lock is taken once per item, so other threads may see part of a batch stored.
    std::lock_guard<std::mutex> lock(items.g_extra_meta_mutex);
    // A duplicate key overwrites the earlier entry, so the last item with that key wins.
    items.extraDocsMeta[meta.key] = std::move(meta);
  }
}

void getExtraDocsMeta(const json& docs) { store_extra_docs_meta(read_extra_docs_meta(docs)); }

std::string storage_cache_title(const std::string& text) {
  size_t start = 0;
  // Using <= lets the empty tail after a final newline be examined, and the loop ends once start
  // is size + 1. For example, "\n  Title\r\n" skips the blank first line, strips "\r" and the two
  // blanks, and returns "Title".
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    size_t first = start;
    size_t last = end;
    while (last > first && (text[last - 1] == '\r' || text[last - 1] == ' ' || text[last - 1] == '\t')) --last;
    while (first < last && (text[first] == ' ' || text[first] == '\t')) ++first;
    if (first < last) return utf8_prefix(text.substr(first, last - first), kCacheTitleBytes);
    start = end + 1;
  }
  return "";
}

bool storage_item_recorded(const std::string& key, bool is_private) {
  return identity_recorded(documents_index(is_private), "zotero:" + key);
}

int32_t quirewise_index_storage_item(const std::string& key, bool is_private, const std::string& path) {
  // The identity test comes before any read, so an item that is already indexed has no files
  // opened.
  if (storage_item_recorded(key, is_private)) return 0;
  return index_storage_item_text(key, is_private, read_storage_item_text(storage_item_sources(path)));
}

int32_t index_storage_item_text(const std::string& key, bool is_private, StorageItemText text) {
  if (text.pages.empty()) return 0;
  // Recording happens after the pages test, so an empty item stays retryable. A false result stops
  // here, so pages recorded under the identity by another call are not added twice.
  if (!record_identity(documents_index(is_private), "zotero:" + key)) return 0;
  return add_storage_item_pages(key, is_private, std::move(text));
}

int32_t add_storage_item_pages(const std::string& key, bool is_private, StorageItemText text) {
  if (text.pages.empty()) return 0;
  InvertedIndex& index = documents_index(is_private);
  DocumentMeta meta;
  // fetch_add gives each call its own document number, which every one of its pages shares.
  meta.docId = ingest_state().global_docid.fetch_add(1);
  meta.fileHash = "zotero:" + key;
  meta.key = key;
  meta.fileName = key;
  // totalPages is the last page's number, not the count of pages that have text.
  meta.totalPages = text.pages.back().number;
  meta.title = text.title.empty() ? key : text.title;
  copy_plugin_metadata(meta);
  std::vector<Document> docs(text.pages.size());
  for (size_t i = 0; i < text.pages.size(); ++i) {
    docs[i].docId = meta.docId;
    docs[i].pageNo = text.pages[i].number;
    docs[i].text = std::move(text.pages[i].text);
  }
  // Every page gets its own copy of the same metadata.
  add_source_pages(index, docs, std::vector<DocumentMeta>(docs.size(), meta));
  return static_cast<int32_t>(docs.size());
}

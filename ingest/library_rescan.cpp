#include "ingest/library_rescan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "base/logging.h"
#include "ingest/indexing_state.h"
#include "ingest/ingest_state.h"
#include "ingest/item_metadata.h"
#include "ingest/pages_added_hook.h"
#include "ingest/source_identity.h"
#include "ingest/storage_item_text.h"
#include "ingest/zotero_library.h"
#include "text_search/index_files.h"
#include "text_search/inverted_index.h"

namespace {

const std::string kItemPrefix = "zotero:";

void report_library_changed() {
  if (std::function<void()> hook = ingest_state().library_changed_hook.get()) hook();
}

std::string item_identity(const std::string& key) { return kItemPrefix + key; }

// What an item folder entry is read from, as path, size and time of each file.
std::string entry_signature(const std::string& path) {
  const StorageItemSources sources = storage_item_sources(path);
  return file_signature(sources.pdf) + "|" + file_signature(sources.cache);
}

// True when the path is gone for good or the scan left it out on purpose;
// false when it exists but cannot be opened now (permissions, an unmounted
// or failing disk), so it may come back.
bool left_the_library(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  if (S_ISDIR(st.st_mode)) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return false;
    ::closedir(dir);
    return true;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool under(const std::string& path, const std::string& root) {
  return path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

bool same_plugin_metadata(const DocumentMeta& a, const DocumentMeta& b) {
  return a.abstract == b.abstract && a.annotation == b.annotation && join_list(a.creators) == join_list(b.creators) &&
         join_list(a.tags) == join_list(b.tags) && join_list(a.notes) == join_list(b.notes) &&
         join_list(a.collections) == join_list(b.collections);
}

bool has_plugin_metadata(const std::string& key) {
  PluginItemMetadata& items = ingest_state().item_metadata;
  std::lock_guard<std::mutex> lock(items.g_extra_meta_mutex);
  return items.extraDocsMeta.count(key) != 0;
}

}  // namespace

void set_library_changed_hook(std::function<void()> hook) {
  ingest_state().library_changed_hook.set(std::move(hook));
}

LibraryRescan::LibraryRescan(const MyDocsData& job)
    : job_(job),
      index_(documents_index(job.is_private)),
      files_(load_library_files(index_)),
      actions_(job.files.size(), RescanAction::kIndex),
      signatures_(job.files.size()),
      added_(job.files.size(), 0),
      same_text_(job.files.size(), 0),
      identities_(job.files.size()),
      replacing_(job.files.size()) {
  // An item may have several entries (PDFs of a folder without a text
  // cache): its signature covers them all, and the first entry decides.
  std::map<std::string, std::string> item_signatures;
  std::map<std::string, size_t> first_entry;
  for (size_t i = 0; i < job.files.size(); ++i) {
    const FileDetail& file = job.files[i];
    if (file.type != "zotero-ft") continue;
    item_signatures[file.name] += entry_signature(file.path);
    first_entry.emplace(file.name, i);
  }
  for (size_t i = 0; i < job.files.size(); ++i) {
    const FileDetail& file = job.files[i];
    if (file.type == "zotero-ft") {
      signatures_[i] = item_signatures[file.name];
      const std::string identity = item_identity(file.name);
      if (!identity_recorded(index_, identity)) continue;  // new: kIndex
      const auto recorded = files_.items.find(file.name);
      const bool changed = recorded != files_.items.end() && recorded->second.signature != signatures_[i];
      if (changed && first_entry[file.name] == i) {
        actions_[i] = RescanAction::kReplace;
        // Taken now: the new pages will carry the same identity.
        replacing_[i] = index_.sourcesWithIdentity(identity);
        continue;
      }
      actions_[i] = RescanAction::kSkip;
      // An item the record does not know yet (indexed before the record
      // existed) counts as unchanged.
      if (!changed) unchanged_items_.insert(file.name);
      ++skipped_;
    } else if (file.type == "pdf" || file.type == "docx" || file.type == "pptx") {
      signatures_[i] = file_signature(file.path);
      const auto recorded = files_.documents.find(file.path);
      if (recorded != files_.documents.end() && !signatures_[i].empty() &&
          recorded->second.signature == signatures_[i] && identity_recorded(index_, recorded->second.identity)) {
        actions_[i] = RescanAction::kSkip;
        ++skipped_;
      }
    }
  }
}

int32_t LibraryRescan::replace_item(size_t position, StorageItemText text) {
  const std::string& key = job_.files[position].name;
  if (text.pages.empty()) return 0;
  if (stored_as(replacing_[position], key, text)) {
    same_text_[position] = 1;
    return 0;
  }
  added_[position] = add_storage_item_pages(key, job_.is_private, std::move(text));
  return added_[position];
}

bool LibraryRescan::stored_as(const std::vector<int32_t>& sources, const std::string& key,
                              const StorageItemText& text) const {
  if (sources.size() != 1) return false;
  const std::vector<int32_t> pages = index_.pagesOfSource(sources.front());
  if (pages.size() != text.pages.size()) return false;
  const InvertedIndex::IndexView view = index_.getView();  // keeps the pages alive
  for (size_t i = 0; i < pages.size(); ++i) {
    const Document* doc = index_.getDocument(pages[i]);
    const DocumentMeta* meta = index_.getDocumentMeta(pages[i]);
    if (doc == nullptr || meta == nullptr || doc->pageNo != text.pages[i].number ||
        meta->title != (text.title.empty() ? key : text.title) || getDocText(doc) != text.pages[i].text)
      return false;
  }
  return true;
}

void LibraryRescan::refresh_item_metadata() {
  for (size_t i = 0; i < job_.files.size(); ++i)
    if (same_text_[i]) unchanged_items_.insert(job_.files[i].name);
  for (const std::string& key : unchanged_items_) {
    if (!has_plugin_metadata(key)) continue;
    const std::vector<int32_t> sources = index_.sourcesWithIdentity(item_identity(key));
    if (sources.size() != 1) continue;
    const std::vector<int32_t> pages = index_.pagesOfSource(sources.front());
    if (pages.empty()) continue;
    const InvertedIndex::IndexView view = index_.getView();  // keeps the pages alive
    // A page not sealed yet belongs to an item indexed a moment ago, with
    // the metadata of now.
    const DocumentMeta* stored = index_.getDocumentMeta(pages.front());
    if (stored == nullptr) continue;
    DocumentMeta meta;
    meta.fileHash = stored->fileHash;
    meta.key = stored->key;
    meta.fileName = stored->fileName;
    meta.totalPages = stored->totalPages;
    meta.title = stored->title;
    meta.abstract = stored->abstract;
    meta.annotation = stored->annotation;
    meta.creators = stored->creators;
    meta.tags = stored->tags;
    meta.notes = stored->notes;
    meta.collections = stored->collections;
    meta.keywords = stored->keywords;
    meta.publisher = stored->publisher;
    meta.publishTime = stored->publishTime;
    meta.references = stored->references;
    const DocumentMeta before = meta;
    copy_plugin_metadata(meta);
    if (same_plugin_metadata(before, meta)) continue;
    // Only now are the page texts read (from the index, not the library).
    std::vector<Document> docs;
    for (int32_t id : pages) {
      const Document* doc = index_.getDocument(id);
      if (doc == nullptr) break;
      Document& page = docs.emplace_back();
      page.pageNo = doc->pageNo;
      page.text = getDocText(doc);
    }
    if (docs.size() != pages.size()) continue;
    meta.docId = ingest_state().global_docid.fetch_add(1);
    for (Document& page : docs) page.docId = meta.docId;
    add_source_pages(index_, docs, std::vector<DocumentMeta>(docs.size(), meta));
    stale_sources_.push_back(sources.front());
    log_info("library re-scan: metadata of item {} changed, {} pages re-added", key, docs.size());
  }
}

void LibraryRescan::finish() {
  std::set<std::string> scanned_keys;
  std::set<std::string> scanned_paths;
  std::set<std::string> superseded;  // document identities a file no longer has
  size_t replaced = 0;
  for (size_t i = 0; i < job_.files.size(); ++i) {
    const FileDetail& file = job_.files[i];
    if (file.type == "zotero-ft") {
      scanned_keys.insert(file.name);
      const std::string identity = item_identity(file.name);
      if (actions_[i] == RescanAction::kReplace && !same_text_[i]) {
        // An item that now reads as nothing keeps its old pages, and its
        // old signature, so the next scan tries again.
        if (added_[i] <= 0) continue;
        stale_sources_.insert(stale_sources_.end(), replacing_[i].begin(), replacing_[i].end());
        ++replaced;
      } else if (actions_[i] == RescanAction::kIndex) {
        if (!identity_recorded(index_, identity)) continue;
      } else if (actions_[i] == RescanAction::kSkip && !unchanged_items_.count(file.name)) {
        continue;
      }
      files_.items[file.name] = {identity, signatures_[i]};
      continue;
    }
    scanned_paths.insert(file.path);
    if (actions_[i] != RescanAction::kIndex || identities_[i].empty() || signatures_[i].empty()) continue;
    if (!identity_recorded(index_, identities_[i])) continue;
    LibraryFileEntry& entry = files_.documents[file.path];
    if (!entry.identity.empty() && entry.identity != identities_[i]) {
      superseded.insert(entry.identity);
      ++replaced;
    }
    entry = {identities_[i], signatures_[i]};
  }

  size_t gone = 0;
  if (!job_.root.empty()) {
    for (const std::string& identity : index_.sourceIdentities()) {
      if (identity.rfind(kItemPrefix, 0) != 0) continue;
      const std::string key = identity.substr(kItemPrefix.size());
      if (scanned_keys.count(key) || !left_the_library(job_.root + "/" + key)) continue;
      const std::vector<int32_t> sources = index_.sourcesWithIdentity(identity);
      stale_sources_.insert(stale_sources_.end(), sources.begin(), sources.end());
      files_.items.erase(key);
      ++gone;
    }
    for (auto it = files_.documents.begin(); it != files_.documents.end();) {
      // A document recorded under another root came from the library the
      // service mirrored before "/init" named this one: it leaves, like
      // that library's items. (Content this library also holds stays, by
      // its identity, below.)
      const bool other_library = !under(it->first, job_.root);
      if (other_library || (!scanned_paths.count(it->first) && left_the_library(it->first))) {
        superseded.insert(it->second.identity);
        it = files_.documents.erase(it);
        ++gone;
      } else {
        ++it;
      }
    }
  }
  // Content still held by another recorded file (a copy) stays.
  for (const auto& [path, entry] : files_.documents) superseded.erase(entry.identity);
  for (const std::string& identity : superseded) {
    const std::vector<int32_t> sources = index_.sourcesWithIdentity(identity);
    stale_sources_.insert(stale_sources_.end(), sources.begin(), sources.end());
  }
  const size_t pages = index_.deleteSources(stale_sources_);
  if (replaced != 0 || gone != 0 || pages != 0) {
    log_info("library re-scan: {} files replaced, {} gone, {} old pages deleted", replaced, gone, pages);
    report_library_changed();
  }
  stale_sources_.clear();
  save_library_files(index_, files_);
}

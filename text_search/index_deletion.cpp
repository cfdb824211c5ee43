// Deleting sources from an InvertedIndex: the deleted page set, its
// `deleted_pages` file (layout in docs/index-format.md) and what a deletion
// does to the source identities.
//
// A deleted page keeps its id and its bytes until a merge rewrites its
// segment; meanwhile every snapshot carries the set and readers skip it. The
// file is replaced atomically after every change, so a crash leaves either
// the set before or the set after a deletion. Ids in the set are never handed
// out again (loading moves the id counter past the largest), so an id of a
// page that was lost in a crash before it was persisted cannot delete a later
// page.
//
// A source's pages and the sources of an identity are found through the
// per-segment tables of source_pages.h, so a deletion costs the source's
// pages, not a walk over every stored page.
#include <algorithm>
#include <iterator>

#include "text_search/binary_io.h"
#include "text_search/byte_reader.h"
#include "text_search/index_files.h"
#include "text_search/inverted_index.h"

namespace {

const std::string kDeletedFile = "deleted_pages";

}  // namespace

bool InvertedIndex::Snapshot::isDeleted(int32_t id) const {
  if (deletedBits) {
    const size_t word = static_cast<size_t>(id) / 64;
    return id >= 0 && word < deletedBits->size() && ((*deletedBits)[word] >> (id % 64) & 1) != 0;
  }
  return deleted && std::binary_search(deleted->begin(), deleted->end(), id);
}

std::vector<int> InvertedIndex::Snapshot::live(std::vector<int> ids) const {
  if (!deleted || deleted->empty()) return ids;
  // Both lists ascend: one walk over the two, no search per id.
  auto next = deleted->begin();
  const auto end = deleted->end();
  ids.erase(std::remove_if(ids.begin(), ids.end(),
                           [&next, end](int id) {
                             while (next != end && *next < id) ++next;
                             return next != end && *next == id;
                           }),
            ids.end());
  return ids;
}

bool InvertedIndex::isDeleted_locked(int32_t id) const {
  return deleted_ && std::binary_search(deleted_->begin(), deleted_->end(), id);
}

size_t InvertedIndex::deleteSource(int32_t docId) {
  std::lock_guard<std::mutex> sealing(sealMutex_);
  std::unique_lock<std::shared_mutex> lock(indexMutex_);
  return deleteSources_locked({docId});
}

size_t InvertedIndex::deleteSources(const std::vector<int32_t>& docIds) {
  if (docIds.empty()) return 0;
  std::lock_guard<std::mutex> sealing(sealMutex_);
  std::unique_lock<std::shared_mutex> lock(indexMutex_);
  return deleteSources_locked(std::unordered_set<int32_t>(docIds.begin(), docIds.end()));
}

size_t InvertedIndex::deleteSourceIdentity(const std::string& identity) {
  return deleteSources(sourcesWithIdentity(identity));
}


std::vector<std::shared_ptr<const SegmentSources>> InvertedIndex::sourceTables_locked() const {
  // Segments merged away since the last look take their tables along.
  sourcePages_.keepOnly(segments_);
  std::vector<std::shared_ptr<const SegmentSources>> tables;
  tables.reserve(segments_.size() + 1);
  for (const auto& segment : segments_) tables.push_back(sourcePages_.of(segment));
  if (!active_->docs.empty() || !active_->metas.empty())
    tables.push_back(std::make_shared<const SegmentSources>(tablesOf(active_->docs, active_->metas)));
  return tables;
}

namespace {

using SourceTables = std::vector<std::shared_ptr<const SegmentSources>>;

// Appends the pages of `docId` that `deleted` does not list.
template <typename IsDeleted>
void appendLivePages(const SourceTables& tables, int32_t docId, const IsDeleted& deleted, std::vector<int32_t>& out) {
  for (const auto& table : tables) {
    const auto found = table->pages.find(docId);
    if (found == table->pages.end()) continue;
    for (int32_t id : found->second)
      if (!deleted(id)) out.push_back(id);
  }
}

template <typename IsDeleted>
bool hasLivePage(const SourceTables& tables, int32_t docId, const IsDeleted& deleted) {
  for (const auto& table : tables) {
    const auto found = table->pages.find(docId);
    if (found == table->pages.end()) continue;
    for (int32_t id : found->second)
      if (!deleted(id)) return true;
  }
  return false;
}

}  // namespace

std::vector<int32_t> InvertedIndex::pagesOfSource(int32_t docId) const {
  std::lock_guard<std::mutex> sealing(sealMutex_);
  std::shared_lock<std::shared_mutex> lock(indexMutex_);
  std::vector<int32_t> pages;
  appendLivePages(sourceTables_locked(), docId, [this](int32_t id) { return isDeleted_locked(id); }, pages);
  std::sort(pages.begin(), pages.end());
  return pages;
}

std::vector<int32_t> InvertedIndex::sourcesWithIdentity(const std::string& identity) const {
  // Pages a running seal has cut off are in neither list until it ends.
  std::lock_guard<std::mutex> sealing(sealMutex_);
  std::shared_lock<std::shared_mutex> lock(indexMutex_);
  const SourceTables tables = sourceTables_locked();
  const auto deleted = [this](int32_t id) { return isDeleted_locked(id); };
  std::vector<int32_t> out;
  for (const auto& table : tables) {
    const auto found = table->byIdentity.find(identity);
    if (found == table->byIdentity.end()) continue;
    for (int32_t docId : found->second)
      if (hasLivePage(tables, docId, deleted)) out.push_back(docId);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<int32_t> InvertedIndex::sourcesWhere(const std::function<bool(const std::string&)>& matches) const {
  std::lock_guard<std::mutex> sealing(sealMutex_);
  std::shared_lock<std::shared_mutex> lock(indexMutex_);
  const SourceTables tables = sourceTables_locked();
  const auto deleted = [this](int32_t id) { return isDeleted_locked(id); };
  std::unordered_set<int32_t> live;
  for (const auto& table : tables) {
    for (const auto& [identity, docIds] : table->byIdentity) {
      if (!matches(identity)) continue;
      for (int32_t docId : docIds)
        if (!live.count(docId) && hasLivePage(tables, docId, deleted)) live.insert(docId);
    }
  }
  std::vector<int32_t> out(live.begin(), live.end());
  std::sort(out.begin(), out.end());
  return out;
}

size_t InvertedIndex::deletedPageCount() const {
  std::shared_lock<std::shared_mutex> lock(indexMutex_);
  return deleted_ ? deleted_->size() : 0;
}

std::vector<std::string> InvertedIndex::sourceIdentities() const {
  std::lock_guard<std::mutex> sources(sourcesMutex_);
  return std::vector<std::string>(seenFileHashes_.begin(), seenFileHashes_.end());
}

size_t InvertedIndex::deleteSources_locked(const std::unordered_set<int32_t>& docIds) {
  const SourceTables tables = sourceTables_locked();
  const auto deleted = [this](int32_t id) { return isDeleted_locked(id); };
  std::vector<int32_t> gone;
  for (int32_t docId : docIds) appendLivePages(tables, docId, deleted, gone);
  if (gone.empty()) return 0;

  // Identities of the deleted sources that no other live source still carries.
  std::unordered_set<std::string> identities;
  for (const auto& table : tables)
    for (int32_t docId : docIds) {
      const auto found = table->identityOf.find(docId);
      if (found != table->identityOf.end()) identities.insert(found->second);
    }
  auto held = [&](const std::string& identity) {
    for (const auto& table : tables) {
      const auto found = table->byIdentity.find(identity);
      if (found == table->byIdentity.end()) continue;
      for (int32_t other : found->second)
        if (!docIds.count(other) && hasLivePage(tables, other, deleted)) return true;
    }
    return false;
  };
  {
    std::lock_guard<std::mutex> sources(sourcesMutex_);
    for (const auto& identity : identities) {
      if (held(identity)) continue;
      if (seenFileHashes_.erase(identity)) docCount_.fetch_sub(1);
    }
  }

  std::sort(gone.begin(), gone.end());
  auto next = std::make_shared<std::vector<int32_t>>();
  const std::vector<int32_t> empty;
  const std::vector<int32_t>& before = deleted_ ? *deleted_ : empty;
  next->reserve(before.size() + gone.size());
  std::merge(before.begin(), before.end(), gone.begin(), gone.end(), std::back_inserter(*next));
  deleted_ = std::move(next);
  deletedDirty_ = true;
  persistDeleted_locked();
  publishSnapshot();
  mergeCv_.notify_one();
  return gone.size();
}

void InvertedIndex::forgetPurged_locked(const std::vector<int32_t>& purged, int32_t first, int32_t last) {
  if (!deleted_ || deleted_->empty() || purged.empty()) return;
  auto next = std::make_shared<std::vector<int32_t>>();
  next->reserve(deleted_->size());
  for (int32_t id : *deleted_) {
    const bool inWindow = id >= first && id <= last;
    if (inWindow && std::binary_search(purged.begin(), purged.end(), id)) continue;
    next->push_back(id);
  }
  if (next->size() == deleted_->size()) return;
  deleted_ = std::move(next);
  deletedDirty_ = true;
  persistDeleted_locked();
}

void InvertedIndex::persistDeleted_locked() {
  if (indexDir_.empty() || !deletedDirty_) return;
  const std::string path = indexDir_ + "/" + kDeletedFile;
  const std::vector<int32_t> empty;
  const std::vector<int32_t>& ids = deleted_ ? *deleted_ : empty;
  std::string bytes;
  BinaryIO::appendInt<uint32_t>(bytes, static_cast<uint32_t>(ids.size()));
  for (int32_t id : ids) BinaryIO::appendInt<int32_t>(bytes, id);
  ensure_directory(indexDir_);
  if (!write_file_atomically(path, bytes)) {
    // Kept dirty: the next flush or commit tries again.
    report(IndexLogLevel::kError, "[Index] ERROR: cannot write " + path);
    return;
  }
  deletedDirty_ = false;
}

void InvertedIndex::loadDeleted_locked(const std::string& dir) {
  auto ids = std::make_shared<std::vector<int32_t>>();
  deletedDirty_ = false;
  std::string bytes;
  const std::string path = dir + "/" + kDeletedFile;
  if (read_whole_file(path, bytes)) {
    ByteReader in(bytes);
    uint32_t count = 0;
    if (in.readInt(count)) {
      for (uint32_t i = 0; i < count; ++i) {
        int32_t id = 0;
        if (!in.readInt(id)) break;
        ids->push_back(id);
      }
    }
    // The file is replaced whole, so a short one was damaged outside the
    // index; the ids that are there still hold.
    if (ids->size() != count || !in.atEnd())
      report(IndexLogLevel::kWarning, "[Index] " + path + ": damaged, kept " + std::to_string(ids->size()) +
                                          " of " + std::to_string(count) + " deleted page ids");
    std::sort(ids->begin(), ids->end());
    ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
  }
  deleted_ = std::move(ids);
}

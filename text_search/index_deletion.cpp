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

std::vector<int32_t> InvertedIndex::sourcesWithIdentity(const std::string& identity) const {
  return sourcesWhere([&identity](const std::string& candidate) { return candidate == identity; });
}

std::vector<int32_t> InvertedIndex::pagesOfSource(int32_t docId) const {
  std::lock_guard<std::mutex> sealing(sealMutex_);
  std::shared_lock<std::shared_mutex> lock(indexMutex_);
  std::vector<int32_t> pages;
  auto scanPages = [&](const auto& docs) {
    for (const auto& [id, doc] : docs)
      if (doc.docId == docId && !isDeleted_locked(id)) pages.push_back(id);
  };
  for (const auto& segment : segments_) scanPages(segment->docs);
  scanPages(active_->docs);
  std::sort(pages.begin(), pages.end());
  return pages;
}

std::vector<int32_t> InvertedIndex::sourcesWhere(const std::function<bool(const std::string&)>& matches) const {
  std::lock_guard<std::mutex> sealing(sealMutex_);
  std::shared_lock<std::shared_mutex> lock(indexMutex_);
  std::unordered_set<int32_t> named;
  auto scanMetas = [&](const auto& metas) {
    for (const auto& [docId, meta] : metas)
      if (matches(meta.fileHash)) named.insert(docId);
  };
  for (const auto& segment : segments_) scanMetas(segment->metas);
  scanMetas(active_->metas);
  std::unordered_set<int32_t> live;
  auto scanPages = [&](const auto& docs) {
    for (const auto& [id, doc] : docs)
      if (named.count(doc.docId) && !isDeleted_locked(id)) live.insert(doc.docId);
  };
  for (const auto& segment : segments_) scanPages(segment->docs);
  scanPages(active_->docs);
  std::vector<int32_t> out(live.begin(), live.end());
  std::sort(out.begin(), out.end());
  return out;
}

size_t InvertedIndex::deletedPageCount() const {
  std::shared_lock<std::shared_mutex> lock(indexMutex_);
  return deleted_ ? deleted_->size() : 0;
}

size_t InvertedIndex::deleteSources_locked(const std::unordered_set<int32_t>& docIds) {
  std::vector<int32_t> gone;
  std::unordered_set<int32_t> liveOthers;
  auto scanPages = [&](const auto& docs) {
    for (const auto& [id, doc] : docs) {
      if (isDeleted_locked(id)) continue;
      if (docIds.count(doc.docId))
        gone.push_back(id);
      else
        liveOthers.insert(doc.docId);
    }
  };
  for (const auto& segment : segments_) scanPages(segment->docs);
  scanPages(active_->docs);
  if (gone.empty()) return 0;

  // Identities of the deleted sources that no live source still carries.
  std::unordered_set<std::string> identities;
  std::unordered_set<std::string> held;
  auto scanMetas = [&](const auto& metas, bool deleting) {
    for (const auto& [docId, meta] : metas) {
      if (deleting ? docIds.count(docId) != 0 : liveOthers.count(docId) != 0)
        (deleting ? identities : held).insert(meta.fileHash);
    }
  };
  for (const auto& segment : segments_) scanMetas(segment->metas, true);
  scanMetas(active_->metas, true);
  for (const auto& segment : segments_) scanMetas(segment->metas, false);
  scanMetas(active_->metas, false);
  {
    std::lock_guard<std::mutex> sources(sourcesMutex_);
    for (const auto& identity : identities) {
      if (held.count(identity)) continue;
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

// Background merging of sealed segments (the merge thread of InvertedIndex).
//
// The thread joins runs of adjacent small segments whenever the index holds
// more than `mergeThreshold_` of them. Which segments: merge_policy.h; how
// they are joined: segment_merger.h. The merged segment is built from the
// immutable window segments without any lock; `indexMutex_` is held only
// while picking and while validating and installing, and not while the
// merged segment's files are written (`sealMutex_` is held from validation
// to installation, so no seal, flush or load changes the list meanwhile).
//
// Installation on disk never leaves pages twice or loses them, whatever
// step a crash interrupts:
//   1. a fresh directory number is taken and the global metadata saved with
//      the next number past it, so loading never mistakes the merged
//      directory for pages sealed just before a crash;
//   2. the merged segment is written into that fresh directory (the replaced
//      directories are untouched, and listed);
//   3. the global metadata is replaced atomically, listing the merged
//      directory instead of the replaced ones;
//   4. only then are the replaced directories removed.
// A crash after step 2 leaves an unlisted directory that is never loaded; a
// crash after step 3 leaves unlisted old directories.
//
// Deleted pages: the merge leaves out the pages deleted when its window was
// picked, and after step 4 those ids leave the deleted set (the file is
// rewritten). A crash before that leaves ids in the set whose pages are gone,
// which is harmless: ids are never handed out again. Pages deleted while the
// merge was being built stay in the merged segment and in the set. A window
// whose pages were all deleted is dropped without a merged segment.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/platform.h"
#include "text_search/index_files.h"
#include "text_search/inverted_index.h"
#include "text_search/merge_policy.h"
#include "text_search/segment_merger.h"


void InvertedIndex::mergeLoop() {
  name_current_thread("lf-index-merge");
  std::unique_lock<std::mutex> wait(mergeMutex_);
  while (!mergeStop_) {
    keepWithinBudget();
    const bool merged = tryMerge();
    // The replaced segments are gone (unless a search still holds them):
    // give their memory back rather than keep the peak of the merge.
    if (merged) release_free_heap();
    ++mergeRounds_;
    if (mergeStop_) break;
    if (merged) continue;
    mergeCv_.wait_for(wait, std::chrono::milliseconds(500), [this] { return mergeStop_.load(); });
  }
}

bool InvertedIndex::tryMerge() {
  std::vector<std::shared_ptr<SealedSegmentReader>> window;
  size_t start = 0;
  std::vector<int32_t> dropped;  // deleted ids inside the window, ascending
  {
    std::unique_lock<std::shared_mutex> lock(indexMutex_);
    if (!pickMergeWindow(window, start)) return false;
    const int32_t first = window.front()->minDocId;
    const int32_t last = window.back()->maxDocId;
    if (deleted_) {
      std::copy(std::lower_bound(deleted_->begin(), deleted_->end(), first),
                std::upper_bound(deleted_->begin(), deleted_->end(), last), std::back_inserter(dropped));
    }
  }

  std::shared_ptr<SealedSegmentReader> merged = mergeSegments(window, dropped);
  if (!merged) return false;

  // No seal is half done while the merged segment is listed and the
  // metadata written (lock order: sealMutex_ before indexMutex_).
  std::lock_guard<std::mutex> sealing(sealMutex_);
  std::unique_lock<std::shared_mutex> lock(indexMutex_);
  // Seals only append, so the window stays valid unless the list was
  // replaced wholesale (loading) meanwhile.
  const size_t length = window.size();
  if (segments_.size() < start + length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (segments_[start + i] != window[i]) return false;
  }

  // Directories of the window members as of now: the flusher may have
  // persisted members while the merge was being built.
  std::vector<int32_t> replaced;
  for (const auto& segment : window) {
    if (segment->segmentNo >= 0) replaced.push_back(segment->segmentNo);
  }
  const int32_t first = window.front()->minDocId;
  const int32_t last = window.back()->maxDocId;
  const bool keepMerged = !merged->docs.empty();
  if (keepMerged && !indexDir_.empty() && !replaced.empty()) {
    // The files are written without the index lock (adding goes on); the
    // window cannot change meanwhile, since seals, flushes and loading wait
    // for sealMutex_.
    persistMergedSegment(merged, lock);
    // Without its own directory the merged segment would leave the pages of
    // the replaced directories unlisted; keep the old segments instead.
    if (merged->segmentNo < 0) return false;
  }

  segments_.erase(segments_.begin() + static_cast<std::ptrdiff_t>(start),
                  segments_.begin() + static_cast<std::ptrdiff_t>(start + length));
  if (keepMerged) segments_.insert(segments_.begin() + static_cast<std::ptrdiff_t>(start), std::move(merged));
  if (!indexDir_.empty()) {
    save_global_metadata(indexDir_);
    for (int32_t number : replaced) {
      std::error_code ignored;
      std::filesystem::remove_all(segment_directory(indexDir_, number), ignored);
    }
  }
  forgetPurged_locked(dropped, first, last);
  publishSnapshot();
  return true;
}

bool InvertedIndex::pickMergeWindow(std::vector<std::shared_ptr<SealedSegmentReader>>& window, size_t& start) {
  std::vector<size_t> sizes;
  sizes.reserve(segments_.size());
  for (const auto& segment : segments_) {
    // Live pages: deleted pages leave with the merge.
    size_t deleted = 0;
    if (deleted_) {
      deleted = static_cast<size_t>(
          std::upper_bound(deleted_->begin(), deleted_->end(), segment->maxDocId) -
          std::lower_bound(deleted_->begin(), deleted_->end(), segment->minDocId));
    }
    sizes.push_back(segment->docs.size() - std::min(deleted, segment->docs.size()));
  }
  const auto picked = pick_merge_window(sizes, loadedOffloaded_,
                                        MergePolicy{mergeThreshold_, maxMergeWindow_, mergeSizeFloor_});
  if (!picked) return false;
  start = picked->start;
  window.assign(segments_.begin() + static_cast<std::ptrdiff_t>(picked->start),
                segments_.begin() + static_cast<std::ptrdiff_t>(picked->start + picked->length));
  return true;
}

std::shared_ptr<SealedSegmentReader> InvertedIndex::mergeSegments(
    const std::vector<std::shared_ptr<SealedSegmentReader>>& window, const std::vector<int32_t>& dropped) {
  return merge_sealed_segments(window, dropped);
}

// Steps 1 and 2 of the installation above; the caller lists the merged
// segment and removes the replaced directories. `merged->segmentNo` stays -1
// when the write fails. `lock` is released while the files are written.
// A merged segment with offloaded pages reads their texts from the replaced
// directories' files, which are about to go: it is replaced by the segment
// loaded (offloaded) from its own files.
void InvertedIndex::persistMergedSegment(std::shared_ptr<SealedSegmentReader>& merged,
                                         std::unique_lock<std::shared_mutex>& lock) {
  if (indexDir_.empty()) return;
  const int32_t number = nextSegmentNo_++;
  save_global_metadata(indexDir_);
  const std::string dir = segment_directory(indexDir_, number);
  lock.unlock();
  bool written = merged->write_to_directory(dir);
  if (written && merged->hasOffloadedRecords()) {
    auto reloaded = merged->reloadOffloaded(dir);
    written = reloaded != nullptr;
    if (written) merged = std::move(reloaded);
  }
  lock.lock();
  if (!written) {
    report(IndexLogLevel::kError, "[Index] ERROR: cannot write merged segment " + dir);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return;
  }
  merged->segmentNo = number;
}

std::vector<int32_t> InvertedIndex::rawDocIds(const PostingColumn& column) { return column.decodedDocIds(); }

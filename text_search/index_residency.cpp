// What an index keeps in memory, held to its resident budget while it runs
// (the merge thread checks after every round):
// - sealed segments not yet written (realtime seals and the merges of them,
//   which wait for the next flush) keep their postings and texts on the
//   heap; once they hold more than an eighth of the budget they are written
//   now, and their postings are read from the files from then on;
// - once the index's segments take more bytes on disk than the budget (the
//   rule loading applies at start), the page texts and most metadata of
//   every written segment stay on disk: each is replaced by the same segment
//   loaded offloaded from its own files.
// Both happen with `sealMutex_` held (no seal, flush, merge installation or
// deletion changes the list meanwhile) and without the index lock while
// files are written or read, so adding and searching go on.
#include <string>
#include <utility>
#include <vector>

#include "base/platform.h"
#include "text_search/index_files.h"
#include "text_search/inverted_index.h"

void InvertedIndex::keepWithinBudget() {
  std::lock_guard<std::mutex> sealing(sealMutex_);
  std::unique_lock<std::shared_mutex> lock(indexMutex_);
  if (indexDir_.empty()) return;
  size_t pendingBytes = 0;
  for (const auto& segment : segments_) {
    if (segment->segmentNo == -1) pendingBytes += segment->postings.byteCount() + segment->residentTextBytes();
  }
  bool changed = false;
  if (pendingBytes > residentBudget_ / 8) changed = persistPendingSegments_locked(lock);
  // Only while a written segment still holds its texts is the index's size
  // on disk of interest; the files are looked at without the index lock
  // (sealMutex_ keeps the list as it is).
  std::vector<std::string> written;
  bool anyResidentText = false;
  for (const auto& segment : segments_) {
    if (segment->segmentNo < 0) continue;
    written.push_back(segment_directory(indexDir_, segment->segmentNo));
    anyResidentText = anyResidentText || segment->residentTextBytes() > 0;
  }
  if (anyResidentText) {
    lock.unlock();
    uint64_t diskBytes = 0;
    for (const std::string& dir : written) diskBytes += directory_file_bytes(dir);
    lock.lock();
    if (diskBytes > residentBudget_) changed = offloadWrittenTexts(lock, diskBytes) || changed;
  }
  if (changed) {
    lock.unlock();
    release_free_heap();
  }
}

bool InvertedIndex::offloadWrittenTexts(std::unique_lock<std::shared_mutex>& lock, uint64_t diskBytes) {
  std::vector<std::shared_ptr<SealedSegmentReader>> resident;
  for (const auto& segment : segments_) {
    if (segment->segmentNo >= 0 && segment->residentTextBytes() > 0) resident.push_back(segment);
  }
  const std::string dir = indexDir_;
  lock.unlock();
  std::vector<std::shared_ptr<SealedSegmentReader>> offloaded;
  // A segment whose files read back differently stays as it is.
  for (const auto& segment : resident)
    offloaded.push_back(segment->reloadOffloaded(segment_directory(dir, segment->segmentNo)));
  lock.lock();
  size_t replaced = 0;
  for (size_t i = 0; i < resident.size(); ++i) {
    if (!offloaded[i]) continue;
    for (auto& segment : segments_) {
      if (segment == resident[i]) {
        segment = offloaded[i];
        ++replaced;
        break;
      }
    }
  }
  if (replaced == 0) return false;
  publishSnapshot();
  sourcePages_.keepOnly(segments_);
  report(IndexLogLevel::kInfo, "[Index] " + std::to_string(diskBytes >> 20) + " MB on disk exceeds resident budget (" +
                                   std::to_string(residentBudget_ >> 20) + " MB): page texts of " +
                                   std::to_string(replaced) + " segments offloaded");
  return true;
}

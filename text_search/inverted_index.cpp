#include "text_search/inverted_index.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "base/platform.h"
#include "text_search/index_files.h"
#include "text_search/text_codec.h"
#include "text_search/text_processor.h"

namespace {

using std::chrono::milliseconds;

std::mutex mydocs_options_mutex;
IndexOptions& mydocs_options() {
  static IndexOptions options;  // guarded by mydocs_options_mutex
  return options;
}

IndexOptions current_mydocs_options() {
  std::lock_guard<std::mutex> lock(mydocs_options_mutex);
  return mydocs_options();
}

IndexOptions with_thresholds(size_t maxSealDocs, size_t sealThresholdDocs, milliseconds flushInterval,
                             size_t mergeThreshold) {
  IndexOptions options;
  options.maxSealDocs = maxSealDocs;
  options.sealThresholdDocs = sealThresholdDocs;
  options.flushInterval = flushInterval;
  options.mergeThreshold = mergeThreshold;
  return options;
}

// The snapshot segment whose id range holds `id`, or null.
const ISegmentReader* segment_holding(const InvertedIndex::Snapshot* snapshot, int id) {
  if (id < 0 || !snapshot || id >= snapshot->nextDocId) return nullptr;
  const auto& ranges = snapshot->ranges;
  auto it = std::lower_bound(ranges.begin(), ranges.end(), id,
                             [](const std::pair<int32_t, int32_t>& range, int value) { return range.second < value; });
  if (it == ranges.end() || it->first > id) return nullptr;
  return snapshot->segments[static_cast<size_t>(it - ranges.begin())].get();
}

}  // namespace

// Pages reach disk at most this long after they were added, so a crash loses
// at most the last few seconds of indexing.

InvertedIndex& mydocs_text_index() {
  static InvertedIndex index(current_mydocs_options());
  return index;
}
InvertedIndex& mydocs_private_text_index() {
  static InvertedIndex index(current_mydocs_options());
  return index;
}
void set_mydocs_index_options(IndexOptions options) {
  std::lock_guard<std::mutex> lock(mydocs_options_mutex);
  mydocs_options() = std::move(options);
}

InvertedIndex::InvertedIndex(size_t maxSealDocs, size_t sealThresholdDocs, milliseconds flushInterval,
                             size_t mergeThreshold)
    : InvertedIndex(with_thresholds(maxSealDocs, sealThresholdDocs, flushInterval, mergeThreshold)) {}

InvertedIndex::InvertedIndex(IndexOptions options)
    : active_(std::make_shared<InMemorySegmentReader>()),
      log_(std::move(options.log)),
      maxSealDocs_(options.maxSealDocs),
      sealThresholdDocs_(options.sealThresholdDocs),
      flushInterval_(options.flushInterval),
      lastSealTime_(Clock::now()),
      mergeThreshold_(options.mergeThreshold),
      residentBudget_(options.residentBudget),
      realtime_seal_ms_(options.realtimeSealMs > 0 ? options.realtimeSealMs : 0),
      lastRealtimeSeal_(lastSealTime_),
      lastFlush_(lastSealTime_) {
  deleted_ = std::make_shared<const std::vector<int32_t>>();
  publishSnapshot();
  if (flushInterval_.count() > 0) flusherThread_ = std::thread(&InvertedIndex::flusherLoop, this);
  mergeThread_ = std::thread(&InvertedIndex::mergeLoop, this);
}

InvertedIndex::~InvertedIndex() {
  {
    std::lock_guard<std::mutex> lock(flusherMutex_);
    flusherStop_ = true;
  }
  flusherCv_.notify_all();
  if (flusherThread_.joinable()) flusherThread_.join();
  mergeStop_ = true;
  mergeCv_.notify_all();
  if (mergeThread_.joinable()) mergeThread_.join();
}

uint32_t InvertedIndex::internTerm_locked(const std::string& term) {
  auto [it, inserted] = termToId_.try_emplace(term, static_cast<uint32_t>(idToTerm_.size()));
  if (inserted) idToTerm_.push_back(term);
  return it->second;
}

uint32_t InvertedIndex::internTerm(const std::string& term) {
  std::unique_lock<std::shared_mutex> lock(termMutex_);
  return internTerm_locked(term);
}

bool InvertedIndex::findTerm(const std::string& term, uint32_t& id) const {
  std::shared_lock<std::shared_mutex> lock(termMutex_);
  auto it = termToId_.find(term);
  if (it == termToId_.end()) return false;
  id = it->second;
  return true;
}

size_t InvertedIndex::termCount() const {
  std::shared_lock<std::shared_mutex> lock(termMutex_);
  return idToTerm_.size();
}

bool InvertedIndex::dueSeal_locked(size_t& n, bool& persist) const {
  const size_t active = active_->docs.size();
  if (active == 0) return false;
  if (active >= maxSealDocs_) {
    n = maxSealDocs_;
    persist = true;
  } else if (active >= sealThresholdDocs_) {
    n = active;
    persist = true;
  } else if (activeBytes_ > 2 * activeShare() || (!flusherThread_.joinable() && activeBytes_ > activeShare())) {
    // The page records, and the lists sealing builds from them, take
    // several times the bytes of the sealed form. Past
    // its share the flusher is asked to seal (see sealIfDue); past
    // twice that (the flusher held up, say while a merge is written) the
    // adding thread seals itself.
    n = active;
    persist = false;
  } else if (flushInterval_.count() > 0 && Clock::now() - lastSealTime_ >= flushInterval_) {
    n = active;
    persist = false;
  } else {
    return false;
  }
  return true;
}

size_t InvertedIndex::activeShare() const { return std::max(residentBudget_ / 8, kMinActiveSealBytes); }

void InvertedIndex::sealIfDue(std::unique_lock<std::shared_mutex>& lock) {
  // Past its share of the budget the active segment is sealed by the
  // flusher, asked now rather than at the next realtime seal.
  if (activeBytes_ > activeShare() && !sealSoon_.exchange(true)) flusherCv_.notify_all();
  size_t n = 0;
  bool persist = false;
  if (!dueSeal_locked(n, persist)) return;
  // Lock order: sealMutex_ before indexMutex_. Another thread may have
  // sealed meanwhile, so the thresholds are read again.
  lock.unlock();
  std::lock_guard<std::mutex> sealing(sealMutex_);
  lock.lock();
  if (dueSeal_locked(n, persist)) seal(lock, n, persist);
}

void InvertedIndex::seal(std::unique_lock<std::shared_mutex>& lock, size_t n, bool persist) {
  if (n == 0 || active_->docs.empty()) return;
  // 1. Under the exclusive lock: cut the pages off the active segment (for
  //    a whole segment a swap of its maps) and take the segment number.
  SealedSegmentReader::DocMap docs;
  SealedSegmentReader::MetaMap metas;
  SealedSegmentReader::LengthMap lens;
  SealedSegmentReader::PostingMap postings;
  PostingArena arena;
  active_->extract_prefix(n, docs, metas, lens, postings, arena);
  const size_t left = active_->docs.size();
  activeBytes_ = left == 0 ? 0 : activeBytes_ / (left + docs.size()) * left;
  const bool write = persist && !indexDir_.empty();
  const std::string dir = indexDir_;
  const int32_t number = nextSegmentNo_++;  // numbers may be skipped, as they always were
  if (write) persistTermDict_locked(dir);

  // 2. Without it: build the sealed segment and write its files, while pages
  //    keep being added. The cut pages are in neither list meanwhile; every
  //    reader of the two lists that needs them all holds sealMutex_.
  lock.unlock();
  auto segment = SealedSegmentReader::fromInMemory(std::move(postings), std::move(arena), std::move(docs),
                                                   std::move(metas), std::move(lens));
  if (write) {
    if (segment->write_to_directory(segment_directory(dir, number))) {
      segment->segmentNo = number;
    } else {
      report(IndexLogLevel::kError, "[Index] ERROR: cannot write segment " + segment_directory(dir, number));
    }
  }

  // 3. Under the lock again: list and publish it.
  lock.lock();
  segments_.push_back(std::move(segment));
  lastSealTime_ = Clock::now();
  publishSnapshot();
  if (write) save_global_metadata(indexDir_);
  mergeCv_.notify_one();
}


void InvertedIndex::publishSnapshot() {
  auto snapshot = std::make_shared<Snapshot>();
  snapshot->segments.reserve(segments_.size());
  snapshot->ranges.reserve(segments_.size());
  uint64_t tokens = 0;
  for (const auto& segment : segments_) {
    snapshot->segments.push_back(segment);
    snapshot->ranges.emplace_back(segment->minDocId, segment->maxDocId);
    snapshot->totalDocs += static_cast<int32_t>(segment->docs.size());
    tokens += segment->totalTokens;
  }
  snapshot->nextDocId = nextDocId_.load();
  snapshot->deleted = deleted_ ? deleted_ : std::make_shared<const std::vector<int32_t>>();
  if (snapshot->deleted != deletedBitsOf_) {
    deletedBitsOf_ = snapshot->deleted;
    deletedBits_.reset();
    if (!deletedBitsOf_->empty()) {
      auto bits = std::make_shared<std::vector<uint64_t>>(static_cast<size_t>(deletedBitsOf_->back()) / 64 + 1, 0);
      for (int32_t id : *deletedBitsOf_) {
        if (id >= 0) (*bits)[static_cast<size_t>(id) / 64] |= uint64_t{1} << (id % 64);
      }
      deletedBits_ = std::move(bits);
    }
  }
  snapshot->deletedBits = deletedBits_;
  snapshot->avgDocLength =
      snapshot->totalDocs > 0 ? static_cast<double>(tokens) / static_cast<double>(snapshot->totalDocs) : 0.0;
  std::atomic_store(&snapshot_, std::shared_ptr<const Snapshot>(std::move(snapshot)));
}

InvertedIndex::IndexView InvertedIndex::getView() const {
  auto snapshot = std::atomic_load(&snapshot_);
  return snapshot ? *snapshot : Snapshot{};
}

const Document* InvertedIndex::getDocument(int id) const {
  auto snapshot = std::atomic_load(&snapshot_);
  const ISegmentReader* segment = segment_holding(snapshot.get(), id);
  return segment ? segment->getDocument(id) : nullptr;
}

const DocumentMeta* InvertedIndex::getDocumentMeta(int id) const {
  auto snapshot = std::atomic_load(&snapshot_);
  const ISegmentReader* segment = segment_holding(snapshot.get(), id);
  const Document* doc = segment ? segment->getDocument(id) : nullptr;
  return doc ? segment->getDocumentMeta(doc->docId) : nullptr;
}

void InvertedIndex::flusherLoop() {
  name_current_thread("lf-index-flush");
  std::unique_lock<std::mutex> wait(flusherMutex_);
  while (!flusherStop_) {
    flusherCv_.wait_for(wait, milliseconds(500), [this] { return flusherStop_ || sealSoon_.load(); });
    if (flusherStop_) break;
    wait.unlock();
    const bool sealNow = sealSoon_.exchange(false);
    bool flushed = false;
    {
      std::lock_guard<std::mutex> sealing(sealMutex_);
      std::unique_lock<std::shared_mutex> lock(indexMutex_);
      const auto now = Clock::now();
      const size_t active = active_->docs.size();
      if (now - lastFlush_ >= flushInterval_) {
        lastFlush_ = now;
        if (active > 0) seal(lock, active, true);
        persistPendingSegments_locked(lock);
        persistDeleted_locked();
        for (const auto& segment : segments_) segment->postings.releasePages();
        flushed = true;
      } else if (active > 0 && (sealNow || (realtime_seal_ms_ > 0 &&
                                            now - lastRealtimeSeal_ >= milliseconds(realtime_seal_ms_)))) {
        lastRealtimeSeal_ = now;
        seal(lock, active, false);
      }
    }
    // A flush wrote and sealed what the active segment held; its columns'
    // memory goes back to the system, and so do the file pages searches
    // read since the last flush.
    if (flushed) release_free_heap();
    wait.lock();
  }
}

void InvertedIndex::commit() {
  std::lock_guard<std::mutex> sealing(sealMutex_);
  std::unique_lock<std::shared_mutex> lock(indexMutex_);
  if (indexDir_.empty()) return;
  seal(lock, active_->docs.size(), true);
  persistPendingSegments_locked(lock);
  save_global_metadata(indexDir_);
  persistDeleted_locked();
}

std::string InvertedIndex::indexDir() const {
  std::shared_lock<std::shared_mutex> lock(indexMutex_);
  return indexDir_;
}

int32_t InvertedIndex::maxStoredDocId() const {
  std::lock_guard<std::mutex> sealing(sealMutex_);
  std::shared_lock<std::shared_mutex> lock(indexMutex_);
  int32_t largest = -1;
  auto scan = [&largest](const auto& docs, const auto& metas) {
    for (const auto& entry : docs) largest = std::max(largest, entry.second.docId);
    for (const auto& entry : metas) largest = std::max(largest, entry.first);
  };
  for (const auto& segment : segments_) scan(segment->docs, segment->metas);
  scan(active_->docs, active_->metas);
  return largest;
}

bool InvertedIndex::hasSourceIdentity(const std::string& identity) const {
  std::lock_guard<std::mutex> lock(sourcesMutex_);
  return seenFileHashes_.count(identity) != 0;
}

bool InvertedIndex::recordSourceIdentity(const std::string& identity) {
  std::lock_guard<std::mutex> lock(sourcesMutex_);
  if (!seenFileHashes_.insert(identity).second) return false;
  docCount_.fetch_add(1);
  return true;
}

void InvertedIndex::report(IndexLogLevel level, const std::string& line) const {
  // The lines keep their streams (errors to standard error, the rest to
  // standard output); the callback puts them in the service log as well.
  std::ostream& out = level == IndexLogLevel::kError ? std::cerr : std::cout;
  out << line << std::endl;
  if (log_) log_(level, line);
}

void InvertedIndex::setResidentBudget(size_t bytes) {
  std::unique_lock<std::shared_mutex> lock(indexMutex_);
  residentBudget_ = bytes;
}

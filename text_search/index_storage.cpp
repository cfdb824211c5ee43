// Persistence of an InvertedIndex: the term dictionary, the global metadata,
// writing pending segments and loading an index directory.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/platform.h"
#include "text_search/binary_io.h"
#include "text_search/byte_reader.h"
#include "text_search/index_files.h"
#include "text_search/inverted_index.h"
#include "text_search/vector_table_names.h"

namespace fs = std::filesystem;

// Appends the terms added since the last successful save as one delta: a uint32 count, then each
// term as a uint32 length and its bytes. The delta is built under a shared termMutex_ and written
// without that lock. Example: with 120 terms and 100 saved, the delta has count 20 and holds ids
// 100 to 119.
void InvertedIndex::persistTermDict_locked(const std::string& dir) {
  std::string delta;
  size_t total = 0;
  {
    std::shared_lock<std::shared_mutex> lock(termMutex_);
    total = idToTerm_.size();
    if (savedTermCount_ >= total) return;
    BinaryIO::appendInt<uint32_t>(delta, static_cast<uint32_t>(total - savedTermCount_));
    for (size_t id = savedTermCount_; id < total; ++id) {
      BinaryIO::appendInt<uint32_t>(delta, static_cast<uint32_t>(idToTerm_[id].size()));
      delta += idToTerm_[id];
    }
  }
  ensure_directory(dir);
  const std::string path = dir + "/term_dict";
  // O_APPEND leaves earlier deltas as they are; only loading ever truncates this file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    report(IndexLogLevel::kError,
           "[Index] ERROR: cannot open " + dir + "/term_dict for append — dictionary delta NOT saved");
    return;
  }
  const char* data = delta.data();
  size_t left = delta.size();
  bool ok = true;
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  // Sync and close run even after a failed write, so the descriptor is always closed; `&& ok`
  // keeps any earlier failure.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    report(IndexLogLevel::kError, "[Index] ERROR: term_dict write failed — delta not marked saved");
    return;
  }
  // savedTermCount_ advances only after the delta is synced and closed, so a failed save offers
  // the same terms again on the next call.
  std::unique_lock<std::shared_mutex> lock(termMutex_);
  savedTermCount_ = total;
}

// Rebuilds the dictionary from scratch, giving ids in file order: term i of the concatenated
// deltas gets id i. A missing or unreadable file leaves an empty dictionary with nothing marked
// saved. The field caches are emptied and a new dictionary generation is stored.
void InvertedIndex::loadTermDict_locked(const std::string& dir) {
  std::unique_lock<std::shared_mutex> lock(termMutex_);
  termToId_.clear();
  idToTerm_.clear();
  for (auto& cache : fieldTermCache_) cache.clear();
  dictionaryGeneration_.store(newDictionaryGeneration());
  savedTermCount_ = 0;
  const std::string path = dir + "/term_dict";
  std::string bytes;
  if (!read_whole_file(path, bytes)) return;
  ByteReader in(bytes);
  size_t completeEnd = 0;
  std::vector<std::string> delta;
  while (!in.atEnd()) {
    uint32_t count = 0;
    if (!in.readInt(count)) break;
    delta.clear();
    bool complete = true;
    // A delta counts only if every one of its terms reads whole; otherwise parsing stops before
    // any of its terms is added.
    for (uint32_t i = 0; i < count; ++i) {
      std::string term;
      if (!in.readString(term)) {
        complete = false;
        break;
      }
      delta.push_back(std::move(term));
    }
    if (!complete) break;
    for (auto& term : delta) {
      // For a term that appears twice, try_emplace keeps the first id, while idToTerm_ still gets
      // an entry so that later ids keep their file positions.
      termToId_.try_emplace(term, static_cast<uint32_t>(idToTerm_.size()));
      idToTerm_.push_back(std::move(term));
    }
    completeEnd = in.pos();
  }
  // Example: a 100-byte file whose last whole delta ends at byte 92 reports 8 dropped bytes and is
  // truncated to 92.
  if (completeEnd < bytes.size()) {
    // A delta torn by a crash: no stored segment can use its ids (segments
    // are written after their delta), so drop it and cut the file back to
    // whole deltas, keeping later appends readable.
    report(IndexLogLevel::kWarning, "[Index] " + path + ": dropped " + std::to_string(bytes.size() - completeEnd) +
                                        " bytes of an incomplete last delta");
    if (::truncate(path.c_str(), static_cast<off_t>(completeEnd)) != 0)
      report(IndexLogLevel::kError, "[Index] ERROR: cannot truncate " + path);
  }
  savedTermCount_ = idToTerm_.size();
}

// Metadata layout: the version text, nextDocId, the segment count, nextSegmentNo, then one number
// per segment in list order, with -1 for a segment not yet written. The dictionary delta is saved
// first. If that save fails it is only reported, and the metadata still replaces the old file
// atomically.
void InvertedIndex::save_global_metadata(const std::string& dir) {
  persistTermDict_locked(dir);
  std::string bytes(kIndexVersion);
  BinaryIO::appendInt<int32_t>(bytes, nextDocId_.load());
  BinaryIO::appendInt<uint32_t>(bytes, static_cast<uint32_t>(segments_.size()));
  BinaryIO::appendInt<int32_t>(bytes, nextSegmentNo_);
  for (const auto& segment : segments_) BinaryIO::appendInt<int32_t>(bytes, segment->segmentNo);
  ensure_directory(dir);
  if (!write_file_atomically(dir + "/metadata", bytes))
    report(IndexLogLevel::kError, "[Index] ERROR: cannot write " + dir + "/metadata");
}

// Reserves a directory number for each unwritten segment (segmentNo -1) while the index lock is
// held, writes the segments with the lock released, then sets each successful write's number. A
// failed write keeps -1, and its reserved number is consumed, so the next call tries that segment
// under a new number. The metadata is rewritten only if at least one segment was written, and the
// return value says whether any was.
bool InvertedIndex::persistPendingSegments_locked(std::unique_lock<std::shared_mutex>& lock) {
  if (indexDir_.empty()) return false;
  // The dictionary first: a written segment must never name terms the
  // dictionary on disk lacks.
  persistTermDict_locked(indexDir_);
  std::vector<std::pair<std::shared_ptr<SealedSegmentReader>, int32_t>> pending;
  for (const auto& segment : segments_) {
    if (segment->segmentNo == -1) pending.emplace_back(segment, nextSegmentNo_++);
  }
  const std::string dir = indexDir_;
  lock.unlock();
  std::vector<bool> written;
  for (const auto& [segment, number] : pending) written.push_back(segment->write_to_directory(segment_directory(dir, number)));
  lock.lock();
  bool any = false;
  for (size_t i = 0; i < pending.size(); ++i) {
    const auto& [segment, number] = pending[i];
    if (written[i]) {
      segment->segmentNo = number;
      any = true;
    } else {
      report(IndexLogLevel::kError, "[Index] ERROR: cannot write segment " + segment_directory(dir, number));
    }
  }
  if (any) save_global_metadata(indexDir_);
  return any;
}

void InvertedIndex::reportDropped(const std::vector<DroppedBytes>& dropped) const {
  for (const DroppedBytes& file : dropped)
    report(IndexLogLevel::kWarning,
           "[Index] " + file.path + ": dropped " + std::to_string(file.bytes) + " bytes of damaged or incomplete records");
}

// docCount_ counts distinct file hashes, not pages. Each live page that has a metas entry adds its
// hash to seenFileHashes_, and only the first sighting of a hash increments the count.
template <typename Segment>
void InvertedIndex::countFileHashes_locked(const Segment& segment) {
  std::lock_guard<std::mutex> lock(sourcesMutex_);
  for (const auto& [id, doc] : segment.docs) {
    if (isDeleted_locked(id)) continue;
    auto meta = segment.metas.find(doc.docId);
    if (meta == segment.metas.end()) continue;
    if (seenFileHashes_.insert(meta->second.fileHash).second) docCount_.fetch_add(1);
  }
}

// Moves a segment's pages into the active in-memory segment so they are sealed and written again.
// Docs and lengths overwrite entries with the same id, and metas keep any entry already present.
// Each term's active column is replaced by decoded, uncompressed doc ids. `segment` is left
// moved-from.
void InvertedIndex::adoptIntoActive_locked(SealedSegmentReader& segment) {
  countFileHashes_locked(segment);
  int32_t largest = -1;
  for (auto& [id, doc] : segment.docs) {
    largest = std::max(largest, id);
    active_->docs[id] = std::move(doc);
  }
  for (auto& [docId, meta] : segment.metas) active_->metas.try_emplace(docId, std::move(meta));
  for (auto& [id, length] : segment.docLens) active_->docLens[id] = length;
  for (uint32_t termId : segment.postings.termIds()) {
    PostingColumn column = segment.postings.at(termId);
    PostingColumn& target = active_->postings[termId];
    target.docIds = column.decodedDocIds();
    target.compressed = false;
    target.blocks.clear();
    target.posOffsets = std::move(column.posOffsets);
    target.positions = std::move(column.positions);
    target.tfs = std::move(column.tfs);
    target.lastPos.clear();  // the active segment appends whole pages
  }
  // Pages of an unlisted segment were numbered after the saved counter.
  if (largest >= nextDocId_.load()) nextDocId_.store(largest + 1);
}

// Holds sealMutex_ before indexMutex_, the same order the merge and budget code use. indexDir_ is
// set even when loading fails. A missing metadata file returns false and leaves the in-memory
// state as it was; a wrong version deletes the directory and its vector table.
bool InvertedIndex::load_index(const std::string& dir) {
  std::lock_guard<std::mutex> sealing(sealMutex_);
  std::unique_lock<std::shared_mutex> lock(indexMutex_);
  indexDir_ = dir;
  ensure_directory(dir);

  std::string metadata;
  if (!read_whole_file(dir + "/metadata", metadata)) return false;
  // A file shorter than the version text yields a shorter string, which also fails the comparison.
  const std::string version = metadata.substr(0, kIndexVersion.size());
  if (version != kIndexVersion) {
    report(IndexLogLevel::kWarning, version + " not match!");
    // The vector table goes first: its path passes through `dir`.
    std::error_code ec;
    fs::remove_all(vector_table_dir(dir + "/../" + kVectorStoreFolder, kMyDocsVecDB), ec);
    fs::remove_all(dir, ec);
    return false;
  }

  segments_.clear();
  active_ = std::make_shared<InMemorySegmentReader>();
  activeBytes_ = 0;
  {
    std::lock_guard<std::mutex> sources(sourcesMutex_);
    seenFileHashes_.clear();
    docCount_.store(0);
  }
  // The dictionary loads before the segments so the term-id check below has its size. Deleted ids
  // load first too, so countFileHashes_locked can skip deleted pages.
  loadTermDict_locked(dir);
  loadDeleted_locked(dir);

  ByteReader in(metadata);
  in.skip(kIndexVersion.size());
  int32_t nextDocId = 0, nextSegmentNo = 0;
  uint32_t count = 0;
  // A read past the end leaves the value at zero; if the count exceeds the numbers present, the
  // loop stops at the last whole one.
  in.readInt(nextDocId);
  in.readInt(count);
  in.readInt(nextSegmentNo);
  std::vector<int32_t> numbers;
  for (uint32_t i = 0; i < count; ++i) {
    int32_t number = 0;
    if (!in.readInt(number)) break;
    numbers.push_back(number);
  }
  nextDocId_.store(nextDocId);
  nextSegmentNo_ = nextSegmentNo;

  uint64_t total = 0;
  for (int32_t number : numbers)
    if (number != -1) total += directory_file_bytes(segment_directory(dir, number));
  // Offloading is decided once, by comparing the listed directories' total size with the budget,
  // and it applies to every segment loaded below.
  const bool offloaded = residentBudget_ < total;
  loadedOffloaded_ = offloaded;
  if (offloaded)
    report(IndexLogLevel::kInfo, "[Index] " + std::to_string(total >> 20) + " MB on disk exceeds resident budget (" +
                                     std::to_string(residentBudget_ >> 20) + " MB): loading text/metadata offloaded");

  const size_t termTotal = termCount();
  int32_t largestId = -1;
  for (int32_t number : numbers) {
    if (number == -1) continue;
    const std::string path = segment_directory(dir, number);
    std::vector<DroppedBytes> dropped;
    auto segment = offloaded ? SealedSegmentReader::load_from_directory_offloaded(path, &dropped)
                             : SealedSegmentReader::load_from_directory(path, &dropped);
    reportDropped(dropped);
    // A segment that fails to load is skipped, so the next metadata save no longer lists its
    // number.
    if (!segment) continue;
    segment->segmentNo = number;
    if (!segment->postings.empty()) {
      const uint32_t largestTerm = segment->postings.termIds().back();
      if (largestTerm >= termTotal)
        report(IndexLogLevel::kWarning, "[Index] WARNING: segment " + std::to_string(number) +
                                            " has postings with term ids up to " + std::to_string(largestTerm) +
                                            " but term_dict only has " + std::to_string(termTotal) +
                                            " terms — dictionary file missing/truncated?");
    }
    countFileHashes_locked(*segment);
    largestId = std::max(largestId, segment->maxDocId);
    segments_.push_back(std::move(segment));
  }
  // Never hand out an id a stored page already has, nor a deleted one (its
  // page may have been lost in a crash before it was persisted).
  if (!deleted_->empty()) largestId = std::max(largestId, deleted_->back());
  if (largestId >= nextDocId_.load()) nextDocId_.store(largestId + 1);

  // A segment written just before a crash, before the metadata naming it.
  std::vector<DroppedBytes> dropped;
  // Only the directory numbered nextSegmentNo_ is checked. Its pages join the active segment,
  // which also raises nextDocId_ past them.
  auto pending = SealedSegmentReader::load_from_directory(segment_directory(dir, nextSegmentNo_), &dropped);
  reportDropped(dropped);
  if (pending) adoptIntoActive_locked(*pending);

  publishSnapshot();
  // The segment files were read whole; what was not kept goes back.
  release_free_heap();
  return true;
}

// The private index loads first, and only the general index's result is returned.
bool load_index(const std::string& generalDir, const std::string& privateDir) {
  mydocs_private_text_index().load_index(privateDir);
  return mydocs_text_index().load_index(generalDir);
}

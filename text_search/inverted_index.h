// One full-text index: the term dictionary, the mutable in-memory segment
// that receives new pages, the ordered list of sealed segments, and the
// published snapshot that searches read.
//
// Pages enter through `addDocument`, become searchable when the active
// segment is sealed (by size, by the realtime timer of the flusher thread,
// or by the flush interval) and reach the index directory at the next
// persisting seal or flush. The index directory layout is described in
// docs/index-format.md.
//
// The resident budget bounds what the index holds in memory as it grows:
// an index larger on disk than the budget is loaded with its page texts and
// most metadata left on disk, and one that grows past it while running
// leaves them on disk from then on (index_residency.cpp); sealed segments
// not yet written are written early once they hold an eighth of it, and the
// active segment is sealed once its pages take an eighth (by the flusher;
// by the adding thread itself past a quarter).
//
// Thread safety: every public operation may be called from any thread.
// Writers (adding, sealing, the flusher, merge installation, loading) hold
// `indexMutex_` exclusively; the term dictionary has its own `termMutex_`
// (lock order: `sealMutex_`, `indexMutex_`, `termMutex_`). A seal cuts its
// pages off the active segment under `indexMutex_`, then builds and writes
// the sealed segment without it (adding goes on) and lists it under
// `indexMutex_` again; seals, flushes, merge installation, loading and
// deletion are serialised by `sealMutex_`. Readers take no index
// lock: `getView` hands out a copy of the current snapshot whose sealed
// segments stay alive as long as the copy. Pointers from `getDocument` and
// `getDocumentMeta` point into a segment; hold an `IndexView` to keep them
// valid across merges.
//
// Diagnostics ("[Index] ..." lines: bytes dropped from damaged files, failed
// writes of segments, merged segments, metadata and the dictionary, loading
// offloaded) go to standard output (info, warnings) or standard error
// (errors), one line each, and to the options' log callback when one is set.
//
// The index keeps the set of source identities it holds (`seenFileHashes_`)
// and their number (`docCount_`) behind `hasSourceIdentity` and
// `recordSourceIdentity`, whose test-and-record is atomic under the index's
// own `sourcesMutex_` (lock order: `indexMutex_` before `sourcesMutex_`).
//
// Deleting a source (`deleteSource`, `deleteSourceIdentity`) adds its page
// ids to the deleted set, which every snapshot carries: searches, listings
// and passages skip those pages before ranking. The set is saved in the
// index directory's `deleted_pages` file at once (absent = nothing deleted)
// and a deleted page's bytes go for good when a merge rewrites its segment;
// its id is never handed out again. Deleting a source forgets its identity,
// so the same identity may be indexed anew.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "text_search/in_memory_segment.h"
#include "text_search/index_options.h"
#include "text_search/sealed_segment.h"
#include "text_search/source_pages.h"

class InvertedIndex {
 public:
  // What searches read: the sealed segments at publication time (ascending,
  // disjoint index document id ranges), never the active segment.
  struct Snapshot {
    std::vector<std::shared_ptr<ISegmentReader>> segments;
    std::vector<std::pair<int32_t, int32_t>> ranges;  // minDocId, maxDocId
    int32_t totalDocs = 0;
    int32_t nextDocId = 0;
    double avgDocLength = 0.0;
    // Deleted page ids, ascending (never null in a published snapshot).
    std::shared_ptr<const std::vector<int32_t>> deleted;
    // The same ids as a bitmap by page id (bit id % 64 of word id / 64), so
    // that ranking can test each match in constant time; null when nothing
    // is deleted.
    std::shared_ptr<const std::vector<uint64_t>> deletedBits;

    bool isDeleted(int32_t id) const;
    // `ids` (ascending) without the deleted ones.
    std::vector<int> live(std::vector<int> ids) const;
  };
  using IndexView = Snapshot;

  // Starts the flusher thread (only when `flushInterval` > 0) and the merge
  // thread; reads nothing from the environment.
  explicit InvertedIndex(IndexOptions options);
  // The default options with these thresholds.
  InvertedIndex(size_t maxSealDocs, size_t sealThresholdDocs, std::chrono::milliseconds flushInterval,
                size_t mergeThreshold);
  // Stops both threads; nothing is sealed or written here (the service's
  // shutdown hook calls `commit` first).
  ~InvertedIndex();
  InvertedIndex(const InvertedIndex&) = delete;
  InvertedIndex& operator=(const InvertedIndex&) = delete;

  // Indexes one page with the fields of its source's metadata and returns
  // the index document id it was given. Tokenizing and compression run
  // before the exclusive lock is taken.
  int32_t addDocument(const Document& doc, const DocumentMeta& meta);
  // Indexes the pages of one source together: `metas[i]` is the metadata of
  // `docs[i]` (the sizes must match); returns the index document id of each
  // page in order. No seal falls between two of them, so a crash never
  // leaves part of a source on disk with its identity recorded and its
  // other pages lost.
  std::vector<int32_t> addDocuments(const std::vector<Document>& docs, const std::vector<DocumentMeta>& metas);

  // Id of `term`, appending it to the dictionary when new.
  uint32_t internTerm(const std::string& term);
  // Id of a known term (shared lock); false when unknown.
  bool findTerm(const std::string& term, uint32_t& id) const;
  size_t termCount() const;

  IndexView getView() const;
  const Document* getDocument(int id) const;
  const DocumentMeta* getDocumentMeta(int id) const;

  // Loads the index stored in `dir` and from then on persists into it.
  // False when `dir` holds no index or one of another format version (that
  // directory is then deleted).
  bool load_index(const std::string& dir);

  // Seals every page of the active segment and writes every unwritten
  // segment and the global metadata, when a directory is set.
  void commit();

  // Overrides the resident budget of the options (tests).
  void setResidentBudget(size_t bytes);

  // Writes one diagnostic line of this index (see above).
  void report(IndexLogLevel level, const std::string& line) const;

  int32_t nextDocId() const { return nextDocId_.load(); }
  // Rounds the merge thread has finished (one look for a window, and the
  // merge when one was found), so that callers can wait for the thread to
  // have looked at a given state of the segment list.
  uint64_t mergeRounds() const { return mergeRounds_.load(); }
  std::string indexDir() const;
  // Largest source `docId` stored in the index's pages and metadata, or -1.
  int32_t maxStoredDocId() const;

  // True when a source with this identity is recorded.
  bool hasSourceIdentity(const std::string& identity) const;
  // Records the identity and counts the source; false (and nothing changed)
  // when it was recorded already. Two threads recording one identity
  // together: exactly one gets true.
  bool recordSourceIdentity(const std::string& identity);
  // Number of recorded sources.
  int32_t sourceCount() const { return docCount_.load(); }

  // Deletes every page of the source `docId` (sealed or not yet sealed) and
  // forgets its identity unless another live source holds it; returns the
  // number of pages deleted (0 when the source has no live page).
  size_t deleteSource(int32_t docId);
  // The same for several sources at once (one write of the deleted set).
  size_t deleteSources(const std::vector<int32_t>& docIds);
  // Deletes every source recorded under `identity`; returns the pages deleted.
  size_t deleteSourceIdentity(const std::string& identity);
  // Source docIds with a live page whose metadata carries `identity`, or
  // an identity that `matches` accepts; ascending.
  std::vector<int32_t> sourcesWithIdentity(const std::string& identity) const;
  std::vector<int32_t> sourcesWhere(const std::function<bool(const std::string& identity)>& matches) const;
  // Index document ids of the live pages of source `docId`, ascending
  // (pages not yet sealed included; `getDocument` finds them once sealed).
  std::vector<int32_t> pagesOfSource(int32_t docId) const;
  // Number of deleted pages whose bytes are still stored.
  size_t deletedPageCount() const;
  // Every recorded source identity, in no particular order.
  std::vector<std::string> sourceIdentities() const;

 private:
  using Clock = std::chrono::steady_clock;

  // Term dictionary.
  uint32_t internTerm_locked(const std::string& term);  // termMutex_ exclusive held

  // Adding (index_adding.cpp): a page tokenized, with its postings encoded
  // as one record (posting_arena.h) and its text compressed, ready to be
  // appended under the exclusive lock.
  struct PageTerms;
  struct PreparedPage;
  PreparedPage preparePage(const Document& doc, const DocumentMeta& meta);
  // `fields`: the text of each indexed field, in field order.
  static void tokenizeFields(const std::array<std::string_view, 9>& fields, PageTerms& page);
  void resolveTermIds(PageTerms& page);  // takes termMutex_
  static void encodeRuns(const PageTerms& terms, PreparedPage& page);  // the postings record
  int32_t appendPage_locked(PreparedPage& page, const DocumentMeta& meta);

  // Lifecycle; all with `indexMutex_` held exclusively.
  // The seal the thresholds ask for now (the n oldest pages, persisted or
  // not); false when none is due.
  bool dueSeal_locked(size_t& n, bool& persist) const;
  // The active segment's share of the resident budget (an eighth, at least
  // kMinActiveSealBytes).
  size_t activeShare() const;
  // Runs the seal that is due, if any, taking sealMutex_ (`lock` is
  // released meanwhile); past its share, the active segment is handed to
  // the flusher to seal at once.
  void sealIfDue(std::unique_lock<std::shared_mutex>& lock);
  // Seals the n oldest active pages, with sealMutex_ held: `lock` (held on
  // entry and on return) is released while the segment is built and written.
  void seal(std::unique_lock<std::shared_mutex>& lock, size_t n, bool persist);
  void publishSnapshot();
  void flusherLoop();
  // Writes every sealed segment not yet written, each as a fresh directory
  // number (taken, written or not), then the global metadata; with
  // sealMutex_ and `lock` held, `lock` released while the files are written.
  // A segment whose write failed stays unwritten and the next flush tries
  // again. True when one was written.
  bool persistPendingSegments_locked(std::unique_lock<std::shared_mutex>& lock);

  // Index files (global metadata, term dictionary), `indexMutex_` held.
  void persistTermDict_locked(const std::string& dir);
  void loadTermDict_locked(const std::string& dir);
  void save_global_metadata(const std::string& dir);
  // Adds the source identities of the pages' metadata to seenFileHashes_.
  template <typename Segment>
  void countFileHashes_locked(const Segment& segment);
  void adoptIntoActive_locked(SealedSegmentReader& segment);
  // Deletion (index_deletion.cpp), `indexMutex_` held exclusively.
  size_t deleteSources_locked(const std::unordered_set<int32_t>& docIds);
  bool isDeleted_locked(int32_t id) const;
  void persistDeleted_locked();
  void loadDeleted_locked(const std::string& dir);
  // Forgets deleted ids in [first, last] that `purged` (ascending) lists:
  // their pages left the index with a merge.
  void forgetPurged_locked(const std::vector<int32_t>& purged, int32_t first, int32_t last);
  void reportDropped(const std::vector<DroppedBytes>& dropped) const;
  // The source tables of every sealed segment and of the active segment
  // (`indexMutex_` held, shared or exclusive).
  std::vector<std::shared_ptr<const SegmentSources>> sourceTables_locked() const;

  // Merging: the merge thread body and its steps (index_merge.cpp).
  void mergeLoop();
  bool tryMerge();
  bool pickMergeWindow(std::vector<std::shared_ptr<SealedSegmentReader>>& window, size_t& start);
  std::shared_ptr<SealedSegmentReader> mergeSegments(
      const std::vector<std::shared_ptr<SealedSegmentReader>>& window, const std::vector<int32_t>& dropped);
  void persistMergedSegment(std::shared_ptr<SealedSegmentReader>& merged, std::unique_lock<std::shared_mutex>& lock);

  // Resident budget (index_residency.cpp): writes the unwritten segments
  // when they hold more than an eighth of the budget, and offloads the texts
  // of written segments once the index on disk exceeds the budget. Takes
  // sealMutex_ and indexMutex_.
  void keepWithinBudget();
  // With sealMutex_ and `lock` held (released while files are read); true
  // when a segment was replaced.
  bool offloadWrittenTexts(std::unique_lock<std::shared_mutex>& lock, uint64_t diskBytes);
  static std::vector<int32_t> rawDocIds(const PostingColumn& column);

  // Read and replaced only with std::atomic_load / std::atomic_store.
  std::shared_ptr<const Snapshot> snapshot_;

  mutable std::shared_mutex termMutex_;
  std::unordered_map<std::string, uint32_t> termToId_;
  std::vector<std::string> idToTerm_;
  // Field term id + 1 by plain term id, one table per indexed field (0 =
  // not known yet), so adding a page looks up each field term string once.
  std::array<std::vector<uint32_t>, 9> fieldTermCache_;
  size_t savedTermCount_ = 0;
  // Identifies the dictionary's contents for the adding threads' term id
  // caches: ids only ever get added, so a cache stays valid until the
  // dictionary is replaced (a load), which takes a new, process-wide unique
  // value.
  static uint64_t newDictionaryGeneration();
  std::atomic<uint64_t> dictionaryGeneration_{newDictionaryGeneration()};

  std::vector<std::shared_ptr<SealedSegmentReader>> segments_;  // indexMutex_
  std::shared_ptr<InMemorySegmentReader> active_;                // indexMutex_
  std::atomic<int32_t> nextDocId_{0};
  // Heap bytes the active segment's pages take, estimated as they are
  // added: a page's records and map entries, its postings record and stored
  // text, and per term entry what sealing adds while it builds the columns
  // (id, frequency and offset in flat lists).
  static constexpr size_t kActivePageBytes = 256;
  static constexpr size_t kActiveRunBytes = 10;
  // However small the budget, the active segment may hold this much (a
  // segment per page would cost more than it saves).
  static constexpr size_t kMinActiveSealBytes = size_t{4} << 20;
  size_t activeBytes_ = 0;  // indexMutex_
  const IndexLog log_;
  const size_t maxSealDocs_;
  const size_t sealThresholdDocs_;
  const std::chrono::milliseconds flushInterval_;
  int32_t nextSegmentNo_ = 0;  // indexMutex_
  std::string indexDir_;       // indexMutex_

  std::thread flusherThread_;
  bool flusherStop_ = false;  // flusherMutex_
  std::atomic<bool> sealSoon_{false};  // a realtime seal is wanted now
  std::mutex flusherMutex_;
  std::condition_variable flusherCv_;
  Clock::time_point lastSealTime_;

  const size_t mergeThreshold_;
  const size_t maxMergeWindow_ = 12;
  const size_t mergeSizeFloor_ = 200000;
  std::thread mergeThread_;
  std::atomic<bool> mergeStop_{false};
  std::atomic<uint64_t> mergeRounds_{0};
  std::mutex mergeMutex_;
  std::condition_variable mergeCv_;

  mutable std::shared_mutex indexMutex_;
  // Held for a whole seal, and by every operation that must see each page in
  // `segments_` or `active_` (a seal in progress has its pages in neither).
  mutable std::mutex sealMutex_;
  mutable std::mutex sourcesMutex_;
  std::unordered_set<std::string> seenFileHashes_;  // sourcesMutex_
  std::atomic<int32_t> docCount_{0};                // written under sourcesMutex_
  // Deleted page ids, ascending; replaced (never changed in place) so that
  // snapshots share it.
  std::shared_ptr<const std::vector<int32_t>> deleted_;  // indexMutex_
  // The bitmap of `deletedBitsOf_`, rebuilt when a snapshot is published
  // after `deleted_` was replaced.
  std::shared_ptr<const std::vector<uint64_t>> deletedBits_;  // indexMutex_
  std::shared_ptr<const std::vector<int32_t>> deletedBitsOf_;  // indexMutex_
  bool deletedDirty_ = false;                            // indexMutex_: the file lags
  // Page ids by source and sources by identity, per sealed segment.
  mutable SourcePageMap sourcePages_;
  size_t residentBudget_;
  // Set when load_index found the index larger on disk than the budget and
  // loaded it offloaded: no merge runs for the rest of the run.
  bool loadedOffloaded_ = false;  // indexMutex_
  const int32_t realtime_seal_ms_;
  Clock::time_point lastRealtimeSeal_;
  Clock::time_point lastFlush_;
};

// The general and the private index of the service, each created on first
// use (never during static construction) with the options last given to
// `set_mydocs_index_options` (default options when none were given), and
// kept until the process exits. Start-up sets the options before anything
// uses either index; options set later reach no index already created.
InvertedIndex& mydocs_text_index();
InvertedIndex& mydocs_private_text_index();
void set_mydocs_index_options(IndexOptions options);

// Loads the private index from `privateDir`, then the general index from
// `generalDir`; returns the general index's result.
bool load_index(const std::string& generalDir, const std::string& privateDir);

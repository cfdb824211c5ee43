#include "text_search/inverted_index.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <stdexcept>

#include "base/platform.h"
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

// The fields a page is indexed under, in the order their terms get positions.
constexpr std::array<std::string_view, 9> kIndexedFields = {
    "abstract", "annotation", "collections", "creators", "key", "notes", "tags", "text", "title"};

// One column entry of a prepared page: the bytes [begin, end) of its
// encoded positions.
struct PageRun {
  uint32_t termId;
  uint32_t begin;
  uint32_t end;
  uint32_t tf;
  int last;
};

}  // namespace

struct InvertedIndex::PreparedPage {
  std::vector<PageRun> runs;
  std::vector<uint8_t> encoded;
  size_t tokens = 0;
  Document stored;
};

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

InvertedIndex::PreparedPage InvertedIndex::preparePage(const Document& doc, const DocumentMeta& meta) {
  // Field texts in field name order (the list fields own their joined text).
  std::map<std::string_view, std::string_view> fields;
  std::string creators, tags, notes, collections;
  auto addList = [&fields](const char* name, std::string& text, const std::vector<std::string>& list) {
    if (list.empty()) return;
    for (const auto& element : list) {
      text += element;
      text.push_back(' ');
    }
    fields[name] = text;
  };
  fields["text"] = doc.text;
  if (!meta.key.empty()) fields["key"] = meta.key;
  if (!meta.title.empty()) fields["title"] = meta.title;
  if (!meta.abstract.empty()) fields["abstract"] = meta.abstract;
  if (!meta.annotation.empty()) fields["annotation"] = meta.annotation;
  addList("creators", creators, meta.creators);
  addList("tags", tags, meta.tags);
  addList("notes", notes, meta.notes);
  addList("collections", collections, meta.collections);

  // One slot per distinct (field, term); `occurrences` holds the slot of
  // every position of the page, in position order (one counter across all
  // fields). Distinct terms are found by sorting, which allocates nothing
  // per term.
  struct Slot {
    std::string_view field;
    size_t fieldIndex = 0;
    const std::string* term = nullptr;
    uint32_t termId = 0;
    uint32_t fieldTermId = 0;
  };
  std::vector<std::vector<std::string>> fieldTerms;
  fieldTerms.reserve(fields.size());
  std::vector<Slot> slots;
  std::vector<uint32_t> occurrences;
  std::vector<uint32_t> order;
  for (const auto& [field, text] : fields) {
    const size_t fieldIndex = static_cast<size_t>(
        std::find(kIndexedFields.begin(), kIndexedFields.end(), field) - kIndexedFields.begin());
    const auto& terms = fieldTerms.emplace_back(TextProcessor::process(text));
    order.resize(terms.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&terms](uint32_t a, uint32_t b) { return terms[a] < terms[b]; });
    const size_t base = occurrences.size();
    occurrences.resize(base + terms.size());
    for (size_t k = 0; k < order.size(); ++k) {
      if (k == 0 || terms[order[k]] != terms[order[k - 1]]) slots.push_back({field, fieldIndex, &terms[order[k]]});
      occurrences[base + order[k]] = static_cast<uint32_t>(slots.size() - 1);
    }
  }

  // Term ids: look up under the shared dictionary lock, intern the rest.
  std::vector<uint32_t> unknown;
  std::string fieldTerm;
  auto makeFieldTerm = [&fieldTerm](const Slot& slot) -> const std::string& {
    fieldTerm.assign(slot.field).append("_").append(*slot.term);
    return fieldTerm;
  };
  {
    std::shared_lock<std::shared_mutex> lock(termMutex_);
    for (uint32_t i = 0; i < slots.size(); ++i) {
      Slot& slot = slots[i];
      auto plain = termToId_.find(*slot.term);
      if (plain == termToId_.end()) {
        unknown.push_back(i);
        continue;
      }
      slot.termId = plain->second;
      const auto& cache = fieldTermCache_[slot.fieldIndex];
      if (slot.termId < cache.size() && cache[slot.termId] != 0) {
        slot.fieldTermId = cache[slot.termId] - 1;
        continue;
      }
      unknown.push_back(i);
    }
  }
  if (!unknown.empty()) {
    std::unique_lock<std::shared_mutex> lock(termMutex_);
    for (uint32_t i : unknown) {
      Slot& slot = slots[i];
      slot.termId = internTerm_locked(*slot.term);
      slot.fieldTermId = internTerm_locked(makeFieldTerm(slot));
      auto& cache = fieldTermCache_[slot.fieldIndex];
      if (cache.size() <= slot.termId) cache.resize(std::max<size_t>(slot.termId + 1, cache.size() * 2), 0);
      cache[slot.termId] = slot.fieldTermId + 1;
    }
  }

  // The page's entry of every column it touches, encoded here exactly as
  // PostingColumn::addPosition would (first position absolute, then
  // differences), so the exclusive lock only covers the appends.
  std::vector<std::pair<uint32_t, uint32_t>> hits;  // term id, position
  hits.reserve(occurrences.size() * 2);
  for (uint32_t position = 0; position < occurrences.size(); ++position) {
    const Slot& slot = slots[occurrences[position]];
    hits.emplace_back(slot.fieldTermId, position);
    hits.emplace_back(slot.termId, position);
  }
  std::sort(hits.begin(), hits.end());
  PreparedPage page;
  std::vector<PageRun>& runs = page.runs;
  std::vector<uint8_t>& encoded = page.encoded;
  encoded.reserve(hits.size() * 2);
  for (size_t i = 0; i < hits.size(); ++i) {
    const auto [termId, position] = hits[i];
    if (runs.empty() || runs.back().termId != termId) {
      runs.push_back({termId, static_cast<uint32_t>(encoded.size()), 0, 0, 0});
      Compression::encodeVB(position, encoded);
    } else {
      Compression::encodeVB(position - static_cast<uint32_t>(runs.back().last), encoded);
    }
    runs.back().end = static_cast<uint32_t>(encoded.size());
    runs.back().last = static_cast<int>(position);
    ++runs.back().tf;
  }

  page.tokens = occurrences.size();
  Document& stored = page.stored;
  stored.docId = doc.docId;
  stored.pageNo = doc.pageNo;
  stored.compressedText = TextCodec::compress(doc.text, stored.codec);
  stored.rawLength = static_cast<uint32_t>(doc.text.size());
  stored.offloaded = doc.offloaded;
  return page;
}

int32_t InvertedIndex::appendPage_locked(PreparedPage& page, const DocumentMeta& meta) {
  const std::vector<PageRun>& runs = page.runs;
  const std::vector<uint8_t>& encoded = page.encoded;
  const int id = nextDocId_.load();
  if (!runs.empty() && activeColumns_.size() <= runs.back().termId)
    activeColumns_.resize(std::max<size_t>(runs.back().termId + 1, activeColumns_.size() * 2), nullptr);
  for (const PageRun& run : runs) {
    PostingColumn*& column = activeColumns_[run.termId];
    if (!column) column = &active_->postings[run.termId];
    column->appendDocument(id, encoded.data() + run.begin, run.end - run.begin, run.tf, run.last);
  }
  active_->docLens[id] = page.tokens;
  const int32_t docId = page.stored.docId;
  active_->docs[id] = std::move(page.stored);
  active_->metas.try_emplace(docId, meta);
  nextDocId_.fetch_add(1);
  return id;
}

int32_t InvertedIndex::addDocument(const Document& doc, const DocumentMeta& meta) {
  PreparedPage page = preparePage(doc, meta);
  std::unique_lock<std::shared_mutex> lock(indexMutex_);
  const int32_t id = appendPage_locked(page, meta);
  maybeAutoCommit();
  return id;
}

std::vector<int32_t> InvertedIndex::addDocuments(const std::vector<Document>& docs,
                                                 const std::vector<DocumentMeta>& metas) {
  if (docs.size() != metas.size()) throw std::invalid_argument("addDocuments: one meta per page is required");
  std::vector<PreparedPage> pages;
  pages.reserve(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) pages.push_back(preparePage(docs[i], metas[i]));
  std::vector<int32_t> ids;
  ids.reserve(pages.size());
  std::unique_lock<std::shared_mutex> lock(indexMutex_);
  for (size_t i = 0; i < pages.size(); ++i) ids.push_back(appendPage_locked(pages[i], metas[i]));
  maybeAutoCommit();
  return ids;
}

void InvertedIndex::maybeAutoCommit() {
  const size_t active = active_->docs.size();
  if (active == 0) return;
  if (active >= maxSealDocs_) {
    seal(maxSealDocs_, true);
  } else if (active >= sealThresholdDocs_) {
    seal(active, true);
  } else if (flushInterval_.count() > 0 && Clock::now() - lastSealTime_ >= flushInterval_) {
    seal(active, false);
  }
}

void InvertedIndex::seal(size_t n, bool persist) {
  if (n == 0 || active_->docs.empty()) return;
  SealedSegmentReader::DocMap docs;
  SealedSegmentReader::MetaMap metas;
  SealedSegmentReader::LengthMap lens;
  SealedSegmentReader::PostingMap postings;
  active_->extract_prefix(n, docs, metas, lens, postings);
  dropActiveColumns_locked();
  auto segment = SealedSegmentReader::fromInMemory(std::move(postings), std::move(docs), std::move(metas),
                                                   std::move(lens));
  const bool write = persist && !indexDir_.empty();
  if (write) persistSegment_locked(*segment, indexDir_);
  segments_.push_back(std::move(segment));
  if (!write) ++nextSegmentNo_;  // numbers may be skipped, as they always were
  lastSealTime_ = Clock::now();
  publishSnapshot();
  if (write) save_global_metadata(indexDir_);
  mergeCv_.notify_one();
}

void InvertedIndex::dropActiveColumns_locked() { std::fill(activeColumns_.begin(), activeColumns_.end(), nullptr); }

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
  std::unique_lock<std::mutex> wait(flusherMutex_);
  while (!flusherStop_) {
    flusherCv_.wait_for(wait, milliseconds(500), [this] { return flusherStop_; });
    if (flusherStop_) break;
    wait.unlock();
    bool flushed = false;
    {
      std::unique_lock<std::shared_mutex> lock(indexMutex_);
      const auto now = Clock::now();
      const size_t active = active_->docs.size();
      if (now - lastFlush_ >= flushInterval_) {
        lastFlush_ = now;
        if (active > 0) seal(active, true);
        persistPendingSegments_locked(indexDir_);
        persistDeleted_locked();
        for (const auto& segment : segments_) segment->postings.releasePages();
        flushed = true;
      } else if (realtime_seal_ms_ > 0 && active > 0 && now - lastRealtimeSeal_ >= milliseconds(realtime_seal_ms_)) {
        lastRealtimeSeal_ = now;
        seal(active, false);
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
  std::unique_lock<std::shared_mutex> lock(indexMutex_);
  if (indexDir_.empty()) return;
  seal(active_->docs.size(), true);
  persistPendingSegments_locked(indexDir_);
  save_global_metadata(indexDir_);
  persistDeleted_locked();
}

std::string InvertedIndex::indexDir() const {
  std::shared_lock<std::shared_mutex> lock(indexMutex_);
  return indexDir_;
}

int32_t InvertedIndex::maxStoredDocId() const {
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

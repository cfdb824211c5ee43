// Adding pages to an `InvertedIndex` (declared in inverted_index.h).
//
// A page goes through four steps: its fields are collected, their terms get
// dictionary ids, its postings are encoded as one run per term (and its text
// compressed) — all before any index lock — and the runs are appended to the
// active segment's columns under the exclusive lock.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "text_search/inverted_index.h"
#include "text_search/text_codec.h"
#include "text_search/text_processor.h"

namespace {

// The fields a page is indexed under, in the order their terms get positions.
constexpr std::array<std::string_view, 9> kIndexedFields = {
    "abstract", "annotation", "collections", "creators", "key", "notes", "tags", "text", "title"};
constexpr size_t kTextField = 7;

// The texts of a page's fields by field index (empty: not indexed); the list
// fields own their joined text.
struct PageFields {
  std::array<std::string_view, 9> text{};
  std::string creators, tags, notes, collections;
};

void collect_fields(const Document& doc, const DocumentMeta& meta, PageFields& fields) {
  auto join = [&fields](size_t field, std::string& text, const std::vector<std::string>& list) {
    if (list.empty()) return;
    for (const auto& element : list) {
      text += element;
      text.push_back(' ');
    }
    fields.text[field] = text;
  };
  fields.text[0] = meta.abstract;
  fields.text[1] = meta.annotation;
  join(2, fields.collections, meta.collections);
  join(3, fields.creators, meta.creators);
  fields.text[4] = meta.key;
  join(5, fields.notes, meta.notes);
  join(6, fields.tags, meta.tags);
  fields.text[kTextField] = doc.text;
  fields.text[8] = meta.title;
}

}  // namespace

// One column entry of a prepared page: the bytes [begin, end) of its
// encoded positions.
struct InvertedIndex::PageRun {
  uint32_t termId;
  uint32_t begin;
  uint32_t end;
  uint32_t tf;
  int last;
};

struct InvertedIndex::PreparedPage {
  std::vector<PageRun> runs;
  std::vector<uint8_t> encoded;
  size_t tokens = 0;
  Document stored;
};

// The distinct (field, term) pairs of a page, and for every position of the
// page (one counter across all fields, in field order) its pair. Kept per
// thread: besides the page it holds the thread's cache of term ids.
struct InvertedIndex::PageTerms {
  static constexpr uint32_t kUnknown = UINT32_MAX;
  // A term as the thread last saw it: its dictionary ids (plain and per
  // field; kUnknown until resolved) and its slots in the page being built.
  struct CachedTerm {
    uint32_t termId = kUnknown;
    std::array<uint32_t, 9> fieldTermIds;
    uint64_t page = 0;                   // the page `slots` belongs to
    std::array<uint32_t, 9> slots{};     // slot + 1 by field; 0 = none yet
    CachedTerm() { fieldTermIds.fill(kUnknown); }
  };
  struct Slot {
    size_t fieldIndex = 0;
    const std::string* term = nullptr;
    CachedTerm* cached = nullptr;
    uint32_t termId = 0;
    uint32_t fieldTermId = 0;
  };
  struct TermHash {
    using is_transparent = void;
    // Every token of a page is hashed: terms are short, so they are mixed
    // eight bytes at a time, inline.
    size_t operator()(std::string_view term) const noexcept {
      uint64_t hash = term.size() * 0x9E3779B97F4A7C15ull;
      size_t at = 0;
      for (; at + 8 <= term.size(); at += 8) {
        uint64_t word;
        std::memcpy(&word, term.data() + at, 8);
        hash = (hash ^ word) * 0xFF51AFD7ED558CCDull;
        hash ^= hash >> 32;
      }
      uint64_t tail = 0;
      std::memcpy(&tail, term.data() + at, term.size() - at);
      hash = (hash ^ tail) * 0xC4CEB9FE1A85EC53ull;
      return static_cast<size_t>(hash ^ (hash >> 29));
    }
  };
  // Past this many terms the cache starts over, which bounds a thread's
  // memory on libraries with huge vocabularies (frequent terms come back
  // within a page or two).
  static constexpr size_t kMaxCachedTerms = size_t{1} << 15;

  std::unordered_map<std::string, CachedTerm, TermHash, std::equal_to<>> cache;
  uint64_t generation = 0;  // the dictionary the cached ids belong to
  uint64_t page = 0;
  std::vector<std::string> tokens;
  std::vector<Slot> slots;
  std::vector<uint32_t> occurrences;

  // Forgets the previous page, and the cached ids when they belong to
  // another dictionary (or are too many).
  void startPage(uint64_t dictionaryGeneration) {
    slots.clear();
    occurrences.clear();
    if (generation != dictionaryGeneration || cache.size() > kMaxCachedTerms) {
      cache.clear();
      generation = dictionaryGeneration;
    }
    ++page;
  }
};

uint64_t InvertedIndex::newDictionaryGeneration() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1) + 1;
}

// Scratch lists of the adding steps are kept per thread: their capacity
// carries over from page to page instead of being allocated anew.

void InvertedIndex::tokenizeFields(const std::array<std::string_view, 9>& fields, PageTerms& page) {
  // Distinct terms are found through the thread's cache, whose entries
  // (map nodes, which stay put) carry the page's slot of each field.
  for (size_t fieldIndex = 0; fieldIndex < fields.size(); ++fieldIndex) {
    if (fields[fieldIndex].empty()) continue;
    page.tokens = TextProcessor::process(fields[fieldIndex]);
    for (std::string& token : page.tokens) {
      auto it = page.cache.find(std::string_view(token));
      if (it == page.cache.end()) it = page.cache.try_emplace(std::move(token)).first;
      PageTerms::CachedTerm& cached = it->second;
      if (cached.page != page.page) {
        cached.page = page.page;
        cached.slots.fill(0);
      }
      uint32_t& slot = cached.slots[fieldIndex];
      if (slot == 0) {
        page.slots.push_back({fieldIndex, &it->first, &cached});
        slot = static_cast<uint32_t>(page.slots.size());
      }
      page.occurrences.push_back(slot - 1);
    }
  }
}

void InvertedIndex::resolveTermIds(PageTerms& page) {
  // Terms the thread has seen need no look-up; the others are looked up
  // under the shared dictionary lock (another thread may have added them),
  // and the rest interned.
  thread_local std::vector<uint32_t> unknown;
  unknown.clear();
  auto known = [](const PageTerms::Slot& slot) {
    return slot.cached->termId != PageTerms::kUnknown &&
           slot.cached->fieldTermIds[slot.fieldIndex] != PageTerms::kUnknown;
  };
  for (uint32_t i = 0; i < page.slots.size(); ++i)
    if (!known(page.slots[i])) unknown.push_back(i);
  if (!unknown.empty()) {
    size_t left = 0;
    {
      std::shared_lock<std::shared_mutex> lock(termMutex_);
      for (uint32_t i : unknown) {
        PageTerms::Slot& slot = page.slots[i];
        PageTerms::CachedTerm& cached = *slot.cached;
        if (cached.termId == PageTerms::kUnknown) {
          auto plain = termToId_.find(*slot.term);
          if (plain != termToId_.end()) cached.termId = plain->second;
        }
        if (cached.termId != PageTerms::kUnknown) {
          const auto& fieldIds = fieldTermCache_[slot.fieldIndex];
          if (cached.termId < fieldIds.size() && fieldIds[cached.termId] != 0) {
            cached.fieldTermIds[slot.fieldIndex] = fieldIds[cached.termId] - 1;
            continue;
          }
        }
        unknown[left++] = i;
      }
    }
    unknown.resize(left);
  }
  if (!unknown.empty()) {
    // Interned in field order, terms of a field in byte order: the ids (and
    // so the dictionary file) come out as they always have.
    std::sort(unknown.begin(), unknown.end(), [&page](uint32_t a, uint32_t b) {
      const PageTerms::Slot& x = page.slots[a];
      const PageTerms::Slot& y = page.slots[b];
      return x.fieldIndex != y.fieldIndex ? x.fieldIndex < y.fieldIndex : *x.term < *y.term;
    });
    thread_local std::string fieldTerm;
    std::unique_lock<std::shared_mutex> lock(termMutex_);
    for (uint32_t i : unknown) {
      PageTerms::Slot& slot = page.slots[i];
      PageTerms::CachedTerm& cached = *slot.cached;
      cached.termId = internTerm_locked(*slot.term);
      fieldTerm.assign(kIndexedFields[slot.fieldIndex]).append("_").append(*slot.term);
      const uint32_t fieldTermId = internTerm_locked(fieldTerm);
      cached.fieldTermIds[slot.fieldIndex] = fieldTermId;
      auto& fieldIds = fieldTermCache_[slot.fieldIndex];
      if (fieldIds.size() <= cached.termId)
        fieldIds.resize(std::max<size_t>(cached.termId + 1, fieldIds.size() * 2), 0);
      fieldIds[cached.termId] = fieldTermId + 1;
    }
  }
  for (PageTerms::Slot& slot : page.slots) {
    slot.termId = slot.cached->termId;
    slot.fieldTermId = slot.cached->fieldTermIds[slot.fieldIndex];
  }
}

// The page's entry of every column it touches, encoded exactly as
// PostingColumn::addPosition would (first position absolute, then
// differences), so that the exclusive lock only covers the appends.
void InvertedIndex::encodeRuns(const PageTerms& terms, PreparedPage& page) {
  thread_local std::vector<std::pair<uint32_t, uint32_t>> hits;  // term id, position
  hits.clear();
  hits.reserve(terms.occurrences.size() * 2);
  for (uint32_t position = 0; position < terms.occurrences.size(); ++position) {
    const PageTerms::Slot& slot = terms.slots[terms.occurrences[position]];
    hits.emplace_back(slot.fieldTermId, position);
    hits.emplace_back(slot.termId, position);
  }
  std::sort(hits.begin(), hits.end());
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
  page.tokens = terms.occurrences.size();
}

InvertedIndex::PreparedPage InvertedIndex::preparePage(const Document& doc, const DocumentMeta& meta) {
  PageFields fields;
  collect_fields(doc, meta, fields);
  thread_local PageTerms terms;
  terms.startPage(dictionaryGeneration_.load());
  tokenizeFields(fields.text, terms);
  resolveTermIds(terms);
  PreparedPage page;
  encodeRuns(terms, page);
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
  // The columns a page touches are scattered over memory: a column's record
  // is fetched eight runs ahead of its append, the ends of its lists four
  // runs ahead (prefetches never fault, so a list without room is harmless).
  auto ends = [](const PostingColumn& c) {
    __builtin_prefetch(c.docIds.data() + c.docIds.size());
    __builtin_prefetch(c.tfs.data() + c.tfs.size());
    __builtin_prefetch(c.posOffsets.data() + c.posOffsets.size());
    __builtin_prefetch(c.positions.data() + c.positions.size());
  };
  for (size_t r = 0; r < runs.size(); ++r) {
    if (r + 8 < runs.size()) {
      if (const PostingColumn* ahead = activeColumns_[runs[r + 8].termId]) __builtin_prefetch(ahead);
    }
    if (r + 4 < runs.size()) {
      if (const PostingColumn* ahead = activeColumns_[runs[r + 4].termId]) ends(*ahead);
    }
    const PageRun& run = runs[r];
    PostingColumn*& column = activeColumns_[run.termId];
    if (!column) column = &active_->postings[run.termId];
    column->appendDocument(id, encoded.data() + run.begin, run.end - run.begin, run.tf);
  }
  active_->docLens[id] = page.tokens;
  activeBytes_ += kActivePageBytes + runs.size() * kActiveRunBytes + encoded.size() + page.stored.compressedText.size();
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
  sealIfDue(lock);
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
  sealIfDue(lock);
  return ids;
}

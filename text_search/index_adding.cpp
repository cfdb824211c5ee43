// Adding pages to an `InvertedIndex` (declared in inverted_index.h).
//
// A page goes through four steps: its fields are tokenized (tokens as views,
// each distinct token turned into its term once per thread), their terms get
// dictionary ids, its postings are encoded as one record (and its text
// compressed) — all before any index lock — and the record is copied into
// the active segment's arena under the exclusive lock. Columns are built
// from the arena when the segment is sealed.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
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

struct InvertedIndex::PreparedPage {
  std::vector<uint8_t> record;  // the page's postings (posting_arena.h)
  size_t runs = 0;
  size_t tokens = 0;
  Document stored;
};

// The distinct (field, term) pairs of a page, and for every position of the
// page (one counter across all fields, in field order) its pair. Kept per
// thread: besides the page it holds the thread's caches of what each token
// becomes and of term ids.
struct InvertedIndex::PageTerms {
  static constexpr uint32_t kUnknown = UINT32_MAX;
  // A term as the thread last saw it: its dictionary ids (plain and per
  // field; kUnknown until resolved) and its slots in the page being built.
  struct CachedTerm {
    const std::string* text = nullptr;  // the cache's key
    uint32_t termId = kUnknown;
    std::array<uint32_t, 9> fieldTermIds;
    uint64_t page = 0;                   // the page `slots` belongs to
    std::array<uint32_t, 9> slots{};     // slot + 1 by field; 0 = none yet
    // The term reads like a field term ("title_x"), so its id may be the
    // field term id of another term of the same page.
    bool mayCollide = false;
    CachedTerm() { fieldTermIds.fill(kUnknown); }
  };
  struct Slot {
    size_t fieldIndex = 0;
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
  // Past this many terms the caches start over, which bounds a thread's
  // memory on libraries with huge vocabularies (frequent terms come back
  // within a page or two).
  static constexpr size_t kMaxCachedTerms = size_t{1} << 15;

  // Terms by text.
  std::unordered_map<std::string, CachedTerm, TermHash, std::equal_to<>> cache;
  // Tokens as the tokenizer hands them out, each with the term it becomes
  // (stop words dropped, suffixes stripped, as `TextProcessor::process`
  // does); null for a stop word. Every token of a page is looked up here:
  // open addressing in a power-of-two table (no division, no node to
  // follow), the keys kept in a deque, whose elements stay put.
  struct TokenEntry {
    size_t hash = 0;
    const std::string* token = nullptr;  // null: free
    CachedTerm* term = nullptr;
  };
  static constexpr size_t kFirstTokenSlots = 1024;
  std::vector<TokenEntry> tokenTable = std::vector<TokenEntry>(kFirstTokenSlots);
  std::deque<std::string> tokenKeys;
  uint64_t generation = 0;  // the dictionary the cached ids belong to
  uint64_t page = 0;
  TextProcessor::TokenViews tokens;
  std::vector<Slot> slots;
  std::vector<CachedTerm*> terms;  // the page's distinct terms
  std::vector<uint32_t> occurrences;
  bool collides = false;  // a term of the page may share an id with a field term

  // Forgets the previous page, and the cached ids when they belong to
  // another dictionary (or are too many).
  void startPage(uint64_t dictionaryGeneration) {
    slots.clear();
    terms.clear();
    occurrences.clear();
    collides = false;
    if (generation != dictionaryGeneration || cache.size() > kMaxCachedTerms ||
        tokenKeys.size() > kMaxCachedTerms) {
      tokenTable.assign(kFirstTokenSlots, {});
      tokenKeys.clear();
      cache.clear();
      generation = dictionaryGeneration;
    }
    ++page;
  }

  // What `token` becomes, cached.
  CachedTerm* termOf(std::string_view token) {
    const size_t hash = TermHash()(token);
    size_t mask = tokenTable.size() - 1;
    size_t at = hash & mask;
    for (; tokenTable[at].token; at = (at + 1) & mask) {
      const TokenEntry& entry = tokenTable[at];
      if (entry.hash == hash && *entry.token == token) return entry.term;
    }
    CachedTerm* term = nullptr;
    if (!TextProcessor::isStopWord(token)) {
      auto it = cache.try_emplace(TextProcessor::stem(std::string(token))).first;
      term = &it->second;
      if (!term->text) {
        term->text = &it->first;
        for (std::string_view field : kIndexedFields)
          term->mayCollide |= it->first.size() > field.size() && it->first.compare(0, field.size(), field) == 0 &&
                              it->first[field.size()] == '_';
      }
    }
    tokenTable[at] = {hash, &tokenKeys.emplace_back(token), term};
    if (2 * tokenKeys.size() > tokenTable.size()) {
      // Half full: twice the slots.
      std::vector<TokenEntry> old(tokenTable.size() * 2);
      old.swap(tokenTable);
      mask = tokenTable.size() - 1;
      for (const TokenEntry& entry : old) {
        if (!entry.token) continue;
        size_t slot = entry.hash & mask;
        while (tokenTable[slot].token) slot = (slot + 1) & mask;
        tokenTable[slot] = entry;
      }
    }
    return term;
  }
};

uint64_t InvertedIndex::newDictionaryGeneration() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1) + 1;
}

// Scratch lists of the adding steps are kept per thread: their capacity
// carries over from page to page instead of being allocated anew.

void InvertedIndex::tokenizeFields(const std::array<std::string_view, 9>& fields, PageTerms& page) {
  // Distinct terms are found through the thread's caches, whose entries
  // (map nodes, which stay put) carry the page's slot of each field.
  for (size_t fieldIndex = 0; fieldIndex < fields.size(); ++fieldIndex) {
    if (fields[fieldIndex].empty()) continue;
    TextProcessor::tokenizeInto(fields[fieldIndex], page.tokens);
    for (std::string_view token : page.tokens.tokens()) {
      PageTerms::CachedTerm* cached = page.termOf(token);
      if (!cached) continue;  // a stop word
      if (cached->page != page.page) {
        cached->page = page.page;
        cached->slots.fill(0);
        page.terms.push_back(cached);
        page.collides |= cached->mayCollide;
      }
      uint32_t& slot = cached->slots[fieldIndex];
      if (slot == 0) {
        page.slots.push_back({fieldIndex, cached});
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
          auto plain = termToId_.find(*slot.cached->text);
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
      return x.fieldIndex != y.fieldIndex ? x.fieldIndex < y.fieldIndex : *x.cached->text < *y.cached->text;
    });
    thread_local std::string fieldTerm;
    std::unique_lock<std::shared_mutex> lock(termMutex_);
    for (uint32_t i : unknown) {
      PageTerms::Slot& slot = page.slots[i];
      PageTerms::CachedTerm& cached = *slot.cached;
      cached.termId = internTerm_locked(*slot.cached->text);
      fieldTerm.assign(kIndexedFields[slot.fieldIndex]).append("_").append(*slot.cached->text);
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
// differences), so that the exclusive lock only covers a copy.
void InvertedIndex::encodeRuns(const PageTerms& terms, PreparedPage& page) {
  const std::vector<uint32_t>& occurrences = terms.occurrences;
  thread_local PageRecordWriter record;
  // Every position goes to two runs (field term, plain term); a page has at
  // most one run per slot and one per distinct term.
  PageRecordWriter::Runs runs = record.begin(terms.slots.size() + terms.terms.size(), 2 * occurrences.size());
  if (terms.collides) {
    // A term that reads like a field term ("title_x") may share its id with
    // the field term of another term of the page: its positions are merged
    // by sorting every (term id, position) pair.
    thread_local std::vector<std::pair<uint32_t, uint32_t>> hits;
    hits.clear();
    for (uint32_t position = 0; position < occurrences.size(); ++position) {
      const PageTerms::Slot& slot = terms.slots[occurrences[position]];
      hits.emplace_back(slot.fieldTermId, position);
      hits.emplace_back(slot.termId, position);
    }
    std::sort(hits.begin(), hits.end());
    for (size_t i = 0; i < hits.size(); ++i) {
      if (i == 0 || hits[i - 1].first != hits[i].first) {
        if (i > 0) runs.end();
        runs.start(hits[i].first);
      }
      runs.add(&hits[i].second, 1);
    }
    if (!hits.empty()) runs.end();
  } else {
    // Positions grouped by slot (a counting sort, ascending within a slot):
    // a field term's positions are its slot's, a plain term's those of its
    // slots in field order.
    thread_local std::vector<uint32_t> ends;
    thread_local std::vector<uint32_t> bySlot;
    const size_t slotCount = terms.slots.size();
    ends.assign(slotCount + 1, 0);
    for (uint32_t slot : occurrences) ++ends[slot + 1];
    for (size_t i = 0; i < slotCount; ++i) ends[i + 1] += ends[i];
    bySlot.resize(occurrences.size());
    for (uint32_t position = 0; position < occurrences.size(); ++position)
      bySlot[ends[occurrences[position]]++] = position;
    // `slotEnds[s]` is now where slot s ends, and `slotEnds[s - 1]` where it
    // starts.
    const uint32_t* const grouped = bySlot.data();
    const uint32_t* const slotEnds = ends.data();
    for (uint32_t slot = 0; slot < slotCount; ++slot) {
      const uint32_t begin = slot == 0 ? 0 : slotEnds[slot - 1];
      runs.start(terms.slots[slot].fieldTermId);
      runs.add(grouped + begin, slotEnds[slot] - begin);
      runs.end();
    }
    for (const PageTerms::CachedTerm* term : terms.terms) {
      runs.start(term->termId);
      for (uint32_t slotPlusOne : term->slots) {
        if (slotPlusOne == 0) continue;
        const uint32_t begin = slotPlusOne == 1 ? 0 : slotEnds[slotPlusOne - 2];
        runs.add(grouped + begin, slotEnds[slotPlusOne - 1] - begin);
      }
      runs.end();
    }
  }
  record.finish(runs);
  page.record.resize(record.size());
  record.copyTo(page.record.data());
  page.runs = record.runCount();
  page.tokens = occurrences.size();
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
  const int id = nextDocId_.load();
  active_->arena.append(id, page.record.data(), page.record.size());
  active_->docLens[id] = page.tokens;
  activeBytes_ += kActivePageBytes + page.runs * kActiveRunBytes + page.record.size() +
                  page.stored.compressedText.size();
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

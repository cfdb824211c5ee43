#include "text_search/searcher.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "text_search/bm25.h"
#include "text_search/proximity.h"
#include "text_search/query_parser.h"
#include "text_search/text_processor.h"
#include "text_search/top_k_collector.h"

namespace {

// The first entry of [at, end) that is >= `target`, galloping from `at`.
const int32_t* gallop(const int32_t* at, const int32_t* end, int target) {
  size_t step = 1;
  const int32_t* lo = at;
  const int32_t* hi = at + 1;
  while (hi < end && *hi < target) {
    lo = hi;
    step <<= 1;
    hi = (static_cast<size_t>(end - lo) > step) ? lo + step : end;
  }
  if (hi > end) hi = end;
  return std::lower_bound(lo, hi, target);
}

// The scored terms present in a page: one forward cursor per term over its
// merged postings (pages are visited in ascending id order).
class PageTerms {
 public:
  explicit PageTerms(const std::vector<std::shared_ptr<PostingsList>>& lists)
      : cursors_(lists.size()), term_(lists.size()), entry_(lists.size()), tf_(lists.size()) {
    for (size_t t = 0; t < lists.size(); ++t) {
      const auto& list = *lists[t];
      cursors_[t] = Cursor{list.docIds.data(), list.docIds.data(), list.docIds.data() + list.docIds.size(),
                           list.tfs.data()};
    }
  }

  // Finds the terms of page d; returns how many are present.
  size_t gather(int d) {
    present_ = 0;
    for (size_t t = 0; t < cursors_.size(); ++t) {
      Cursor& c = cursors_[t];
      if (c.at != c.end && *c.at < d) c.at = gallop(c.at, c.end, d);
      if (c.at != c.end && *c.at == d) {
        const uint32_t index = static_cast<uint32_t>(c.at - c.begin);
        term_[present_] = static_cast<uint32_t>(t);
        entry_[present_] = index;
        tf_[present_] = c.tfs[index];
        ++present_;
      }
    }
    return present_;
  }

  // Of the m-th present term: its index among the scored terms, its entry
  // in that term's list, its frequency in the page.
  uint32_t term(size_t m) const { return term_[m]; }
  uint32_t entry(size_t m) const { return entry_[m]; }
  uint16_t tf(size_t m) const { return tf_[m]; }

 private:
  struct Cursor {
    const int32_t* begin;
    const int32_t* at;
    const int32_t* end;
    const uint16_t* tfs;
  };
  std::vector<Cursor> cursors_;
  std::vector<uint32_t> term_;
  std::vector<uint32_t> entry_;
  std::vector<uint16_t> tf_;
  size_t present_ = 0;
};

}  // namespace

Searcher::Searcher(InvertedIndex& index) : index_(index) {
  fieldWeights = {{"title", 4.0}, {"filename", 2.0}, {"creators", 2.0}, {"tags", 2.0},
                  {"notes", 2.0}, {"annotation", 2.0}, {"text", 1.0}};
}

double Searcher::weightOf(const std::string& field) const {
  auto it = fieldWeights.find(field);
  return it == fieldWeights.end() ? 1.0 : it->second;
}

void Searcher::loadSnapshot() {
  InvertedIndex::IndexView view = index_.getView();
  segments_ = std::move(view.segments);
  ranges_ = std::move(view.ranges);
  totalDocs_ = view.totalDocs;
  nextDocId_ = view.nextDocId;
  avgDocLength_ = view.avgDocLength;
  liveFilter_.deleted = std::move(view.deleted);
  liveFilter_.deletedBits = std::move(view.deletedBits);
  lengths_.assign(segments_.size(), SegmentLengths{});
  for (size_t i = 0; i < segments_.size(); ++i) {
    if (auto* sealed = dynamic_cast<const SealedSegmentReader*>(segments_[i].get())) {
      lengths_[i].sealed = sealed;
      lengths_[i].minLength = std::max<size_t>(1, sealed->minDocLength);
    }
  }
  postingsCache_.clear();
  allDocIds_.clear();
  allDocIdsReady_ = false;
}

const std::vector<int>& Searcher::allDocIds() {
  if (!allDocIdsReady_) {
    allDocIds_.clear();
    std::vector<int> part;
    for (size_t s = 0; s < segments_.size(); ++s) {
      const auto [first, last] = ranges_[s];
      auto* sealed = dynamic_cast<const SealedSegmentReader*>(segments_[s].get());
      if (sealed && last >= first && sealed->docs.size() == static_cast<size_t>(last - first) + 1) {
        // Seals and merges cut runs of consecutive ids: no need to list them.
        for (int id = first; id <= last; ++id) allDocIds_.push_back(id);
        continue;
      }
      part.clear();
      segments_[s]->collectAllDocIds(part);
      std::sort(part.begin(), part.end());
      allDocIds_.insert(allDocIds_.end(), part.begin(), part.end());
    }
    if (!std::is_sorted(allDocIds_.begin(), allDocIds_.end())) {
      std::sort(allDocIds_.begin(), allDocIds_.end());
    }
    allDocIds_.erase(std::unique(allDocIds_.begin(), allDocIds_.end()), allDocIds_.end());
    allDocIds_ = liveFilter_.live(std::move(allDocIds_));
    allDocIdsReady_ = true;
  }
  return allDocIds_;
}

std::unique_ptr<QueryNode> Searcher::parseQuery(const std::string& query, double minShouldMatch) const {
  return parse_query(query, minShouldMatch);
}

std::shared_ptr<PostingsList> Searcher::getMergedPostings(const std::string& term,
                                                          const std::string& field) {
  std::string key = field.empty() ? term : field + "_" + term;
  auto cached = postingsCache_.find(key);
  if (cached != postingsCache_.end()) return cached->second;

  auto merged = std::make_shared<PostingsList>();
  uint32_t termId = 0;
  if (index_.findTerm(key, termId)) {
    // Sealed columns are read in place from their encoded bytes: ids and
    // frequencies are decoded straight into the merged list, positions stay
    // where they are until ranking asks for them. Sizes are known up front.
    views_.resize(segments_.size());
    std::vector<bool>& found = viewFound_;
    found.assign(segments_.size(), false);
    size_t expected = 0;
    for (size_t s = 0; s < segments_.size(); ++s) {
      if (!lengths_[s].sealed || !lengths_[s].sealed->postings.view(termId, views_[s])) continue;
      found[s] = true;
      expected += views_[s].idCountBound();
    }
    merged->docIds.reserve(expected);
    merged->tfs.reserve(expected);
    for (size_t s = 0; s < segments_.size(); ++s) {
      const size_t begin = merged->docIds.size();
      if (lengths_[s].sealed) {
        if (!found[s]) continue;
        EncodedPositions positions = views_[s].read(merged->docIds, merged->tfs);
        views_[s].owner.reset();
        // A damaged column may hold fewer frequencies than ids; keep the
        // lists parallel.
        merged->tfs.resize(merged->docIds.size(), 1);
        const size_t end = merged->docIds.size();
        if (end > begin) merged->columns.push_back(SegmentColumnRef{nullptr, begin, end, std::move(positions)});
        continue;
      }
      auto part = segments_[s]->getPostings(termId);
      if (!part || part->docIds.empty()) continue;
      merged->docIds.insert(merged->docIds.end(), part->docIds.begin(), part->docIds.end());
      merged->tfs.insert(merged->tfs.end(), part->tfs.begin(), part->tfs.end());
      merged->tfs.resize(merged->docIds.size(), 1);
      const PostingColumn* column = part->columns.empty() ? nullptr : part->columns.front().column;
      const size_t end = merged->docIds.size();
      if (end > begin) merged->columns.push_back(SegmentColumnRef{column, begin, end});
    }
  }
  postingsCache_.emplace(std::move(key), merged);
  return merged;
}

double Searcher::proximityBonusEncoded(const PostingsList& a, size_t i, const PostingsList& b,
                                       size_t j) {
  thread_local std::vector<int> scratchA;
  thread_local std::vector<int> scratchB;
  decode_positions(a, i, scratchA);
  if (scratchA.empty()) return 0;
  decode_positions(b, j, scratchB);
  return proximity_sum(scratchA, scratchB);
}

std::vector<int32_t> Searcher::search(const std::string& query, int topK, double minShouldMatch,
                                      const SearchFilters& filters) {
  std::vector<int32_t> ids;
  for (const auto& result : searchScored(query, topK, minShouldMatch, filters)) {
    ids.push_back(result.docId);
  }
  return ids;
}

std::vector<SearchResult> Searcher::searchScored(const std::string& query, int topK,
                                                 double minShouldMatch, const SearchFilters& filters) {
  loadSnapshot();
  if (totalDocs_ <= 0 || topK <= 0) return {};

  std::unique_ptr<QueryNode> root = parseQuery(query, minShouldMatch);
  if (!root) return {};
  // Deleted pages stay among the matches and are passed over by the ranking
  // loop, so they never take a top-k place.
  std::vector<int> matches = root->evaluate(*this);
  auto anyLive = [this](const std::vector<int>& ids) {
    return std::any_of(ids.begin(), ids.end(), [this](int id) { return !liveFilter_.isDeleted(id); });
  };
  if (minShouldMatch != 0 && !anyLive(matches)) {
    root = parseQuery(query, 0);
    if (!root) return {};
    matches = root->evaluate(*this);
  }

  for (const auto& [field, values] : filters) {
    if (matches.empty()) break;
    std::vector<int> allowed;
    for (const auto& value : values) {
      for (const auto& term : TextProcessor::process(value)) {
        const auto postings = getMergedPostings(term, field);
        allowed = MergeUtils::union_sorted(
            allowed, std::vector<int>(postings->docIds.begin(), postings->docIds.end()));
      }
    }
    matches = MergeUtils::intersect_sorted(matches, allowed);
  }
  if (matches.empty()) return {};

  std::map<std::string, std::string> terms;
  root->collectTerms(terms);
  return rank(matches, terms, static_cast<size_t>(topK));
}

const uint32_t* Searcher::denseLength(int d, size_t& segment) const {
  while (segment < ranges_.size() && ranges_[segment].second < d) ++segment;
  if (segment >= ranges_.size() || ranges_[segment].first > d) return nullptr;
  const SealedSegmentReader* sealed = lengths_[segment].sealed;
  const size_t offset = static_cast<size_t>(d - ranges_[segment].first);
  if (sealed && offset < sealed->denseDocLens.size()) return sealed->denseDocLens.data() + offset;
  return nullptr;
}

size_t Searcher::docLength(int d, size_t& segment) const {
  if (const uint32_t* length = denseLength(d, segment)) return *length;
  if (segment >= ranges_.size() || ranges_[segment].first > d) return 0;
  return segments_[segment]->getDocLength(d);
}

// Pages whose bound (BM25 at the shortest page plus the largest proximity
// bonus their frequencies allow) cannot enter the held results are skipped
// without reading their length or positions; positions are decoded only
// when the bonus could still lift the page in. The kept results are exactly
// those of scoring every page (see TopKCollector).
std::vector<SearchResult> Searcher::rank(const std::vector<int>& matches,
                                         const std::map<std::string, std::string>& terms,
                                         size_t topK) {
  size_t minLength = 0;
  for (const auto& l : lengths_) {
    if (minLength == 0 || l.minLength < minLength) minLength = l.minLength;
  }
  const Bm25 bm25(k1, b, avgDocLength_, minLength == 0 ? 1 : minLength);
  std::vector<std::shared_ptr<PostingsList>> lists;
  std::vector<Bm25::Term> weights;
  lists.reserve(terms.size());
  weights.reserve(terms.size());
  for (const auto& [term, field] : terms) {
    lists.push_back(getMergedPostings(term, field));
    weights.push_back(bm25.term(static_cast<double>(lists.back()->docIds.size()), totalDocs_, weightOf(field)));
  }

  PageTerms pageTerms(lists);
  thread_local std::vector<std::vector<int>> positions;
  if (positions.size() < lists.size()) positions.resize(lists.size());
  TopKCollector top(topK);
  size_t segment = 0;  // ids ascend, so the segment holding d only moves forward

  // The deleted bitmap is tested inline: it is read once per match.
  const std::vector<uint64_t>* deletedBits = liveFilter_.deletedBits.get();
  const bool sortedOnly = !deletedBits && liveFilter_.deleted && !liveFilter_.deleted->empty();
  // Token counts are read at scattered places of the segments' arrays, a
  // cache miss each when the arrays are cold; asking for the count of the
  // page a few matches ahead lets those misses overlap. Matches on more than
  // one page in 16 (a cache line of counts) read the arrays nearly in order,
  // which the processor sees coming without help.
  constexpr size_t kLengthLookahead = 8;
  const size_t lookahead =
      matches.size() * 16 < static_cast<size_t>(std::max(totalDocs_, 0)) ? kLengthLookahead : 0;
  size_t aheadSegment = 0;
  auto prefetchLength = [this, &aheadSegment](int d) {
    if (const uint32_t* length = denseLength(d, aheadSegment)) __builtin_prefetch(length);
  };
  for (size_t i = 0; i < std::min(lookahead, matches.size()); ++i) prefetchLength(matches[i]);
  for (size_t i = 0; i < matches.size(); ++i) {
    if (lookahead > 0 && i + lookahead < matches.size()) prefetchLength(matches[i + lookahead]);
    const int d = matches[i];
    if (deletedBits) {
      const size_t word = static_cast<size_t>(d) / 64;
      if (word < deletedBits->size() && ((*deletedBits)[word] >> (d % 64) & 1) != 0) continue;
    } else if (sortedOnly && liveFilter_.isDeleted(d)) {
      continue;
    }
    const size_t present = pageTerms.gather(d);
    double bound = 0;
    bool saturated = false;
    for (size_t m = 0; m < present; ++m) {
      bound += bm25.upperBound(weights[pageTerms.term(m)], pageTerms.tf(m));
      if (pageTerms.tf(m) == std::numeric_limits<uint16_t>::max()) saturated = true;
    }
    double proximityBound = 0;
    if (present >= 2) {
      if (saturated) {
        proximityBound = std::numeric_limits<double>::infinity();
      } else {
        for (size_t x = 0; x < present; ++x) {
          for (size_t y = x + 1; y < present; ++y) proximityBound += proximity_bound(pageTerms.tf(x), pageTerms.tf(y));
        }
        proximityBound *= 0.5;
      }
    }
    if (!top.canEnter(bound + proximityBound)) continue;

    const size_t len = docLength(d, segment);
    double score = 0;
    const size_t matched = len > 0 ? present : 0;
    if (len > 0) {
      const double norm = bm25.lengthNorm(len);
      for (size_t m = 0; m < present; ++m) score += bm25.score(weights[pageTerms.term(m)], pageTerms.tf(m), norm);
    }
    if (matched >= 2 && top.canEnter(score + proximityBound)) {
      for (size_t m = 0; m < matched; ++m) decode_positions(*lists[pageTerms.term(m)], pageTerms.entry(m), positions[m]);
      double bonus = 0;
      for (size_t x = 0; x < matched; ++x) {
        for (size_t y = x + 1; y < matched; ++y) bonus += proximity_sum(positions[x], positions[y]);
      }
      score += 0.5 * bonus;
    }
    top.offer(d, score);
  }
  return top.take();
}

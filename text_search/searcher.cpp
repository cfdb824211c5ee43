#include "text_search/searcher.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <queue>
#include <sstream>

#include "text_search/text_processor.h"

namespace {

// The largest sum of 1 / |q - p| one position p can collect from k
// positions q of another term (two at each distance 1..4, none equal to p).
constexpr double kBestPartners[9] = {0,           1,           2,           2.5,        3,
                                     3 + 1.0 / 3, 3 + 2.0 / 3, 3 + 2.0 / 3 + 0.25, 3 + 2.0 / 3 + 0.5};

// Upper bound of the proximity sum of two terms with ta and tb positions.
double pairBound(uint16_t ta, uint16_t tb) {
  const double viaA = ta * kBestPartners[std::min<uint16_t>(tb, 8)];
  const double viaB = tb * kBestPartners[std::min<uint16_t>(ta, 8)];
  return std::min(viaA, viaB);
}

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

// Positions of entry i of `list` through its column reference; `out` is
// replaced (empty when the reference has no column).
void decodePositions(const PostingsList& list, size_t i, std::vector<int>& out) {
  out.clear();
  const auto& refs = list.columns;
  auto it = std::upper_bound(refs.begin(), refs.end(), i,
                             [](size_t value, const SegmentColumnRef& ref) { return value < ref.begin; });
  if (it == refs.begin()) return;
  const SegmentColumnRef& ref = *(it - 1);
  if (ref.column == nullptr || i >= ref.end) return;
  const size_t k = i - ref.begin;
  const PostingColumn& column = *ref.column;
  if (k + 1 >= column.posOffsets.size()) return;
  PostingColumn::decodePosRange(column.positions, column.posOffsets[k], column.posOffsets[k + 1], out);
}

// Sum over positions p of `a` of 1 / |q - p| for the positions q of `b`
// with 0 < |q - p| <= 4; both ascending. The cursor into `b` only moves
// forward, since the window start p - 4 only grows.
double proximityOf(const std::vector<int>& a, const std::vector<int>& b) {
  if (a.empty()) return 0;
  double sum = 0;
  size_t cursor = 0;
  for (int p : a) {
    while (cursor < b.size() && b[cursor] < p - 4) ++cursor;
    for (size_t k = cursor; k < b.size() && b[k] <= p + 4; ++k) {
      if (b[k] != p) sum += 1.0 / std::abs(b[k] - p);
    }
  }
  return sum;
}

struct HeldResult {
  double score;
  int32_t docId;
};
struct LowerScoreOnTop {
  bool operator()(const HeldResult& x, const HeldResult& y) const {
    if (x.score != y.score) return x.score > y.score;
    return x.docId < y.docId;  // among equals the latest id leaves first
  }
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
  auto makeNode = [minShouldMatch](const std::string& word) -> std::unique_ptr<QueryNode> {
    std::string field;
    std::string text = word;
    const size_t colon = word.find(':');
    if (colon != std::string::npos) {
      field = word.substr(0, colon);
      text = word.substr(colon + 1);
    }
    std::vector<std::string> terms = TextProcessor::process(text);
    if (terms.empty()) return nullptr;
    if (terms.size() == 1) return std::make_unique<TermNode>(std::move(terms[0]), field);
    std::vector<std::unique_ptr<QueryNode>> children;
    children.reserve(terms.size());
    for (auto& term : terms) children.push_back(std::make_unique<TermNode>(std::move(term), field));
    return std::make_unique<BooleanNode>(std::move(children), minShouldMatch);
  };

  std::vector<std::string> words;
  {
    std::istringstream in(query);
    std::string word;
    while (in >> word) words.push_back(word);
  }
  if (words.empty()) return nullptr;

  std::vector<std::unique_ptr<QueryNode>> operands;
  std::vector<std::string> operators;
  for (size_t w = 0; w < words.size(); ++w) {
    const std::string& word = words[w];
    if (word == "OR" || word == "AND") {
      operators.push_back(word);
      continue;
    }
    if (word == "NOT") {
      if (w + 1 < words.size()) {
        if (auto negated = makeNode(words[w + 1])) {
          operands.push_back(std::make_unique<NotNode>(std::move(negated)));
          ++w;
        }
      }
      continue;
    }
    if (auto node = makeNode(word)) operands.push_back(std::move(node));
  }
  if (operands.empty()) return nullptr;

  while (operands.size() > 1) {
    if (operators.empty()) {
      auto all = std::make_unique<BooleanNode>(std::move(operands), minShouldMatch);
      operands.clear();
      operands.push_back(std::move(all));
      break;
    }
    auto right = std::move(operands.back());
    operands.pop_back();
    auto left = std::move(operands.back());
    operands.pop_back();
    const std::string op = operators.back();
    operators.pop_back();
    if (op == "OR") {
      operands.push_back(std::make_unique<OrNode>(std::move(left), std::move(right)));
    } else {
      operands.push_back(std::make_unique<AndNode>(std::move(left), std::move(right)));
    }
  }
  return std::move(operands.front());
}

std::shared_ptr<PostingsList> Searcher::getMergedPostings(const std::string& term,
                                                          const std::string& field) {
  std::string key = field.empty() ? term : field + "_" + term;
  auto cached = postingsCache_.find(key);
  if (cached != postingsCache_.end()) return cached->second;

  auto merged = std::make_shared<PostingsList>();
  uint32_t termId = 0;
  if (index_.findTerm(key, termId)) {
    // Sealed columns are decoded once (the list keeps them for their
    // positions) and read in place instead of through a per-segment
    // `PostingsList`; their sizes are known up front.
    std::vector<const PostingColumn*> sealedColumns(segments_.size(), nullptr);
    size_t expected = 0;
    for (size_t s = 0; s < segments_.size(); ++s) {
      if (!lengths_[s].sealed) continue;
      auto decoded = lengths_[s].sealed->postings.find(termId);
      if (!decoded) continue;
      sealedColumns[s] = decoded.get();
      expected += decoded->docCount();
      merged->decodedColumns.push_back(std::move(decoded));
    }
    merged->docIds.reserve(expected);
    merged->tfs.reserve(expected);
    for (size_t s = 0; s < segments_.size(); ++s) {
      const auto& segment = segments_[s];
      const size_t begin = merged->docIds.size();
      const PostingColumn* column = nullptr;
      if (lengths_[s].sealed) {
        column = sealedColumns[s];
        if (!column) continue;
        if (column->compressed) {
          uint32_t base = 0;
          for (const auto& block : column->blocks) {
            NewPFD::decodeBlockInto(block, base, merged->docIds);
            base = block.lastValue;
          }
        } else {
          merged->docIds.insert(merged->docIds.end(), column->docIds.begin(), column->docIds.end());
        }
        merged->tfs.insert(merged->tfs.end(), column->tfs.begin(), column->tfs.end());
        // A damaged column may hold fewer frequencies than ids; keep the
        // lists parallel.
        merged->tfs.resize(merged->docIds.size(), 1);
      } else {
        auto part = segment->getPostings(termId);
        if (!part || part->docIds.empty()) continue;
        merged->docIds.insert(merged->docIds.end(), part->docIds.begin(), part->docIds.end());
        merged->tfs.insert(merged->tfs.end(), part->tfs.begin(), part->tfs.end());
        merged->tfs.resize(merged->docIds.size(), 1);
        if (!part->columns.empty()) column = part->columns.front().column;
      }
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
  decodePositions(a, i, scratchA);
  if (scratchA.empty()) return 0;
  decodePositions(b, j, scratchB);
  return proximityOf(scratchA, scratchB);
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
  // Deleted pages leave before ranking, so they never take a top-k place.
  std::vector<int> matches = liveFilter_.live(root->evaluate(*this));
  if (matches.empty() && minShouldMatch != 0) {
    root = parseQuery(query, 0);
    if (!root) return {};
    matches = liveFilter_.live(root->evaluate(*this));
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

std::vector<SearchResult> Searcher::rank(const std::vector<int>& matches,
                                         const std::map<std::string, std::string>& terms,
                                         size_t topK) {
  std::vector<ScoredTerm> scored;
  scored.reserve(terms.size());
  for (const auto& [term, field] : terms) {
    ScoredTerm t;
    t.postings = getMergedPostings(term, field);
    const double df = static_cast<double>(t.postings->docIds.size());
    t.idf = std::log(1.0 + (static_cast<double>(totalDocs_) - df + 0.5) / (df + 0.5));
    t.weight = weightOf(field);
    scored.push_back(std::move(t));
  }
  const size_t n = scored.size();

  // Upper bound of one term's BM25 part for a given frequency: the part
  // falls as the page grows, and a scored page has at least the smallest
  // non-zero token count of the searched segments.
  // Pages whose bound cannot beat the weakest held result are skipped
  // without reading their length or positions; a page only enters a full
  // heap with a strictly greater score, so the kept results are exactly
  // those of scoring every page.
  size_t minLength = 0;
  for (const auto& l : lengths_) {
    if (minLength == 0 || l.minLength < minLength) minLength = l.minLength;
  }
  if (minLength == 0) minLength = 1;
  const double minNorm =
      avgDocLength_ > 0 ? k1 * (1 - b + b * static_cast<double>(minLength) / avgDocLength_) : k1 * (1 - b);
  constexpr uint16_t kTabled = 32;
  std::vector<std::array<double, kTabled>> boundTable(n);
  for (size_t t = 0; t < n; ++t) {
    for (uint16_t tf = 0; tf < kTabled; ++tf) {
      const double f = tf;
      boundTable[t][tf] = scored[t].idf * (f * (k1 + 1)) / (f + minNorm) * scored[t].weight;
    }
  }
  auto termBound = [&](size_t t, uint16_t tf) {
    if (tf < kTabled) return boundTable[t][tf];
    const double f = tf;
    return scored[t].idf * (f * (k1 + 1)) / (f + minNorm) * scored[t].weight;
  };

  // One cursor per scored term; matches ascend, so cursors only move
  // forward.
  struct Cursor {
    const int32_t* begin;
    const int32_t* at;
    const int32_t* end;
    const uint16_t* tfs;
  };
  std::vector<Cursor> cursors(n);
  for (size_t t = 0; t < n; ++t) {
    const auto& list = *scored[t].postings;
    cursors[t] = Cursor{list.docIds.data(), list.docIds.data(), list.docIds.data() + list.docIds.size(),
                        list.tfs.data()};
  }
  std::vector<uint32_t> matchedIndex(n);
  std::vector<uint32_t> matchedTerm(n);
  std::vector<uint16_t> tfOf(n);
  thread_local std::vector<std::vector<int>> positions;
  if (positions.size() < n) positions.resize(n);

  std::priority_queue<HeldResult, std::vector<HeldResult>, LowerScoreOnTop> held;
  size_t segment = 0;

  for (int d : matches) {
    // Frequencies of the terms present in d.
    size_t present = 0;
    double bound = 0;
    bool saturated = false;
    for (size_t t = 0; t < n; ++t) {
      Cursor& c = cursors[t];
      const int32_t* at = c.at;
      if (at != c.end && *at < d) {
        at = gallop(at, c.end, d);
        c.at = at;
      }
      if (at != c.end && *at == d) {
        const uint32_t index = static_cast<uint32_t>(at - c.begin);
        const uint16_t tf = c.tfs[index];
        matchedTerm[present] = static_cast<uint32_t>(t);
        matchedIndex[present] = index;
        tfOf[present] = tf;
        ++present;
        bound += termBound(t, tf);
        if (tf == std::numeric_limits<uint16_t>::max()) saturated = true;
      }
    }

    double proximityBound = 0;
    if (present >= 2) {
      if (saturated) {
        proximityBound = std::numeric_limits<double>::infinity();
      } else {
        for (size_t x = 0; x < present; ++x) {
          for (size_t y = x + 1; y < present; ++y) proximityBound += pairBound(tfOf[x], tfOf[y]);
        }
        proximityBound *= 0.5;
      }
    }
    if (held.size() >= topK && (bound + proximityBound) * (1 + 1e-9) < held.top().score) continue;

    // Page length from the segment holding d (ids ascend, so the segment
    // index only moves forward).
    while (segment < ranges_.size() && ranges_[segment].second < d) ++segment;
    size_t len = 0;
    if (segment < ranges_.size() && ranges_[segment].first <= d) {
      const SealedSegmentReader* sealed = lengths_[segment].sealed;
      const size_t offset = static_cast<size_t>(d - ranges_[segment].first);
      if (sealed && offset < sealed->denseDocLens.size()) {
        len = sealed->denseDocLens[offset];
      } else {
        len = segments_[segment]->getDocLength(d);
      }
    }

    double score = 0;
    size_t matched = 0;
    if (len > 0) {
      const double norm = k1 * (1 - b + b * static_cast<double>(len) / avgDocLength_);
      for (size_t m = 0; m < present; ++m) {
        const ScoredTerm& t = scored[matchedTerm[m]];
        const double tf = tfOf[m];
        score += t.idf * (tf * (k1 + 1)) / (tf + norm) * t.weight;
      }
      matched = present;
    }
    // The positions are decoded only when the bonus could lift the page
    // into the held results.
    if (matched >= 2 &&
        !(held.size() >= topK && (score + proximityBound) * (1 + 1e-9) < held.top().score)) {
      for (size_t m = 0; m < matched; ++m) {
        decodePositions(*scored[matchedTerm[m]].postings, matchedIndex[m], positions[m]);
      }
      double bonus = 0;
      for (size_t x = 0; x < matched; ++x) {
        for (size_t y = x + 1; y < matched; ++y) bonus += proximityOf(positions[x], positions[y]);
      }
      score += 0.5 * bonus;
    }

    if (held.size() < topK) {
      held.push(HeldResult{score, d});
    } else if (score > held.top().score) {
      held.pop();
      held.push(HeldResult{score, d});
    }
  }

  std::vector<SearchResult> out;
  out.reserve(held.size());
  while (!held.empty()) {
    out.push_back(SearchResult{held.top().docId, held.top().score});
    held.pop();
  }
  std::sort(out.begin(), out.end(), [](const SearchResult& x, const SearchResult& y) {
    if (x.score != y.score) return x.score > y.score;
    return x.docId < y.docId;
  });
  return out;
}

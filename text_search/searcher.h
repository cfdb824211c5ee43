// Free-text search over one `InvertedIndex`: parses a query into a boolean
// tree (terms, "field:text" prefixes, AND / OR / NOT, and a node that asks
// for enough of several words), evaluates it on the sealed segments of the
// index's current snapshot, applies per-field filters and ranks the matches
// by BM25 with field weights (bm25.h) plus a term-proximity bonus
// (proximity.h), keeping the best pages in a top-k collector.
//
// Thread safety: a `Searcher` belongs to one thread at a time and may be
// reused for several searches there. It takes no index lock (only the
// shared term-dictionary lock inside `InvertedIndex::findTerm`) and reads
// immutable sealed segments kept alive by its own snapshot copy, so searches
// run alongside indexing, sealing and merging. Postings handed out by
// `getMergedPostings` stay valid until the next `search` on this searcher.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "text_search/inverted_index.h"
#include "text_search/postings.h"
#include "text_search/query_nodes.h"
#include "text_search/top_k_collector.h"

using SearchFilters = std::map<std::string, std::vector<std::string>>;

class Searcher {
 public:
  explicit Searcher(InvertedIndex& index);

  // Index document ids of the best `topK` (>= 1) pages, best first; deleted
  // pages never match. When the query matches no live page with
  // `minShouldMatch`, it is retried with 0 (any one word suffices). Each filter field keeps only pages holding at least
  // one term of one of its values in that field; a field without values
  // keeps nothing.
  std::vector<int32_t> search(const std::string& query, int topK, double minShouldMatch,
                              const SearchFilters& filters = {});
  // The same search with the scores, best first.
  std::vector<SearchResult> searchScored(const std::string& query, int topK, double minShouldMatch,
                                         const SearchFilters& filters = {});

  // The query tree of `query` (see query_parser.h), or null when it yields
  // no term.
  std::unique_ptr<QueryNode> parseQuery(const std::string& query, double minShouldMatch) const;

  // Ids and frequencies of `term` (restricted to `field` unless empty),
  // concatenated over the searched segments, with references to the columns
  // holding the positions. Cached per search; never null. `positions` is
  // left empty: positions are read through `columns`.
  std::shared_ptr<PostingsList> getMergedPostings(const std::string& term, const std::string& field);

  // Sum over the positions p of entry i of `a` of 1 / |q - p| for every
  // position q of entry j of `b` with 0 < |q - p| <= 4.
  static double proximityBonusEncoded(const PostingsList& a, size_t i, const PostingsList& b,
                                      size_t j);

  // Every live index document id of the searched segments, ascending
  // (cached per search).
  const std::vector<int>& allDocIds();

  double k1 = 1.5;
  double b = 0.75;
  std::unordered_map<std::string, double> fieldWeights;

 private:
  void loadSnapshot();
  double weightOf(const std::string& field) const;
  std::vector<SearchResult> rank(const std::vector<int>& matches,
                                 const std::map<std::string, std::string>& terms, size_t topK);
  // Token count of page d; `segment` is the index of the searched segment
  // to start looking from, moved forward to the one holding d.
  size_t docLength(int d, size_t& segment) const;
  // Where page d's token count lies in the flat array of its segment, or
  // null when it has none there; `segment` as for docLength.
  const uint32_t* denseLength(int d, size_t& segment) const;

  // Token counts of one searched segment: the flat array of a sealed
  // segment when it has one, else lookups through the segment.
  struct SegmentLengths {
    const SealedSegmentReader* sealed = nullptr;
    size_t minLength = 1;  // smallest non-zero token count (1 when unknown)
  };

  InvertedIndex& index_;
  std::vector<std::shared_ptr<ISegmentReader>> segments_;
  std::vector<SegmentLengths> lengths_;
  std::vector<std::pair<int32_t, int32_t>> ranges_;
  InvertedIndex::Snapshot liveFilter_;  // only `deleted` and `deletedBits` are set
  int32_t totalDocs_ = 0;
  int32_t nextDocId_ = 0;
  double avgDocLength_ = 0;
  std::map<std::string, std::shared_ptr<PostingsList>> postingsCache_;
  // Scratch of getMergedPostings: the column of a term in each segment.
  std::vector<EncodedPostings::ColumnView> views_;
  std::vector<bool> viewFound_;
  std::vector<int> allDocIds_;
  bool allDocIdsReady_ = false;
};

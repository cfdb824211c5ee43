/*
 * Picks the passages of one library item that best match a query. A full-text search held to the
 * item's key ranks its pages; passage_windows cuts each page's text, and passage_density picks the
 * window with the most query-term hits for its length. Pages are walked in rank order under a
 * weight that starts at 1 and is multiplied by 0.7 per page. Each candidate sorts by (best density
 * + 1) times that weight, and the sorted list is cut to k. passage_query_terms feeds the density
 * count and also the test that sends a punctuation-only query to item_pages.
 */
#include "rpc/passages.h"

#include <algorithm>

#include "rpc/library_index.h"
#include "rpc/summaries.h"
#include "base/ascii_text.h"
#include "base/utf8.h"
#include "text_search/searcher.h"
#include "text_search/text_processor.h"

namespace quirewise_rpc {

namespace {

// Text of 1600 bytes or fewer stays one window; longer text gets 1200-byte windows every 900
// bytes, overlapping by 300, so a 2000-byte text gives windows at 0 (1200 bytes), 900 (1100 bytes,
// clamped to the end) and 1800 (200 bytes).
constexpr size_t kSingleChunkBelow = 1601;
constexpr size_t kWindowBytes = 1200;
constexpr size_t kWindowStep = 900;
constexpr double kRankDecay = 0.7;

// Bytes of 0x80 and above, which covers every byte of a multi-byte UTF-8 character, act as
// separators, so non-ASCII words never become terms.
bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}


// The pages of one item in index order, at most `limit`.
std::vector<int32_t> item_pages(const InvertedIndex::IndexView& view, const std::string& key, size_t limit) {
  std::vector<int32_t> pages;
  // Walks every doc id of the view, skipping pages without meta or of other items, and stops once
  // `limit` pages are found.
  for (int32_t id : quirewise_all_docids(view)) {
    if (pages.size() >= limit) break;
    const DocumentMeta* meta = page_with_meta(view, id).meta;
    if (meta != nullptr && meta->key == key) pages.push_back(id);
  }
  return pages;
}

struct Candidate {
  double sort_key;
  json passage;
};

}  // namespace

std::vector<std::string> passage_query_terms(const std::string& query) {
  std::vector<std::string> terms;
  std::string current;
  auto flush = [&] {
    if (!current.empty() && std::find(terms.begin(), terms.end(), current) == terms.end()) terms.push_back(current);
    current.clear();
  };
  for (char c : query) {
    if (ascii_alnum(c)) {
      current += ascii_lower(c);
    } else {
      flush();
    }
  }
  flush();
  return terms;
}

std::vector<std::pair<size_t, size_t>> passage_windows(std::string_view text) {
  if (text.size() < kSingleChunkBelow) return {{0, text.size()}};
  std::vector<std::pair<size_t, size_t>> windows;
  for (size_t offset = 0; offset < text.size(); offset += kWindowStep) {
    const size_t start = utf8_boundary_before(text, offset);
    const size_t end = utf8_boundary_before(text, std::min(text.size(), offset + kWindowBytes));
    windows.emplace_back(start, end > start ? end - start : 0);
  }
  return windows;
}

double passage_density(std::string_view chunk, const std::vector<std::string>& terms) {
  std::string lowered(chunk);
  for (char& c : lowered) c = ascii_lower(c);
  size_t count = 0;
  for (const auto& term : terms) {
    for (size_t pos = lowered.find(term); pos != std::string::npos; pos = lowered.find(term, pos + term.size())) {
      ++count;
    }
  }
  // A 1200-byte chunk with 3 hits scores 3 / (1.2 + 1) ≈ 1.364; the added 1 keeps the divisor at
  // least 1, so an empty chunk scores 0.
  return static_cast<double>(count) / (static_cast<double>(chunk.size()) / 1000.0 + 1.0);
}

json quirewise_search_passages(const std::string& key, const std::string& query, int k, bool private_index) {
  InvertedIndex& index = private_index ? mydocs_private_text_index() : mydocs_text_index();
  // Four pages are asked per wanted passage (k = 10 asks 40); k below 1 asks 40 and later returns
  // up to 10.
  const int top_k = k < 1 ? 40 : 4 * k;
  Searcher searcher(index);
  std::vector<int32_t> hits = searcher.search(query, top_k, 0.5, SearchFilters{{"key", {key}}});
  // Taken after the search: a later snapshot still holds every page the
  // search saw, and the view keeps those segments alive while they are read.
  const InvertedIndex::IndexView view = index.getView();
  const std::vector<std::string> terms = passage_query_terms(query);
  // A query of punctuation alone makes no index term, so the index finds
  // nothing; the item's pages are still offered, in index order, each with
  // density 0, so the plug-in gets the item's opening passages.
  if (hits.empty() && terms.empty() && TextProcessor::process(query).empty()) {
    hits = item_pages(view, key, static_cast<size_t>(top_k));
  }

  double decay = 1.0;
  std::vector<Candidate> candidates;
  for (int32_t id : hits) {
    const auto [doc, meta] = page_with_meta(view, id);
    if (meta == nullptr || meta->key != key) continue;
    const std::string text = getDocText(doc);
    // An empty page still uses up a rank step, so the pages after it keep the weight of their
    // search rank.
    if (text.empty()) {
      decay *= kRankDecay;
      continue;
    }
    // Starting below 0 makes the first window win even at density 0; the strict comparison keeps
    // the earliest of equally dense windows.
    double best_density = -1.0;
    std::pair<size_t, size_t> best{0, 0};
    for (const auto& window : passage_windows(text)) {
      const double density = passage_density(std::string_view(text).substr(window.first, window.second), terms);
      if (density > best_density) {
        best_density = density;
        best = window;
      }
    }
    // The reported score is the rank weight alone while the sort key adds density: a second page
    // (weight 0.7) at density 1 sorts at 1.4, ahead of the top page at density 0.3 (1.3). A page
    // number below 1 is reported as null.
    candidates.push_back(Candidate{(best_density + 1.0) * decay,
                                   json{{"text", text.substr(best.first, best.second)},
                                        {"page", doc->pageNo >= 1 ? json(doc->pageNo) : json(nullptr)},
                                        {"score", round4(decay)}}});
    decay *= kRankDecay;
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.sort_key > b.sort_key; });
  const size_t limit = static_cast<size_t>(k < 1 ? 10 : k);
  json passages = json::array();
  for (size_t i = 0; i < candidates.size() && i < limit; ++i) passages.push_back(std::move(candidates[i].passage));
  return passages;
}

}  // namespace quirewise_rpc

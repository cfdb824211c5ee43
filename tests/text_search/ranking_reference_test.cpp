// Pruned ranking against brute force: on seeded random corpora spread over
// loaded, freshly sealed and not yet sealed segments, with some sources
// deleted, every random query must return exactly the pages and scores that
// scoring every matching page by the ranking formula gives. The matches and
// scores are computed here from the pages' own field texts, walking the
// parsed query tree; only the tokenizer is shared with the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "text_search/inverted_index.h"
#include "text_search/searcher.h"
#include "text_search/text_processor.h"

namespace {

using namespace std::chrono_literals;

// Eighteen words; word() takes the smaller of two uniform indexes, so early words such as "neural"
// come up far more often than late ones.
const std::vector<std::string> kWords = {"neural", "network", "graph",   "kernel", "signal", "vector",
                                         "model",  "delta",   "omega",   "alpha",  "beta",   "gamma",
                                         "lattice", "quantum", "spectra", "tensor", "fourier", "manifold"};

// A source groups pages that share one source id and one metadata record; addSources copies the
// record onto every page.
struct Source {
  int32_t docId = 0;
  DocumentMeta meta;
  std::vector<Document> pages;
};

// One page as the formula sees it: positions per term and per field term.
struct PageModel {
  int32_t sourceId = 0;
  std::map<std::string, std::vector<int>> positions;
  size_t length = 0;
  // Set once the page's segment is sealed; only such pages count towards matches, document counts
  // and average length.
  bool searchable = false;  // sealed at query time
  bool deleted = false;
};

class Corpus {
 public:
  explicit Corpus(uint32_t seed) : rng_(seed) {}

  // Uniform draw in [0, bound); every corpus and query choice goes through rng_, so a seed fixes
  // the whole run.
  uint32_t pick(uint32_t bound) { return std::uniform_int_distribution<uint32_t>(0, bound - 1)(rng_); }
  // Skewed towards the first words, so some terms are common and some rare.
  const std::string& word() { return kWords[std::min(pick(kWords.size()), pick(kWords.size()))]; }

  std::string words(size_t count) {
    std::string out;
    // About one word in nine is followed by a comma, so the tokenizer also meets punctuation.
    for (size_t i = 0; i < count; ++i) out += word() + (pick(9) == 0 ? ", " : " ");
    return out;
  }

  Source source(int32_t docId) {
    Source s;
    s.docId = docId;
    s.meta.docId = docId;
    // The key is never empty, so every page model gets a key field.
    s.meta.key = std::string("K").append(std::to_string(docId));
    if (pick(3) == 0) s.meta.title = words(1 + pick(4));
    if (pick(4) == 0) s.meta.tags = {word(), word()};
    if (pick(6) == 0) s.meta.creators = {std::string("Ada ").append(word())};
    // One to four pages numbered from 1; about one page in fifteen has empty text, and the others
    // get 0 to 59 words.
    const size_t pages = 1 + pick(4);
    for (size_t p = 0; p < pages; ++p) {
      Document doc;
      doc.docId = docId;
      doc.pageNo = static_cast<int>(p + 1);
      doc.text = pick(15) == 0 ? "" : words(pick(60));
      s.pages.push_back(std::move(doc));
    }
    return s;
  }

  // A random query of the forms the parser accepts.
  std::string query() {
    static const std::vector<std::string> kFields = {"title:", "tags:", "text:", "creators:", "key:"};
    std::string q;
    const size_t operands = 1 + pick(4);
    for (size_t i = 0; i < operands; ++i) {
      if (i > 0) {
        // 0 adds AND, 1 adds OR, and the other four values leave the operands side by side with no
        // operator.
        const uint32_t op = pick(6);
        if (op == 0) q += "AND ";
        if (op == 1) q += "OR ";
      }
      if (pick(6) == 0) q += "NOT ";
      // 0 gives a field-qualified word, 1 a quoted pair, 2 a hyphenated pair in the title, tags or
      // text field, 3 a stop word, and 4 to 9 a bare word.
      const uint32_t form = pick(10);
      if (form == 0) {
        q += kFields[pick(kFields.size())] + word() + " ";
      } else if (form == 1) {
        q += "\"" + word() + " " + word() + "\" ";  // quotes are punctuation
      } else if (form == 2) {
        q += kFields[pick(3)] + word() + "-" + word() + " ";  // several terms in one field
      } else if (form == 3) {
        q += "the ";  // a stop word yields no term
      } else {
        q += word() + " ";
      }
    }
    return q;
  }

 private:
  std::mt19937 rng_;
};

PageModel modelOf(const Document& doc, const DocumentMeta& meta) {
  // Iterating the map visits creators, key, tags, text, title in that order, and positions are
  // assigned in that order.
  std::map<std::string, std::string> fields;  // field name order
  auto list = [](const std::vector<std::string>& values) {
    std::string joined;
    for (const auto& v : values) joined += v + " ";
    return joined;
  };
  fields["text"] = doc.text;
  if (!meta.key.empty()) fields["key"] = meta.key;
  if (!meta.title.empty()) fields["title"] = meta.title;
  if (!meta.tags.empty()) fields["tags"] = list(meta.tags);
  if (!meta.creators.empty()) fields["creators"] = list(meta.creators);
  PageModel page;
  page.sourceId = doc.docId;
  int position = 0;
  // One position counter runs across all fields, so the last term of one field sits next to the
  // first term of the next, and proximity can pair terms across field boundaries. Each term is
  // recorded under its bare key and under field_term, both at the same position.
  for (const auto& [field, text] : fields) {
    for (const auto& term : TextProcessor::process(text)) {
      page.positions[term].push_back(position);
      page.positions[field + "_" + term].push_back(position);
      ++position;
    }
  }
  page.length = static_cast<size_t>(position);
  return page;
}

// Builds the same keys modelOf records: the bare term when no field is named, otherwise
// field_term.
std::string keyOf(const std::string& term, const std::string& field) {
  return field.empty() ? term : field + "_" + term;
}

// Brute force over the index document ids 0..n-1 of `pages`.
class BruteForce {
 public:
  // The average length covers searchable pages only, deleted ones included, as the document counts
  // in idf do.
  BruteForce(const std::vector<PageModel>& pages, const Searcher& searcher) : pages_(pages), searcher_(searcher) {
    uint64_t tokens = 0;
    for (const auto& page : pages_) {
      if (!page.searchable) continue;
      ++searchable_;
      tokens += page.length;
    }
    avg_ = searchable_ > 0 ? static_cast<double>(tokens) / static_cast<double>(searchable_) : 0;
  }

  size_t searchable() const { return searchable_; }

  bool matches(const QueryNode* node, const PageModel& page) const {
    if (const auto* term = dynamic_cast<const TermNode*>(node)) {
      return page.positions.count(keyOf(term->term, term->field)) > 0;
    }
    if (const auto* both = dynamic_cast<const AndNode*>(node)) {
      return matches(both->left.get(), page) && matches(both->right.get(), page);
    }
    if (const auto* either = dynamic_cast<const OrNode*>(node)) {
      return matches(either->left.get(), page) || matches(either->right.get(), page);
    }
    if (const auto* negated = dynamic_cast<const NotNode*>(node)) return !matches(negated->child.get(), page);
    // Any node that is not a term, AND, OR or NOT is taken to be a BooleanNode.
    const auto* some = dynamic_cast<const BooleanNode*>(node);
    size_t count = 0;
    for (const auto& child : some->children) count += matches(child.get(), page) ? 1 : 0;
    const double need = std::ceil(static_cast<double>(some->children.size()) * some->minShouldMatch);
    // A BooleanNode needs ceil(children × minShouldMatch) matching children, at least one; with 3
    // children and 0.5 that is ceil(1.5) = 2, and with minShouldMatch 0 a single match suffices.
    return count >= std::max<size_t>(1, some->minShouldMatch > 0 ? static_cast<size_t>(need) : 1);
  }

  // Scored terms (term -> field; negated parts score nothing, a later word
  // names the field of a repeated term).
  void scoredTerms(const QueryNode* node, std::map<std::string, std::string>& out) const {
    if (const auto* term = dynamic_cast<const TermNode*>(node)) {
      // Keyed by term, so a repeated term keeps the field of its last occurrence, and NOT subtrees
      // are never visited, so they add no scored terms.
      out[term->term] = term->field;
    } else if (const auto* both = dynamic_cast<const AndNode*>(node)) {
      scoredTerms(both->left.get(), out);
      scoredTerms(both->right.get(), out);
    } else if (const auto* either = dynamic_cast<const OrNode*>(node)) {
      scoredTerms(either->left.get(), out);
      scoredTerms(either->right.get(), out);
    } else if (const auto* some = dynamic_cast<const BooleanNode*>(node)) {
      for (const auto& child : some->children) scoredTerms(child.get(), out);
    }
  }

  double idf(const std::string& key) const {
    auto known = idfs_.find(key);
    if (known != idfs_.end()) return known->second;
    double df = 0;
    for (const auto& page : pages_) df += page.searchable && page.positions.count(key) ? 1 : 0;
    const double n = static_cast<double>(searchable_);
    // Cached in idfs_ per key. Example: 100 searchable pages with 9 containing the key gives ln(1
    // + 91.5 / 9.5), about 2.36; a key in every page still gives a small positive value.
    return idfs_[key] = std::log(1.0 + (n - df + 0.5) / (df + 0.5));
  }

  // BM25 per scored term in term order, then half the proximity sum over
  // every pair of present terms.
  double score(const PageModel& page, const std::map<std::string, std::string>& terms) const {
    // Empty pages can still match through NOT, and they score 0.
    if (page.length == 0) return 0;
    const double k1 = searcher_.k1, b = searcher_.b;
    const double norm = k1 * (1 - b + b * static_cast<double>(page.length) / avg_);
    double score = 0;
    std::vector<const std::vector<int>*> present;
    for (const auto& [term, field] : terms) {
      const std::string key = keyOf(term, field);
      auto it = page.positions.find(key);
      if (it == page.positions.end()) continue;
      auto weight = searcher_.fieldWeights.find(field);
      const double tf = static_cast<double>(it->second.size());
      // A field missing from fieldWeights, including the empty field of a bare word, weighs 1.
      score += idf(key) * (tf * (k1 + 1)) / (tf + norm) *
               (weight == searcher_.fieldWeights.end() ? 1.0 : weight->second);
      present.push_back(&it->second);
    }
    double bonus = 0;
    for (size_t x = 0; x < present.size(); ++x) {
      for (size_t y = x + 1; y < present.size(); ++y) {
        double pair = 0;
        for (int p : *present[x]) {
          for (int q : *present[y]) {
            // Each pair of positions within 4 of each other adds 1 / distance, so adjacent terms
            // add 1 and terms two apart add 0.5 before the halving below.
            if (q != p && std::abs(q - p) <= 4) pair += 1.0 / std::abs(q - p);
          }
        }
        bonus += pair;
      }
    }
    // With fewer than two present terms there are no pairs, so only the BM25 sum is returned.
    return present.size() >= 2 ? score + 0.5 * bonus : score;
  }

  // Live searchable pages that `root` matches and `filters` keep.
  std::vector<int32_t> matching(const QueryNode* root, const SearchFilters& filters) const {
    std::vector<int32_t> out;
    for (size_t id = 0; id < pages_.size(); ++id) {
      const PageModel& page = pages_[id];
      if (!page.searchable || page.deleted || !matches(root, page)) continue;
      bool kept = true;
      for (const auto& [field, values] : filters) {
        bool any = false;
        for (const auto& value : values) {
          for (const auto& term : TextProcessor::process(value)) any = any || page.positions.count(field + "_" + term);
        }
        kept = kept && any;
      }
      if (kept) out.push_back(static_cast<int32_t>(id));
    }
    return out;
  }

  std::vector<SearchResult> search(const std::string& query, size_t topK, double minShouldMatch,
                                   const SearchFilters& filters) const {
    auto root = searcher_.parseQuery(query, minShouldMatch);
    if (!root || searchable_ == 0) return {};
    std::vector<int32_t> found = matching(root.get(), {});
    // The retry with minShouldMatch 0 is decided by matches found before filters apply; the
    // filters are applied only afterwards.
    if (found.empty() && minShouldMatch != 0) {
      root = searcher_.parseQuery(query, 0);
      if (!root) return {};
    }
    found = matching(root.get(), filters);
    std::map<std::string, std::string> terms;
    scoredTerms(root.get(), terms);
    std::vector<SearchResult> all;
    for (int32_t id : found) all.push_back({id, score(pages_[static_cast<size_t>(id)], terms)});
    // Ties on score are broken by the lower document id, which the engine's order must reproduce
    // exactly.
    std::sort(all.begin(), all.end(), [](const SearchResult& x, const SearchResult& y) {
      return x.score != y.score ? x.score > y.score : x.docId < y.docId;
    });
    if (all.size() > topK) all.resize(topK);
    return all;
  }

 private:
  const std::vector<PageModel>& pages_;
  const Searcher& searcher_;
  size_t searchable_ = 0;
  double avg_ = 0;
  // Mutable so that the const scoring methods can cache each key's idf.
  mutable std::map<std::string, double> idfs_;
};

// Adds `sources` to `index`, recording each page's model under its id.
void addSources(InvertedIndex& index, const std::vector<Source>& sources, std::vector<PageModel>& pages) {
  for (const Source& s : sources) {
    const std::vector<DocumentMeta> metas(s.pages.size(), s.meta);
    const auto ids = index.addDocuments(s.pages, metas);
    // Ids must come back consecutive from the current model count, so the model at index i
    // describes index document i.
    ASSERT_EQ(ids.size(), s.pages.size());
    for (size_t p = 0; p < ids.size(); ++p) {
      ASSERT_EQ(static_cast<size_t>(ids[p]), pages.size());
      pages.push_back(modelOf(s.pages[p], s.meta));
    }
  }
}

TEST(RankingReferenceTest, PrunedRankingEqualsScoringEveryMatch) {
  for (uint32_t seed : {7u, 1234u, 99991u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Corpus corpus(seed);
    TempDir dir;
    const std::string path = dir.file("index");
    std::vector<PageModel> pages;
    int32_t nextSource = 0;
    std::vector<Source> sources;
    auto makeSources = [&](size_t count) {
      std::vector<Source> made;
      for (size_t i = 0; i < count; ++i) made.push_back(corpus.source(nextSource++));
      sources.insert(sources.end(), made.begin(), made.end());
      return made;
    };

    // Written and loaded back (segments read from files), then two more
    // sealed segments held in memory and a tail that is not sealed yet.
    {
      InvertedIndex writer(100000, 100000, 0ms, 1000);
      // The writer commits its 120 sources to the file and is destroyed at the closing brace,
      // before the file is loaded again below.
      writer.load_index(path);
      addSources(writer, makeSources(120), pages);
      writer.commit();
    }
    for (auto& page : pages) page.searchable = true;
    InvertedIndex index(100000, 150, 0ms, 1000);
    ASSERT_TRUE(index.load_index(path));
    size_t active = 0;
    for (const Source& s : makeSources(130)) {
      addSources(index, {s}, pages);
      active += s.pages.size();
      // The model assumes that once 150 or more pages are active, the whole active segment seals,
      // making the last `active` pages searchable.
      if (active >= 150) {  // the seal threshold seals the whole active segment
        for (size_t i = pages.size() - active; i < pages.size(); ++i) pages[i].searchable = true;
        active = 0;
      }
    }
    // At least one page must stay unsealed so that the unsearchable case is exercised.
    ASSERT_GT(active, 0u);

    // A tenth of the sources deleted, wherever their pages are.
    std::vector<int32_t> deleted;
    for (const Source& s : sources) {
      // Source ids were handed out in increasing order, so `deleted` is sorted and binary_search
      // on it is valid.
      if (corpus.pick(10) == 0) deleted.push_back(s.docId);
    }
    index.deleteSources(deleted);
    for (auto& page : pages) {
      page.deleted = std::binary_search(deleted.begin(), deleted.end(), page.sourceId);
    }

    Searcher searcher(index);
    const BruteForce brute(pages, searcher);
    // totalDocs must equal the searchable count, deleted pages included, since the reference's idf
    // and average length count them.
    ASSERT_EQ(static_cast<size_t>(index.getView().totalDocs), brute.searchable());
    for (int q = 0; q < 150; ++q) {
      const std::string query = corpus.query();
      const double minShouldMatch = std::vector<double>{0.0, 0.5, 1.0}[corpus.pick(3)];
      SearchFilters filters;
      if (corpus.pick(8) == 0) filters["tags"] = {corpus.word(), corpus.word()};
      // Each query runs with several list lengths, from 1 up to one larger than any corpus, so the
      // pruned top-k paths are compared against the complete ranking.
      for (size_t topK : {1u, 5u, 20u, 100000u}) {
        SCOPED_TRACE(query + " msm " + std::to_string(minShouldMatch) + " top " + std::to_string(topK));
        const auto expected = brute.search(query, topK, minShouldMatch, filters);
        const auto got = searcher.searchScored(query, static_cast<int>(topK), minShouldMatch, filters);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i].docId, expected[i].docId) << "rank " << i;
          // EXPECT_DOUBLE_EQ allows only a few units in the last place, so the reference sums
          // terms in the order the engine is expected to use.
          EXPECT_DOUBLE_EQ(got[i].score, expected[i].score) << "rank " << i;
        }
      }
    }
  }
}

}  // namespace

// Query parsing, boolean evaluation and BM25 ranking. Expected scores are
// computed here from the ranking formula over the pages' own field texts,
// not by the code under test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "text_search/inverted_index.h"
#include "text_search/searcher.h"
#include "text_search/text_processor.h"

namespace {

using namespace std::chrono_literals;

struct Page {
  std::string text;
  std::string title;
  std::vector<std::string> tags;
};

// The ranking formula, written out independently of the index: every page
// is tokenized field by field (fields in name order, one position counter
// per page), giving per (field, term) and per term the positions in it.
class Reference {
 public:
  explicit Reference(const std::vector<Page>& pages) {
    for (const Page& p : pages) {
      std::map<std::string, std::string> fields;  // in name order
      if (!p.tags.empty()) {
        std::string joined;
        for (const auto& t : p.tags) joined += t + " ";
        fields["tags"] = joined;
      }
      fields["text"] = p.text;
      if (!p.title.empty()) fields["title"] = p.title;
      Doc doc;
      int pos = 0;
      for (const auto& [field, value] : fields) {
        for (const auto& term : TextProcessor::process(value)) {
          doc.positions[term].push_back(pos);
          doc.positions[field + "_" + term].push_back(pos);
          ++pos;
        }
      }
      doc.length = pos;
      totalTokens_ += pos;
      docs_.push_back(std::move(doc));
    }
  }

  size_t size() const { return docs_.size(); }
  bool has(size_t d, const std::string& key) const { return docs_[d].positions.count(key) > 0; }

  double idf(const std::string& key) const {
    double df = 0;
    for (const auto& doc : docs_) df += doc.positions.count(key) ? 1 : 0;
    const double n = static_cast<double>(docs_.size());
    return std::log(1.0 + (n - df + 0.5) / (df + 0.5));
  }

  // Score of page d for scored terms {(term, field)} with their weights.
  double score(size_t d, const std::vector<std::tuple<std::string, std::string, double>>& terms) const {
    const Doc& doc = docs_[d];
    const double avg = static_cast<double>(totalTokens_) / static_cast<double>(docs_.size());
    double s = 0;
    std::vector<const std::vector<int>*> matched;
    for (const auto& [term, field, weight] : terms) {
      const std::string key = field.empty() ? term : field + "_" + term;
      auto it = doc.positions.find(key);
      if (it == doc.positions.end() || doc.length == 0) continue;
      const double tf = static_cast<double>(it->second.size());
      s += idf(key) * tf * 2.5 / (tf + 1.5 * (0.25 + 0.75 * doc.length / avg)) * weight;
      matched.push_back(&it->second);
    }
    for (size_t x = 0; x < matched.size(); ++x) {
      for (size_t y = x + 1; y < matched.size(); ++y) {
        for (int a : *matched[x]) {
          for (int b : *matched[y]) {
            if (a != b && std::abs(a - b) <= 4) s += 0.5 / std::abs(a - b);
          }
        }
      }
    }
    return s;
  }

 private:
  struct Doc {
    std::map<std::string, std::vector<int>> positions;
    int length = 0;
  };
  std::vector<Doc> docs_;
  long totalTokens_ = 0;
};

// An index holding `pages` in one sealed segment (the last page reaches the
// seal threshold), page i under index document id i.
std::unique_ptr<InvertedIndex> indexOf(const std::vector<Page>& pages) {
  auto index = std::make_unique<InvertedIndex>(pages.size(), pages.size(), 0ms, 1000);
  for (size_t i = 0; i < pages.size(); ++i) {
    Document doc;
    doc.docId = static_cast<int>(i);
    doc.pageNo = 1;
    doc.text = pages[i].text;
    DocumentMeta meta;
    meta.docId = static_cast<int>(i);
    meta.title = pages[i].title;
    meta.tags = pages[i].tags;
    index->addDocument(doc, meta);
  }
  return index;
}

std::vector<Page> generatedPages(size_t count) {
  const std::vector<std::string> vocabulary = {"neural", "network", "graph",  "kernel", "signal", "vector",
                                               "model",  "delta",   "omega",  "alpha",  "beta",   "gamma"};
  std::vector<Page> pages;
  uint32_t state = 12345;
  auto next = [&state](uint32_t bound) {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % bound;
  };
  for (size_t i = 0; i < count; ++i) {
    Page p;
    const size_t words = 3 + next(25);
    for (size_t w = 0; w < words; ++w) p.text += vocabulary[next(12) % (w % 3 == 0 ? 12 : 6)] + " ";
    if (next(3) == 0) {
      for (size_t w = 0; w < 1 + next(3); ++w) p.title += vocabulary[next(6)] + " ";
    }
    if (next(4) == 0) p.tags = {vocabulary[6 + next(6)]};
    pages.push_back(p);
  }
  return pages;
}

TEST(SearcherTest, RanksLikeTheFormulaOnAGeneratedCorpus) {
  const auto pages = generatedPages(240);
  auto index = indexOf(pages);
  const Reference ref(pages);
  Searcher searcher(*index);

  using Terms = std::vector<std::tuple<std::string, std::string, double>>;
  struct Case {
    std::string query;
    double minShouldMatch;
    SearchFilters filters;
    std::function<bool(size_t)> matches;
    Terms scored;
  };
  auto has = [&ref](const std::string& key) { return [&ref, key](size_t d) { return ref.has(d, key); }; };
  const std::vector<Case> cases = {
      {"neural", 0.5, {}, has("neural"), {{"neural", "", 1.0}}},
      {"neural network", 1.0, {}, [&](size_t d) { return ref.has(d, "neural") && ref.has(d, "network"); },
       {{"network", "", 1.0}, {"neural", "", 1.0}}},
      {"neural network", 0.5, {}, [&](size_t d) { return ref.has(d, "neural") || ref.has(d, "network"); },
       {{"network", "", 1.0}, {"neural", "", 1.0}}},
      {"title:neural", 0.5, {}, has("title_neural"), {{"neural", "title", 4.0}}},
      {"tags:omega", 0.5, {}, has("tags_omega"), {{"omega", "tags", 2.0}}},
      {"neural AND graph OR kernel", 0.5, {},
       [&](size_t d) { return ref.has(d, "neural") && (ref.has(d, "graph") || ref.has(d, "kernel")); },
       {{"graph", "", 1.0}, {"kernel", "", 1.0}, {"neural", "", 1.0}}},
      // Two of three words: ceil(3 * 0.5).
      {"graph kernel signal", 0.5, {},
       [&](size_t d) { return ref.has(d, "graph") + ref.has(d, "kernel") + ref.has(d, "signal") >= 2; },
       {{"graph", "", 1.0}, {"kernel", "", 1.0}, {"signal", "", 1.0}}},
      {"model NOT neural", 1.0, {}, [&](size_t d) { return ref.has(d, "model") && !ref.has(d, "neural"); },
       {{"model", "", 1.0}}},
      {"model AND NOT neural", 0.5, {}, [&](size_t d) { return ref.has(d, "model") && !ref.has(d, "neural"); },
       {{"model", "", 1.0}}},
      {"NOT neural AND model", 0.5, {}, [&](size_t d) { return ref.has(d, "model") && !ref.has(d, "neural"); },
       {{"model", "", 1.0}}},
      // Any one of the two: pages with the word, and every page lacking the
      // negated one.
      {"model NOT neural", 0.5, {}, [&](size_t d) { return ref.has(d, "model") || !ref.has(d, "neural"); },
       {{"model", "", 1.0}}},
      {"vector", 0.5, {{"tags", {"alpha", "gamma"}}},
       [&](size_t d) { return ref.has(d, "vector") && (ref.has(d, "tags_alpha") || ref.has(d, "tags_gamma")); },
       {{"vector", "", 1.0}}},
      // The later word names the field the shared term is scored in.
      {"neural title:neural", 0.5, {}, [&](size_t d) { return ref.has(d, "neural"); },
       {{"neural", "title", 4.0}}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<double> expected;
    std::map<int, double> expectedById;
    for (size_t d = 0; d < ref.size(); ++d) {
      if (!c.matches(d)) continue;
      expectedById[static_cast<int>(d)] = ref.score(d, c.scored);
      expected.push_back(expectedById[static_cast<int>(d)]);
    }
    ASSERT_FALSE(expected.empty());
    std::sort(expected.rbegin(), expected.rend());

    // Every match, each with its score.
    auto all = searcher.searchScored(c.query, 1000, c.minShouldMatch, c.filters);
    ASSERT_EQ(all.size(), expectedById.size());
    for (size_t i = 0; i < all.size(); ++i) {
      ASSERT_TRUE(expectedById.count(all[i].docId)) << all[i].docId;
      EXPECT_NEAR(all[i].score, expectedById[all[i].docId], 1e-9);
      if (i > 0) { EXPECT_GE(all[i - 1].score, all[i].score); }
    }
    // A short list holds the best scores.
    auto top = searcher.searchScored(c.query, 5, c.minShouldMatch, c.filters);
    ASSERT_EQ(top.size(), std::min<size_t>(5, expected.size()));
    for (size_t i = 0; i < top.size(); ++i) EXPECT_NEAR(top[i].score, expected[i], 1e-9);
  }
}

TEST(SearcherTest, SmallCasesOfTheRankingRules) {
  const std::vector<Page> pages = {
      {"neural network filler filler", "", {}},  // adjacent
      {"neural filler network filler", "", {}},  // two apart
      {"draft neural filler", "", {}},
      {"common words", "Neural Title", {}},
  };
  auto index = indexOf(pages);
  const Reference ref(pages);
  Searcher searcher(*index);
  auto scoreOf = [&](const std::vector<SearchResult>& results, int id) {
    for (const auto& r : results) {
      if (r.docId == id) return r.score;
    }
    return -1.0;
  };

  // Proximity: adjacent words add 0.5 x 1, words two apart 0.5 x 0.5.
  auto both = searcher.searchScored("neural network", 10, 1.0);
  ASSERT_EQ(both.size(), 2u);
  const double bm25Adjacent = ref.score(0, {{"neural", "", 1.0}}) + ref.score(0, {{"network", "", 1.0}});
  const double bm25Apart = ref.score(1, {{"neural", "", 1.0}}) + ref.score(1, {{"network", "", 1.0}});
  EXPECT_NEAR(scoreOf(both, 0), bm25Adjacent + 0.5, 1e-12);
  EXPECT_NEAR(scoreOf(both, 1), bm25Apart + 0.25, 1e-12);

  // A term in every page: idf ln(1 + 0.5 / (N + 0.5)), small but positive.
  auto every = searcher.searchScored("neural", 10, 0.5);
  ASSERT_EQ(every.size(), 4u);
  const double idf = std::log(1.0 + 0.5 / (4 + 0.5));
  EXPECT_GT(idf, 0);
  EXPECT_NEAR(ref.idf("neural"), idf, 1e-15);
  for (const auto& r : every) EXPECT_NEAR(r.score, ref.score(r.docId, {{"neural", "", 1.0}}), 1e-12);

  // NOT: every page lacking the word, each scoring 0.
  auto without = searcher.searchScored("NOT draft", 10, 0.5);
  std::set<int> ids;
  for (const auto& r : without) {
    ids.insert(r.docId);
    EXPECT_EQ(r.score, 0.0);
  }
  EXPECT_EQ(ids, (std::set<int>{0, 1, 3}));

  // No page has both words: the strict search is retried with any word.
  auto retried = searcher.search("draft title", 10, 1.0);
  EXPECT_EQ(std::set<int>(retried.begin(), retried.end()), (std::set<int>{2, 3}));
  EXPECT_EQ(searcher.search("draft title", 10, 0.5).size(), 2u);

  // Title field: only title occurrences count.
  auto title = searcher.searchScored("title:neural", 10, 0.5);
  ASSERT_EQ(title.size(), 1u);
  EXPECT_EQ(title[0].docId, 3);
  EXPECT_NEAR(title[0].score, ref.score(3, {{"neural", "title", 4.0}}), 1e-12);

  // Nothing is found for unindexed fields, stop words, or an empty filter.
  const SearchFilters someFilter = {{"tags", {"neural"}}};
  EXPECT_TRUE(searcher.search("filename:neural", 10, 0.5).empty());
  EXPECT_TRUE(searcher.search("the and of", 10, 0.5).empty());
  EXPECT_TRUE(searcher.search("the and of", 10, 0.5, someFilter).empty());
  EXPECT_TRUE(searcher.search("neural", 10, 0.5, {{"text", {}}}).empty());
  EXPECT_EQ(searcher.search("neural", 10, 0.5, {{"text", {"draft"}}}), (std::vector<int32_t>{2}));
}

TEST(SearcherTest, EmptyIndexFindsNothing) {
  InvertedIndex index(10, 10, 0ms, 1000);
  index.addDocument(Document{}, DocumentMeta{});  // stays in the active segment
  Searcher searcher(index);
  EXPECT_TRUE(searcher.search("neural", 10, 0.5).empty());
  EXPECT_TRUE(searcher.search("NOT neural", 10, 0.5).empty());
}

// The k-of-n combination, on dense and on sparse id ranges (two ways of
// counting), against a plain count.
TEST(SearcherTest, CountsMatchesOfSeveralListsLikeAPlainCount) {
  uint32_t state = 99;
  auto next = [&state](uint32_t bound) {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % bound;
  };
  for (int spread : {1, 1000}) {
    std::vector<std::vector<int>> lists(4);
    std::map<int, size_t> count;
    for (auto& list : lists) {
      std::set<int> ids;
      for (int i = 0; i < 300; ++i) ids.insert(static_cast<int>(next(600)) * spread);
      list.assign(ids.begin(), ids.end());
      for (int id : list) ++count[id];
    }
    std::vector<const std::vector<int>*> pointers;
    for (const auto& list : lists) pointers.push_back(&list);
    for (size_t required = 1; required <= 5; ++required) {
      std::vector<int> expected;
      for (const auto& [id, c] : count) {
        if (c >= required) expected.push_back(id);
      }
      EXPECT_EQ(count_sorted(pointers, required), expected) << "spread " << spread << " required " << required;
    }
  }
}

// Describes a tree as text: (a & b), (a | b), !a, [n: ...] for a node that
// needs n matching children (here with 4 children and minShouldMatch 0.5).
std::string shape(const QueryNode* node) {
  if (auto* t = dynamic_cast<const TermNode*>(node)) return t->field.empty() ? t->term : t->field + ":" + t->term;
  if (auto* a = dynamic_cast<const AndNode*>(node)) return "(" + shape(a->left.get()) + " & " + shape(a->right.get()) + ")";
  if (auto* o = dynamic_cast<const OrNode*>(node)) return "(" + shape(o->left.get()) + " | " + shape(o->right.get()) + ")";
  if (auto* n = dynamic_cast<const NotNode*>(node)) return "!" + shape(n->child.get());
  if (auto* b = dynamic_cast<const BooleanNode*>(node)) {
    std::string s = "[";
    for (size_t i = 0; i < b->children.size(); ++i) s += (i ? " " : "") + shape(b->children[i].get());
    return s + "]";
  }
  return "?";
}

TEST(SearcherTest, ParsesOperatorsFromTheRight) {
  InvertedIndex index(10, 10, 0ms, 1000);
  Searcher searcher(index);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"alpha AND beta OR gamma", "(alpha & (beta | gamma))"},
      {"alpha beta OR gamma", "[alpha (beta | gamma)]"},
      // An operator joins the last two operands wherever it stands.
      {"alpha OR beta gamma", "[alpha (beta | gamma)]"},
      {"NOT draft", "!draft"},
      {"alpha NOT", "alpha"},
      {"NOT the alpha", "alpha"},  // "the" makes no node, so NOT is dropped
      {"title:neural networks", "[title:neural network]"},
      {"title:neural-networks", "[title:neural title:network]"},
      {"OR alpha AND", "alpha"},
      {"The papers", "paper"},
  };
  for (const auto& [query, expected] : cases) {
    SCOPED_TRACE(query);
    auto tree = searcher.parseQuery(query, 0.5);
    ASSERT_TRUE(tree);
    EXPECT_EQ(shape(tree.get()), expected);
  }
  EXPECT_FALSE(searcher.parseQuery("", 0.5));
  EXPECT_FALSE(searcher.parseQuery("the of AND", 0.5));
}

}  // namespace

// Query latency of `Searcher` against SQLite FTS5 (bm25()) and Xapian (BM25,
// positions), all three built from the same synthetic pages in this run.
//
// Corpus: N pages (default 100,000) of about 3 KB: 400 tokens, 30 % from a
// small list of English stop words, the rest pseudo-words drawn with a
// Zipf law (weight 1 / rank) over 60,000 words, fixed seed. Ten pages make a
// source document with a six-word title, two creators and two tags from a
// set of 50. Our index is built as the service builds it (seals of 32768
// pages) and sealed completely; FTS5 and Xapian store the same title,
// creators, tags and text.
//
// Workloads (top 10, each query class 40 distinct queries, every query run
// 5 times after one warm-up run; p50 and p99 over all runs):
//   1 common / 1 rare       a single word of Zipf rank 20-200 / 2000-20000
//   2 common AND            a AND b
//   2 common OR / 2 rare OR a OR b
//   3 common OR / 3 rare OR a OR b OR c
//   3 common default        a b c with minShouldMatch 0.5 (ours only: two
//                           of three words, what the service sends)
//   title field             title:a (a from the title vocabulary)
//   NOT                     a AND NOT b (both common)
//   filtered                a with the filter tags = one tag
// Then the same with 8 threads searching at once (latency per query).
//
// Run: build-<name>/bench/text_search/search_bench [pages] [index dir]
// The index directory (default a fresh folder under /tmp, removed at the
// end) receives our persisted index, the FTS5 database and the Xapian
// database; a directory named on the command line is kept and reused by
// later runs with the same page count.
#include <sqlite3.h>
#include <unistd.h>
#include <xapian.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "text_search/inverted_index.h"
#include "text_search/searcher.h"

namespace {

using Clock = std::chrono::steady_clock;

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---------------------------------------------------------------- corpus

constexpr size_t kVocabulary = 60000;
constexpr size_t kTokensPerPage = 400;
constexpr size_t kPagesPerSource = 10;
constexpr size_t kTags = 50;

const char* const kStopWords[] = {"the", "of", "and", "to", "in", "a", "is", "that", "for", "with",
                                  "as", "on", "by", "this", "are", "be", "we", "from", "was", "which"};
// Syllables never end in "s", so no word is changed by suffix stripping
// and all three engines see the same terms.
const char* const kSyllables[] = {"ka", "ro", "mi", "te", "lu", "na", "po", "shi", "ve", "da",
                                  "zo", "gri", "fen", "tal", "qua", "bel", "dor", "mun", "ric", "vol"};

std::string pseudoWord(size_t rank) {
  size_t n = rank + 20;  // at least two syllables
  std::string word;
  while (n > 0) {
    word += kSyllables[n % 20];
    n /= 20;
  }
  return word;
}

struct Corpus {
  std::vector<std::string> words;  // by Zipf rank
  std::vector<std::string> tags;
  struct Source {
    std::string title;
    std::vector<std::string> creators;
    std::vector<std::string> tags;
  };
  std::vector<Source> sources;
  std::vector<std::string> pages;  // page i belongs to source i / 10

  const Source& sourceOf(size_t page) const { return sources[page / kPagesPerSource]; }
};

Corpus makeCorpus(size_t pageCount) {
  Corpus corpus;
  for (size_t r = 0; r < kVocabulary; ++r) corpus.words.push_back(pseudoWord(r));
  for (size_t t = 0; t < kTags; ++t) corpus.tags.push_back("tag" + pseudoWord(t));

  std::vector<double> cdf(kVocabulary);
  double sum = 0;
  for (size_t r = 0; r < kVocabulary; ++r) cdf[r] = (sum += 1.0 / static_cast<double>(r + 1));
  std::mt19937_64 rng(20260101);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto zipf = [&]() -> const std::string& {
    const double x = unit(rng) * sum;
    return corpus.words[std::min<size_t>(std::lower_bound(cdf.begin(), cdf.end(), x) - cdf.begin(),
                                         kVocabulary - 1)];
  };

  const size_t sourceCount = (pageCount + kPagesPerSource - 1) / kPagesPerSource;
  for (size_t s = 0; s < sourceCount; ++s) {
    Corpus::Source source;
    for (int w = 0; w < 6; ++w) source.title += (w ? " " : "") + zipf();
    source.creators = {pseudoWord(100 + rng() % 5000), pseudoWord(100 + rng() % 5000)};
    source.tags = {corpus.tags[rng() % kTags], corpus.tags[rng() % kTags]};
    corpus.sources.push_back(std::move(source));
  }
  corpus.pages.reserve(pageCount);
  for (size_t p = 0; p < pageCount; ++p) {
    std::string text;
    text.reserve(kTokensPerPage * 9);
    for (size_t t = 0; t < kTokensPerPage; ++t) {
      if (t) text += (t % 17 == 0) ? ". " : " ";
      if (unit(rng) < 0.3) {
        text += kStopWords[rng() % 20];
      } else {
        text += zipf();
      }
    }
    corpus.pages.push_back(std::move(text));
  }
  return corpus;
}

// ---------------------------------------------------------------- queries

enum class Op { Single, And, Or, Default, Title, Not, Filter };

struct Query {
  Op op;
  std::vector<std::string> words;
  std::string tag;  // Filter only
};

struct QueryClass {
  std::string name;
  std::vector<Query> queries;
  bool peers = true;  // false: no equivalent in FTS5 / Xapian
};

std::vector<QueryClass> makeClasses(const Corpus& corpus) {
  std::mt19937 rng(7);
  auto common = [&]() { return corpus.words[20 + rng() % 180]; };
  auto rare = [&]() { return corpus.words[2000 + rng() % 18000]; };
  auto distinct = [](std::function<std::string()> draw, size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) {
      std::string w = draw();
      if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(w);
    }
    return out;
  };
  std::vector<QueryClass> classes = {
      {"1 common", {}}, {"1 rare", {}},         {"2 common AND", {}}, {"2 common OR", {}},
      {"2 rare OR", {}}, {"3 common OR", {}},   {"3 rare OR", {}},    {"3 common default", {}, false},
      {"title field", {}}, {"NOT", {}},         {"filtered", {}},
  };
  for (int q = 0; q < 40; ++q) {
    classes[0].queries.push_back({Op::Single, {common()}, ""});
    classes[1].queries.push_back({Op::Single, {rare()}, ""});
    classes[2].queries.push_back({Op::And, distinct(common, 2), ""});
    classes[3].queries.push_back({Op::Or, distinct(common, 2), ""});
    classes[4].queries.push_back({Op::Or, distinct(rare, 2), ""});
    classes[5].queries.push_back({Op::Or, distinct(common, 3), ""});
    classes[6].queries.push_back({Op::Or, distinct(rare, 3), ""});
    classes[7].queries.push_back({Op::Default, distinct(common, 3), ""});
    // A title word: titles are drawn from the same law, so a common word.
    classes[8].queries.push_back({Op::Title, {common()}, ""});
    classes[9].queries.push_back({Op::Not, distinct(common, 2), ""});
    classes[10].queries.push_back({Op::Filter, {common()}, corpus.tags[rng() % kTags]});
  }
  return classes;
}

// ---------------------------------------------------------------- engines

struct Engine {
  std::string name;
  // Makes a per-thread searcher; the returned function runs one query and
  // returns the number of hits.
  std::function<std::function<size_t(const Query&)>()> open;
};

std::string joinWith(const std::vector<std::string>& words, const std::string& op) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) out += (i ? op : "") + words[i];
  return out;
}

// Ours.
Engine oursEngine(InvertedIndex& index) {
  return {"lumenfold", [&index]() {
            auto searcher = std::make_shared<Searcher>(index);
            return std::function<size_t(const Query&)>([searcher](const Query& q) {
              std::string text;
              double msm = 0.5;
              SearchFilters filters;
              switch (q.op) {
                case Op::Single: text = q.words[0]; break;
                case Op::And: text = joinWith(q.words, " AND "); break;
                case Op::Or: text = joinWith(q.words, " OR "); break;
                case Op::Default: text = joinWith(q.words, " "); break;
                case Op::Title: text = "title:" + q.words[0]; break;
                case Op::Not: text = q.words[0] + " AND NOT " + q.words[1]; break;
                case Op::Filter:
                  text = q.words[0];
                  filters["tags"] = {q.tag};
                  break;
              }
              return searcher->search(text, 10, msm, filters).size();
            });
          }};
}

std::string ftsText(const Query& q) {
  switch (q.op) {
    case Op::Single: return q.words[0];
    case Op::And: return joinWith(q.words, " AND ");
    case Op::Or: return joinWith(q.words, " OR ");
    case Op::Default: return joinWith(q.words, " OR ");
    case Op::Title: return "title : " + q.words[0];
    case Op::Not: return q.words[0] + " NOT " + q.words[1];
    case Op::Filter: return q.words[0] + " AND tags : " + q.tag;
  }
  return {};
}

void sqliteCheck(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

void buildFts(const Corpus& corpus, const std::string& path) {
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  sqliteCheck(sqlite3_open(path.c_str(), &db), db, "open");
  sqliteCheck(sqlite3_exec(db,
                           "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                           "CREATE VIRTUAL TABLE pages USING fts5(title, creators, tags, text);"
                           "BEGIN;",
                           nullptr, nullptr, nullptr),
              db, "schema");
  sqlite3_stmt* insert = nullptr;
  sqliteCheck(sqlite3_prepare_v2(db, "INSERT INTO pages(rowid, title, creators, tags, text) VALUES (?,?,?,?,?)",
                                 -1, &insert, nullptr),
              db, "prepare");
  for (size_t p = 0; p < corpus.pages.size(); ++p) {
    const auto& source = corpus.sourceOf(p);
    const std::string creators = joinWith(source.creators, " ");
    const std::string tags = joinWith(source.tags, " ");
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(p));
    sqlite3_bind_text(insert, 2, source.title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, creators.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, tags.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 5, corpus.pages[p].c_str(), -1, SQLITE_STATIC);
    sqliteCheck(sqlite3_step(insert), db, "insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqliteCheck(sqlite3_exec(db, "COMMIT; INSERT INTO pages(pages) VALUES('optimize');", nullptr, nullptr, nullptr),
              db, "commit");
  sqlite3_close(db);
}

Engine ftsEngine(const std::string& path) {
  return {"SQLite FTS5", [path]() {
            sqlite3* db = nullptr;
            sqliteCheck(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr), db,
                        "open");
            sqlite3_stmt* stmt = nullptr;
            sqliteCheck(sqlite3_prepare_v2(db, "SELECT rowid FROM pages WHERE pages MATCH ?1 ORDER BY bm25(pages) LIMIT 10",
                                           -1, &stmt, nullptr),
                        db, "prepare");
            // The connection lives as long as the per-thread function.
            std::shared_ptr<sqlite3> owner(db, [stmt](sqlite3* d) {
              sqlite3_finalize(stmt);
              sqlite3_close(d);
            });
            return std::function<size_t(const Query&)>([owner, stmt](const Query& q) {
              const std::string text = ftsText(q);
              sqlite3_bind_text(stmt, 1, text.c_str(), -1, SQLITE_TRANSIENT);
              size_t hits = 0;
              while (sqlite3_step(stmt) == SQLITE_ROW) ++hits;
              sqlite3_reset(stmt);
              return hits;
            });
          }};
}

void buildXapian(const Corpus& corpus, const std::string& path) {
  std::filesystem::remove_all(path);
  ::setenv("XAPIAN_FLUSH_THRESHOLD", "50000", 1);  // fewer intermediate flushes
  Xapian::WritableDatabase db(path, Xapian::DB_CREATE_OR_OVERWRITE);
  Xapian::TermGenerator generator;
  for (size_t p = 0; p < corpus.pages.size(); ++p) {
    const auto& source = corpus.sourceOf(p);
    Xapian::Document doc;
    generator.set_document(doc);
    generator.index_text(source.title, 1, "S");
    generator.increase_termpos();
    generator.index_text(source.title);
    generator.increase_termpos();
    generator.index_text(joinWith(source.creators, " "), 1, "A");
    generator.increase_termpos();
    generator.index_text(corpus.pages[p]);
    for (const auto& tag : source.tags) doc.add_boolean_term("K" + tag);
    db.add_document(doc);  // docid p + 1
  }
  db.commit();
}

Xapian::Query xapianQuery(const Query& q) {
  auto terms = [&q]() {
    std::vector<Xapian::Query> parts;
    for (const auto& w : q.words) parts.emplace_back(w);
    return parts;
  };
  switch (q.op) {
    case Op::Single: return Xapian::Query(q.words[0]);
    case Op::And: {
      auto parts = terms();
      return Xapian::Query(Xapian::Query::OP_AND, parts.begin(), parts.end());
    }
    case Op::Or:
    case Op::Default: {
      auto parts = terms();
      return Xapian::Query(Xapian::Query::OP_OR, parts.begin(), parts.end());
    }
    case Op::Title: return Xapian::Query("S" + q.words[0]);
    case Op::Not: return Xapian::Query(Xapian::Query::OP_AND_NOT, Xapian::Query(q.words[0]), Xapian::Query(q.words[1]));
    case Op::Filter:
      return Xapian::Query(Xapian::Query::OP_FILTER, Xapian::Query(q.words[0]), Xapian::Query("K" + q.tag));
  }
  return {};
}

Engine xapianEngine(const std::string& path) {
  return {"Xapian", [path]() {
            auto db = std::make_shared<Xapian::Database>(path);
            auto enquire = std::make_shared<Xapian::Enquire>(*db);
            enquire->set_weighting_scheme(Xapian::BM25Weight(1.5, 0, 1, 0.75, 0.5));
            return std::function<size_t(const Query&)>([db, enquire](const Query& q) {
              enquire->set_query(xapianQuery(q));
              return static_cast<size_t>(enquire->get_mset(0, 10).size());
            });
          }};
}

// ---------------------------------------------------------------- timing

struct Latency {
  double p50 = 0;
  double p99 = 0;
};

Latency percentiles(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  auto at = [&samples](double q) {
    const size_t i = std::min(samples.size() - 1, static_cast<size_t>(q * static_cast<double>(samples.size())));
    return samples[i];
  };
  return {at(0.50), at(0.99)};
}

constexpr int kRepeats = 5;

Latency timeClass(const Engine& engine, const QueryClass& cls, int threads) {
  std::vector<std::vector<double>> perThread(static_cast<size_t>(threads));
  std::vector<std::thread> workers;
  std::atomic<int> ready{0};
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t]() {
      auto run = engine.open();
      for (const auto& q : cls.queries) run(q);  // warm-up
      ready.fetch_add(1);
      while (ready.load() < threads) std::this_thread::yield();
      // Each thread starts at a different query so they do not run in lock
      // step on the same postings.
      const size_t n = cls.queries.size();
      for (int r = 0; r < kRepeats; ++r) {
        for (size_t i = 0; i < n; ++i) {
          const Query& q = cls.queries[(i + static_cast<size_t>(t) * 5) % n];
          const auto start = Clock::now();
          volatile size_t hits = run(q);
          (void)hits;
          perThread[static_cast<size_t>(t)].push_back(millisSince(start));
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  std::vector<double> all;
  for (auto& samples : perThread) all.insert(all.end(), samples.begin(), samples.end());
  return percentiles(std::move(all));
}

}  // namespace

int main(int argc, char** argv) {
  const size_t pageCount = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const std::string dir = argc > 2 ? argv[2] : "/tmp/lumenfold-search-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
#ifdef NDEBUG
  const char* build = "Release";
#else
  const char* build = "Debug";
#endif
  std::printf("search_bench: %zu pages, %s build, %u hardware threads, data in %s\n", pageCount, build,
              std::thread::hardware_concurrency(), dir.c_str());

  // A directory given on the command line keeps the three indexes; a later
  // run with the same page count reuses them instead of building again.
  const std::string marker = dir + "/complete-" + std::to_string(pageCount);
  const bool reuse = argc > 2 && std::filesystem::exists(marker);

  auto start = Clock::now();
  const Corpus corpus = makeCorpus(reuse ? 0 : pageCount);
  std::printf("corpus generated in %.1f s\n", millisSince(start) / 1000);

  InvertedIndex index(32768, 32768, std::chrono::milliseconds(0), 32);
  const std::string ftsPath = dir + "/fts5.sqlite";
  const std::string xapianPath = dir + "/xapian";
  if (reuse) {
    start = Clock::now();
    index.load_index(dir + "/lumenfold");
    std::printf("lumenfold index loaded in %.1f s (%zu segments, %d pages)\n", millisSince(start) / 1000,
                index.getView().segments.size(), index.getView().totalDocs);
  } else {
    std::filesystem::remove_all(dir + "/lumenfold");
    start = Clock::now();
    index.load_index(dir + "/lumenfold");
    for (size_t p = 0; p < corpus.pages.size(); ++p) {
      const auto& source = corpus.sourceOf(p);
      Document doc;
      doc.docId = static_cast<int32_t>(p / kPagesPerSource);
      doc.pageNo = static_cast<int32_t>(p % kPagesPerSource + 1);
      doc.text = corpus.pages[p];
      DocumentMeta meta;
      meta.docId = doc.docId;
      meta.fileHash = "source" + std::to_string(doc.docId);
      meta.key = "K" + std::to_string(doc.docId);
      meta.title = source.title;
      meta.creators = source.creators;
      meta.tags = source.tags;
      index.addDocument(doc, meta);
    }
    index.commit();
    std::printf("lumenfold index built in %.1f s (%zu segments)\n", millisSince(start) / 1000,
                index.getView().segments.size());

    start = Clock::now();
    buildFts(corpus, ftsPath);
    std::printf("FTS5 built in %.1f s\n", millisSince(start) / 1000);

    start = Clock::now();
    buildXapian(corpus, xapianPath);
    std::printf("Xapian built in %.1f s\n", millisSince(start) / 1000);
    if (argc > 2) std::ofstream(marker).put('\n');
  }

  const std::vector<QueryClass> classes = makeClasses(corpus);
  const std::vector<Engine> engines = {oursEngine(index), ftsEngine(ftsPath), xapianEngine(xapianPath)};

  // Hit counts of the first query of each class, as a sanity check that the
  // engines agree on what matches.
  std::printf("\nhits (top 10) of each class's first query:");
  for (const auto& engine : engines) {
    std::printf("\n  %-12s", engine.name.c_str());
    auto run = engine.open();
    for (const auto& cls : classes) std::printf(" %3zu", run(cls.queries[0]));
  }
  std::printf("\n");

  for (int threads : {1, 8}) {
    std::printf("\n%d thread%s, milliseconds per query (p50 / p99):\n\n", threads, threads == 1 ? "" : "s");
    std::printf("| class | lumenfold | FTS5 | Xapian | FTS5 / ours (p50) | ours / Xapian (p50) |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const auto& cls : classes) {
      const Latency ours = timeClass(engines[0], cls, threads);
      if (!cls.peers) {
        std::printf("| %s | %.2f / %.2f | - | - | - | - |\n", cls.name.c_str(), ours.p50, ours.p99);
        continue;
      }
      const Latency fts = timeClass(engines[1], cls, threads);
      const Latency xap = timeClass(engines[2], cls, threads);
      std::printf("| %s | %.2f / %.2f | %.2f / %.2f | %.2f / %.2f | %.1fx | %.2fx |\n", cls.name.c_str(), ours.p50,
                  ours.p99, fts.p50, fts.p99, xap.p50, xap.p99, fts.p50 / ours.p50, ours.p50 / xap.p50);
      std::fflush(stdout);
    }
  }
  if (argc <= 2) std::filesystem::remove_all(dir);
  return 0;
}

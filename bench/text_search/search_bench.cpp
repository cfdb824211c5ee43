// Query latency of `Searcher` against SQLite FTS5 (bm25()) and Xapian (BM25,
// positions), all three built from the same synthetic pages in this run.
//
// Corpus: N pages (default 100,000) of about 3 KB from bench/text_search/
// corpus.h, the corpus of the indexing benchmark (Zipf-distributed English
// and invented words, sources of ten pages with titles, creators, tags,
// some abstracts). Our index is built as the service builds it (seals of
// 32768 pages) and sealed completely; FTS5 and Xapian store the same title,
// creators, tags, abstract and text. Query words are picked from the
// document frequencies of the first 2000 pages: "common" words are on
// 10-50 % of the pages, "rare" ones on 0.05-0.3 %; only words every engine
// indexes unchanged (no stop words, no suffix stripping).
//
// Workloads (top 10, each query class 40 distinct queries, every query run
// 5 times after one warm-up run; p50 and p99 over all runs):
//   1 common / 1 rare       a single word
//   2 common AND            a AND b
//   2 common OR / 2 rare OR a OR b
//   3 common OR / 3 rare OR a OR b OR c
//   3 common default        a b c with minShouldMatch 0.5 (ours only: two
//                           of three words, what the service sends)
//   title field             title:a (a word found in titles)
//   NOT                     a AND NOT b (both common)
//   filtered                a (common) with the filter tags = one tag
// Single-threaded, the three engines take turns query by query; then each
// engine alone with 8 threads searching at once (latency per query).
//
// Run: build-<name>/bench/text_search/search_bench [pages] [index dir]
//        [--classes NAME,NAME...] [--repeats N] [--threads 1|8|1,8]
// The index directory (default a fresh folder under /tmp, removed at the
// end) receives our persisted index, the FTS5 database and the Xapian
// database; a directory named on the command line is kept and reused by
// later runs with the same page count. `--classes` times only the named
// query classes (names as in the table, e.g. "1 rare,title field"),
// `--repeats` sets the timed runs per query (default 5), `--threads` the
// thread counts timed (default both).
#include <sqlite3.h>
#include <unistd.h>
#include <xapian.h>

#include <algorithm>
#include <cctype>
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
#include "bench/text_search/corpus.h"
#include "text_search/searcher.h"
#include "text_search/text_processor.h"

namespace {

using Clock = std::chrono::steady_clock;

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---------------------------------------------------------------- corpus

// Words to query, from the document frequencies of a sample of pages.
struct QueryWords {
  std::vector<std::string> common;
  std::vector<std::string> rare;
  std::vector<std::string> title;
  std::vector<std::string> tags;
};

std::vector<std::string> plainWords(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text + " ") {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      if (!word.empty()) out.push_back(word);
      word.clear();
    }
  }
  return out;
}

// True when our text processing keeps the word as it is, so FTS5 and
// Xapian (no stemming) index the same term.
bool unchangedTerm(const std::string& word) {
  if (word.size() < 3 || TextProcessor::STOP_WORDS.count(word)) return false;
  const auto terms = TextProcessor::process(word);
  return terms.size() == 1 && terms[0] == word;
}

QueryWords pickQueryWords(const bench_corpus::Corpus& corpus, size_t pageCount) {
  const size_t sample = std::min<size_t>(pageCount, 2000);
  std::map<std::string, size_t> df, titleDf, tagDf;
  for (size_t p = 0; p < sample; ++p) {
    const auto page = corpus.page(static_cast<int>(p));
    auto words = plainWords(page.doc.text);
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    for (const auto& w : words) ++df[w];
    if (p % bench_corpus::Corpus::kPagesPerSource == 0) {
      for (const auto& w : plainWords(page.meta.title)) ++titleDf[w];
      for (const auto& t : page.meta.tags) ++tagDf[t];
    }
  }
  QueryWords out;
  const double n = static_cast<double>(sample);
  for (const auto& [word, count] : df) {
    if (!unchangedTerm(word)) continue;
    const double share = static_cast<double>(count) / n;
    if (share >= 0.10 && share <= 0.50) out.common.push_back(word);
    if (share >= 0.0005 && share <= 0.003) out.rare.push_back(word);
  }
  for (const auto& [word, count] : titleDf) {
    if (count >= 3 && unchangedTerm(word)) out.title.push_back(word);
  }
  for (const auto& [tag, count] : tagDf) {
    if (unchangedTerm(tag)) out.tags.push_back(tag);
  }
  std::printf("query words: %zu common, %zu rare, %zu title, %zu tags\n", out.common.size(), out.rare.size(),
              out.title.size(), out.tags.size());
  if (out.common.size() < 3 || out.rare.size() < 3 || out.title.empty() || out.tags.empty()) {
    std::fprintf(stderr, "too few query words in the sample\n");
    std::exit(1);
  }
  return out;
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

std::vector<QueryClass> makeClasses(const QueryWords& words) {
  std::mt19937 rng(7);
  auto pick = [&rng](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  auto common = [&]() { return pick(words.common); };
  auto rare = [&]() { return pick(words.rare); };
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
    classes[8].queries.push_back({Op::Title, {pick(words.title)}, ""});
    classes[9].queries.push_back({Op::Not, distinct(common, 2), ""});
    classes[10].queries.push_back({Op::Filter, {common()}, pick(words.tags)});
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

void buildFts(const bench_corpus::Corpus& corpus, size_t pageCount, const std::string& path) {
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  sqliteCheck(sqlite3_open(path.c_str(), &db), db, "open");
  sqliteCheck(sqlite3_exec(db,
                           "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                           "CREATE VIRTUAL TABLE pages USING fts5(title, creators, tags, abstract, text);"
                           "BEGIN;",
                           nullptr, nullptr, nullptr),
              db, "schema");
  sqlite3_stmt* insert = nullptr;
  sqliteCheck(sqlite3_prepare_v2(db,
                                 "INSERT INTO pages(rowid, title, creators, tags, abstract, text) VALUES (?,?,?,?,?,?)",
                                 -1, &insert, nullptr),
              db, "prepare");
  for (size_t p = 0; p < pageCount; ++p) {
    const auto page = corpus.page(static_cast<int>(p));
    const std::string creators = joinWith(page.meta.creators, " ");
    const std::string tags = joinWith(page.meta.tags, " ");
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(p));
    sqlite3_bind_text(insert, 2, page.meta.title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, creators.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, tags.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 5, page.meta.abstract.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 6, page.doc.text.c_str(), -1, SQLITE_TRANSIENT);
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

void buildXapian(const bench_corpus::Corpus& corpus, size_t pageCount, const std::string& path) {
  std::filesystem::remove_all(path);
  ::setenv("XAPIAN_FLUSH_THRESHOLD", "50000", 1);  // fewer intermediate flushes
  Xapian::WritableDatabase db(path, Xapian::DB_CREATE_OR_OVERWRITE);
  Xapian::TermGenerator generator;
  for (size_t p = 0; p < pageCount; ++p) {
    const auto page = corpus.page(static_cast<int>(p));
    Xapian::Document doc;
    generator.set_document(doc);
    generator.index_text(page.meta.title, 1, "S");
    generator.increase_termpos();
    generator.index_text(page.meta.title);
    generator.increase_termpos();
    generator.index_text(joinWith(page.meta.creators, " "));
    generator.increase_termpos();
    generator.index_text(joinWith(page.meta.tags, " "));
    generator.increase_termpos();
    generator.index_text(page.meta.abstract);
    generator.increase_termpos();
    generator.index_text(page.doc.text);
    for (const auto& tag : page.meta.tags) doc.add_boolean_term("K" + tag);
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

int kRepeats = 5;  // timed runs per query; `--repeats` changes it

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

// Single-threaded: the engines take turns query by query, so bursts of
// other load on the machine hit all of them alike.
std::vector<Latency> timeClassInTurns(const std::vector<Engine>& engines, const QueryClass& cls) {
  const size_t count = cls.peers ? engines.size() : 1;
  std::vector<std::function<size_t(const Query&)>> runs;
  for (size_t e = 0; e < count; ++e) {
    runs.push_back(engines[e].open());
    for (const auto& q : cls.queries) runs.back()(q);  // warm-up
  }
  std::vector<std::vector<double>> samples(count);
  for (int r = 0; r < kRepeats; ++r) {
    for (const auto& q : cls.queries) {
      for (size_t e = 0; e < count; ++e) {
        const auto start = Clock::now();
        volatile size_t hits = runs[e](q);
        (void)hits;
        samples[e].push_back(millisSince(start));
      }
    }
  }
  std::vector<Latency> out;
  for (auto& s : samples) out.push_back(percentiles(std::move(s)));
  return out;
}

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    if (comma > start) parts.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return parts;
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
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("search_bench: %zu pages, %s build, %u hardware threads, data in %s\n", pageCount, build,
              std::thread::hardware_concurrency(), dir.c_str());

  // A directory given on the command line keeps the three indexes; a later
  // run with the same page count reuses them instead of building again.
  const std::string marker = dir + "/complete-" + std::to_string(pageCount);
  const bool reuse = argc > 2 && std::filesystem::exists(marker);

  const bench_corpus::Corpus corpus;
  auto start = Clock::now();
  const QueryWords words = pickQueryWords(corpus, pageCount);
  std::printf("query words picked in %.1f s\n", millisSince(start) / 1000);

  InvertedIndex index(32768, 32768, std::chrono::milliseconds(0), 32);
  const std::string ftsPath = dir + "/fts5.sqlite";
  const std::string xapianPath = dir + "/xapian";
  if (reuse) {
    start = Clock::now();
    index.load_index(dir + "/lumenfold");
    std::printf("lumenfold index loaded in %.1f s (%zu segments, %d pages)\n", millisSince(start) / 1000,
                index.getView().segments.size(), index.getView().totalDocs);
  } else {
    // The three builds run side by side; each reports its own time.
    std::filesystem::remove_all(dir + "/lumenfold");
    std::thread ours([&]() {
      const auto begin = Clock::now();
      index.load_index(dir + "/lumenfold");
      for (size_t p = 0; p < pageCount; ++p) {
        const auto page = corpus.page(static_cast<int>(p));
        index.addDocument(page.doc, page.meta);
      }
      index.commit();
      std::printf("lumenfold index built in %.1f s (%zu segments)\n", millisSince(begin) / 1000,
                  index.getView().segments.size());
    });
    std::thread fts([&]() {
      const auto begin = Clock::now();
      buildFts(corpus, pageCount, ftsPath);
      std::printf("FTS5 built in %.1f s\n", millisSince(begin) / 1000);
    });
    std::thread xapian([&]() {
      const auto begin = Clock::now();
      buildXapian(corpus, pageCount, xapianPath);
      std::printf("Xapian built in %.1f s\n", millisSince(begin) / 1000);
    });
    ours.join();
    fts.join();
    xapian.join();
    if (argc > 2) std::ofstream(marker).put('\n');
  }

  std::vector<QueryClass> classes = makeClasses(words);
  std::vector<int> threadCounts = {1, 8};
  for (int a = 3; a + 1 < argc; a += 2) {
    const std::string flag = argv[a];
    const std::string value = argv[a + 1];
    if (flag == "--repeats") {
      kRepeats = std::max(1, std::atoi(value.c_str()));
    } else if (flag == "--threads") {
      threadCounts.clear();
      for (const auto& part : splitList(value)) threadCounts.push_back(std::max(1, std::atoi(part.c_str())));
    } else if (flag == "--classes") {
      const auto wanted = splitList(value);
      std::erase_if(classes, [&wanted](const QueryClass& cls) {
        return std::find(wanted.begin(), wanted.end(), cls.name) == wanted.end();
      });
    }
  }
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

  for (int threads : threadCounts) {
    std::printf("\n%d thread%s, milliseconds per query (p50 / p99):\n\n", threads, threads == 1 ? "" : "s");
    std::printf("| class | lumenfold | FTS5 | Xapian | FTS5 / ours (p50) | ours / Xapian (p50) |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const auto& cls : classes) {
      std::vector<Latency> turns;
      if (threads == 1) turns = timeClassInTurns(engines, cls);
      const Latency ours = threads == 1 ? turns[0] : timeClass(engines[0], cls, threads);
      if (!cls.peers) {
        std::printf("| %s | %.2f / %.2f | - | - | - | - |\n", cls.name.c_str(), ours.p50, ours.p99);
        continue;
      }
      const Latency fts = threads == 1 ? turns[1] : timeClass(engines[1], cls, threads);
      const Latency xap = threads == 1 ? turns[2] : timeClass(engines[2], cls, threads);
      std::printf("| %s | %.2f / %.2f | %.2f / %.2f | %.2f / %.2f | %.1fx | %.2fx |\n", cls.name.c_str(), ours.p50,
                  ours.p99, fts.p50, fts.p99, xap.p50, xap.p99, fts.p50 / ours.p50, ours.p50 / xap.p50);
      std::fflush(stdout);
    }
  }
  if (argc <= 2) std::filesystem::remove_all(dir);
  return 0;
}

// The vector engine library as the service loads it: tables stored and
// reloaded, IVF-PQ search checked against exact search, adds running beside
// searches, key replacement (exact and trained), scalar fields in packed
// results, and a log cut in the middle of a record, restarted twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <thread>

#include "semantic/vector_schemas.h"
#include "semantic/vexdb_library.h"
#include "tests/support/temp_dir.h"

namespace {

// Every vector in these tests has 768 floats: random_unit builds vectors of this length, and the
// 10-float vectors below are the ones the tables refuse.
constexpr int kDim = 768;

// The loaded library's function table.
const VexdbFunctions& vexdb() { return vector_engine_library().functions(); }

// The standard search request on a raw handle.
int vdb_search(void* handle, const std::vector<float>& vector, int32_t top_n, double score_floor, double score_ceiling,
               const std::string& metric, const char* fields, tig_gamma::Response& response) {
  // The score floor and ceiling bound which hits come back, for example 0.99 to 1.0 under
  // InnerProduct keeps only the query page itself. The fields argument is a colon-separated list
  // such as "page_no:page_content:source", and each hit's field_values follow that order.
  return vector_engine_library().search(handle, vector, top_n, score_floor, score_ceiling, metric, fields, response);
}

// Pointers to the library's count, wait-for-index and close entries, so Table and the tests can
// call them without going through the function table each time.
struct Extras {
  int64_t (*doc_count)(void*) = nullptr;
  int (*wait_index)(void*) = nullptr;
  void (*close)(void*) = nullptr;
};

const Extras& extras() {
  // A function-local static, so the library is loaded once per test binary, from the directory
  // holding the agent executable. A load failure is recorded as a test failure, not an abort.
  static Extras value = [] {
    const std::string dir = std::filesystem::path(LUMENFOLD_AGENT_EXE).parent_path().string();
    std::string error;
    if (!load_vector_engine_library(dir, error)) ADD_FAILURE() << error;
    Extras e;
    e.doc_count = vexdb().DocCountV2Func;
    e.wait_index = vexdb().WaitIndexReadyV2Func;
    e.close = vexdb().CloseV2Func;
    return e;
  }();
  return value;
}

// Handle that closes its table.
struct Table {
  void* engine = nullptr;
  Table(const std::string& dir, const tig_gamma::TableInfo* create) {
    // Called before any vexdb() use so that the library is loaded before its function table is
    // read.
    extras();
    // The engine's log goes under dir/log and its data files under dir/data; the tests later read
    // dir/data/docs.log, dir/data/ivfpq.trained, dir/data/ivfpq.index and dir/log/vexdb.log by
    // these paths.
    engine = vexdb().InitV2Func((dir + "/log").c_str(), (dir + "/data").c_str());
    EXPECT_NE(engine, nullptr);
    // With a table description the table is created from a copy, because the create call takes a
    // non-const pointer. With null, the table already saved in dir is loaded, which is how every
    // reload below reopens the same directory.
    if (create != nullptr) {
      tig_gamma::TableInfo info = *create;
      EXPECT_EQ(vexdb().CreateTableV2Func(engine, &info), 0);
    } else {
      EXPECT_EQ(vexdb().LoadFromLocalV2Func(engine), 0);
    }
  }
  // Each Table closes its engine at the end of its scope; the tests reopen a directory only after
  // that scope has ended.
  ~Table() { extras().close(engine); }
  int64_t count() const { return extras().doc_count(engine); }
};

// Each coordinate is centre plus spread times a standard normal draw, and the whole vector is then
// divided by its Euclidean norm to length 1. With spread 0.06 the result stays close to the
// centre. For unit vectors, inner product equals cosine, and a vector's L2 distance to itself is
// 0.
std::vector<float> random_unit(std::mt19937& rng, const std::vector<float>* center = nullptr, float spread = 1.0f) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(kDim);
  for (int i = 0; i < kDim; ++i) v[i] = (center ? (*center)[i] : 0.0f) + spread * normal(rng);
  double sum = 0;
  for (float x : v) sum += double(x) * x;
  for (float& x : v) x = static_cast<float>(x / std::sqrt(sum));
  return v;
}

int add_page(void* engine, int64_t id, const std::vector<float>& vector, const std::string& text) {
  tig_gamma::Doc doc;
  // The key is the id's raw 8 bytes, so adding the same id again replaces the stored page rather
  // than adding one.
  doc.key.assign(reinterpret_cast<const char*>(&id), sizeof(id));
  // The page number is the id mod 1000, e.g. id 42 gives 42, which the first test reads back as
  // the text "42".
  const int32_t page_no = static_cast<int32_t>(id % 1000);
  doc.scalars.push_back(make_field("_id", tig_gamma::kInteger, &id, sizeof(id)));
  doc.scalars.push_back(make_field("page_no", tig_gamma::kInteger, &page_no, sizeof(page_no)));
  doc.scalars.push_back(make_field("page_content", tig_gamma::kText, text.data(), text.size()));
  doc.scalars.push_back(make_field("source", tig_gamma::kText, "src", 3));
  // The vector's byte length is its float count times 4; a 10-float vector gives 40 bytes, which
  // the engine refuses.
  doc.vectors.push_back(make_field("embedding", tig_gamma::kVector, vector.data(), vector.size() * sizeof(float)));
  return vexdb().AddDocV2Func(engine, &doc);
}

// The default window of -1e9 to 1e9 keeps every hit. Only "_id" is requested, so each hit's first
// field value is that id in decimal text, parsed with stoll. The ids are returned in the engine's
// rank order.
std::vector<int64_t> search_ids(void* engine, const std::vector<float>& query, int n, const std::string& metric,
                                double floor = -1e9, double ceiling = 1e9) {
  tig_gamma::Response response;
  EXPECT_EQ(vdb_search(engine, query, n, floor, ceiling, metric, "_id", response), 0);
  std::vector<int64_t> ids;
  for (const auto& item : response.results.at(0).items) ids.push_back(std::stoll(item.field_values.at(0)));
  return ids;
}

// Exact top-n by inner product, the reference for the trained index.
std::vector<int64_t> brute_force(const std::vector<std::vector<float>>& data, const std::vector<float>& q, int n) {
  std::vector<std::pair<float, int64_t>> scored;
  for (size_t i = 0; i < data.size(); ++i) {
    float dot = 0;
    for (int k = 0; k < kDim; ++k) dot += data[i][k] * q[k];
    // Dot products are negated so that an ascending partial_sort puts the largest first, with ties
    // going to the smaller index. n must not exceed data.size().
    scored.push_back({-dot, static_cast<int64_t>(i)});
  }
  std::partial_sort(scored.begin(), scored.begin() + n, scored.end());
  std::vector<int64_t> ids;
  for (int i = 0; i < n; ++i) ids.push_back(scored[i].second);
  return ids;
}

TEST(VexdbEngine, StoresSearchesPersistsAndReplacesByKey) {
  TempDir dir;
  const tig_gamma::TableInfo info = page_table_info("pages");
  std::mt19937 rng(7);
  std::vector<std::vector<float>> data;
  {
    Table table(dir.path(), &info);
    for (int i = 0; i < 200; ++i) {
      data.push_back(random_unit(rng));
      ASSERT_EQ(add_page(table.engine, i, data.back(), "page " + std::to_string(i)), 0);
    }
    // A vector of the wrong length is refused.
    EXPECT_NE(add_page(table.engine, 999, std::vector<float>(10, 1.0f), "short"), 0);
    EXPECT_EQ(table.count(), 200);

    tig_gamma::Response response;
    // The window -999 to 9999999 admits any L2 distance. Searching with data[42] itself puts it
    // first at distance 0, and total counts all 200 stored pages, not just the 3 returned.
    ASSERT_EQ(vdb_search(table.engine, data[42], 3, -999.0, 9999999.0, "L2", "page_no:page_content:source", response), 0);
    ASSERT_EQ(response.results.size(), 1u);
    EXPECT_EQ(response.results[0].total, 200);
    const auto& best = response.results[0].items.at(0);
    EXPECT_NEAR(best.score, 0.0, 1e-4);
    EXPECT_EQ(best.field_names, (std::vector<std::string>{"page_no", "page_content", "source"}));
    EXPECT_EQ(best.field_values, (std::vector<std::string>{"42", "page 42", "src"}));

    // Inner product with the context window: only the page itself reaches 0.99.
    EXPECT_EQ(search_ids(table.engine, data[7], 10, "InnerProduct", 0.99, 1.0), (std::vector<int64_t>{7}));
    // An unknown metric is an error.
    tig_gamma::Response bad;
    // Only "L2" and "InnerProduct" are ever accepted in these tests; "Cosine" makes the search
    // call return nonzero.
    EXPECT_NE(vdb_search(table.engine, data[7], 10, 0, 1, "Cosine", "_id", bad), 0);

    // Same key: page 5 now holds page 9's vector and a new text.
    ASSERT_EQ(add_page(table.engine, 5, data[9], "replaced"), 0);
    // Key 5 is replaced rather than added, so the count stays 200. Keys 5 and 9 now hold the same
    // vector, so the two nearest to data[9] are 5 and 9 in either order, which is why they are
    // compared as a set.
    EXPECT_EQ(table.count(), 200);
    std::vector<int64_t> near9 = search_ids(table.engine, data[9], 2, "L2");
    EXPECT_EQ(std::set<int64_t>(near9.begin(), near9.end()), (std::set<int64_t>{5, 9}));
  }
  // The reload shows that both the 200 adds and the replacement of key 5 were kept on disk.
  Table reloaded(dir.path(), nullptr);
  EXPECT_EQ(reloaded.count(), 200);
  EXPECT_EQ(search_ids(reloaded.engine, data[42], 1, "L2"), (std::vector<int64_t>{42}));
  tig_gamma::Response response;
  ASSERT_EQ(vdb_search(reloaded.engine, data[9], 2, -999, 1e9, "L2", "page_content", response), 0);
  std::set<std::string> texts;
  for (const auto& item : response.results[0].items) texts.insert(item.field_values.at(0));
  EXPECT_EQ(texts, (std::set<std::string>{"replaced", "page 9"}));
  // A table is created once.
  tig_gamma::TableInfo again = info;
  // The loaded engine already has its table, so a second create call must fail.
  EXPECT_NE(vexdb().CreateTableV2Func(reloaded.engine, &again), 0);
}

TEST(VexdbEngine, TornLogRecordIsDroppedOnReload) {
  TempDir dir;
  const tig_gamma::TableInfo info = page_table_info("pages");
  std::mt19937 rng(3);
  {
    Table table(dir.path(), &info);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(add_page(table.engine, i, random_unit(rng), "text"), 0);
  }
  const std::string log = dir.path() + "/data/docs.log";
  // Cutting 3 bytes off the end of docs.log leaves the last of the 20 records incomplete, so the
  // reload keeps 19.
  std::filesystem::resize_file(log, std::filesystem::file_size(log) - 3);
  const std::vector<float> again = random_unit(rng);
  {
    Table reloaded(dir.path(), nullptr);
    EXPECT_EQ(reloaded.count(), 19);
    ASSERT_EQ(add_page(reloaded.engine, 100, again, "again"), 0);
    EXPECT_EQ(reloaded.count(), 20);
  }
  // The torn bytes were cut: the record added after them survives the next
  // restart whole, with its own id.
  Table restarted(dir.path(), nullptr);
  // The count of 20 is the 19 whole records plus id 100.
  EXPECT_EQ(restarted.count(), 20);
  tig_gamma::Response response;
  ASSERT_EQ(vdb_search(restarted.engine, again, 1, -1e9, 1e9, "InnerProduct", "_id:page_content", response), 0);
  ASSERT_EQ(response.results.at(0).items.size(), 1u);
  // Both values come back as text, in the order the fields were requested.
  EXPECT_EQ(response.results[0].items[0].field_values, (std::vector<std::string>{"100", "again"}));
}

// Small IVF-PQ settings so that training takes well under a second.
tig_gamma::TableInfo small_ivf_table(int indexing_count) {
  tig_gamma::TableInfo info = mydocs_table_info("small");
  // With 2000 here, the training test first adds 1999 vectors and checks only that search works,
  // then adds the rest and waits for the index.
  info.indexing_count = indexing_count;
  // Splitting the 768 dimensions into 16 subvectors gives 48 dimensions each, coded with 4 bits,
  // over 16 coarse centroids.
  info.index_options = "{\"ncentroids\":16, \"nsubvector\":16, \"nbits\":4}";
  return info;
}

// The key and _id are 4-byte int32 values, matching the local-documents schema. No page fields are
// set.
int add_id(void* engine, int32_t id, const std::vector<float>& v) {
  tig_gamma::Doc doc;
  doc.key.assign(reinterpret_cast<const char*>(&id), sizeof(id));
  doc.scalars.push_back(make_field("_id", tig_gamma::kInteger, &id, sizeof(id)));
  doc.vectors.push_back(make_field("embedding", tig_gamma::kVector, v.data(), v.size() * sizeof(float)));
  return vexdb().AddDocV2Func(engine, &doc);
}

// `count` unit vectors close to `centers` (i-th vector near centre i mod
// the number of centres).
std::vector<std::vector<float>> clustered(std::mt19937& rng, const std::vector<std::vector<float>>& centers,
                                          int count) {
  std::vector<std::vector<float>> data;
  // Vector i is drawn near centre i mod the centre count. For example, 2500 vectors over 20
  // centres gives each centre 125.
  for (int i = 0; i < count; ++i) data.push_back(random_unit(rng, &centers[i % centers.size()], 0.06f));
  return data;
}

std::vector<std::vector<float>> random_centers(std::mt19937& rng, int count) {
  std::vector<std::vector<float>> centers;
  for (int c = 0; c < count; ++c) centers.push_back(random_unit(rng));
  return centers;
}

TEST(VexdbEngine, TrainedIndexAgreesWithExactSearch) {
  TempDir dir;
  const tig_gamma::TableInfo info = small_ivf_table(2000);
  std::mt19937 rng(11);
  const std::vector<std::vector<float>> centers = random_centers(rng, 20);
  std::vector<std::vector<float>> data = clustered(rng, centers, 2500);
  std::vector<std::vector<float>> queries;
  for (int q = 0; q < 20; ++q) queries.push_back(random_unit(rng, &centers[q % 20], 0.06f));

  // The share of each query's exact top 10 that the engine also returns, over 20 queries (200
  // slots). So 0.95 means at least 190 of them.
  auto recall = [&](void* engine) {
    size_t found = 0;
    for (const auto& q : queries) {
      const auto exact = brute_force(data, q, 10);
      const auto got = search_ids(engine, q, 10, "InnerProduct");
      for (auto id : got) found += std::count(exact.begin(), exact.end(), id);
    }
    return static_cast<double>(found) / (queries.size() * 10);
  };
  {
    Table table(dir.path(), &info);
    for (int i = 0; i < 1999; ++i) ASSERT_EQ(add_id(table.engine, i, data[i]), 0);
    // Before the last adds, search must still return some true neighbours.
    EXPECT_EQ(recall(table.engine) > 0, true);
    for (int i = 1999; i < 2500; ++i) ASSERT_EQ(add_id(table.engine, i, data[i]), 0);
    // A return value of 1 means the trained index is ready; the recall check after it measures the
    // trained index.
    ASSERT_EQ(extras().wait_index(table.engine), 1);
    EXPECT_GE(recall(table.engine), 0.95);
  }
  // The trained state remains on disk after the engine is closed, and the reload below relies on
  // it.
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/data/ivfpq.trained"));
  Table reloaded(dir.path(), nullptr);
  ASSERT_EQ(extras().wait_index(reloaded.engine), 1);
  EXPECT_GE(recall(reloaded.engine), 0.95);
}

// A restart loads the saved, filled index: no vector is encoded again
// except those logged after the save (here a replaced and a new one), and
// searches find the replaced vector where it now is.
TEST(VexdbEngine, RestartLoadsTheSavedIndex) {
  TempDir dir;
  const tig_gamma::TableInfo info = small_ivf_table(600);
  std::mt19937 rng(21);
  const std::vector<std::vector<float>> centers = random_centers(rng, 10);
  std::vector<std::vector<float>> data = clustered(rng, centers, 800);
  // The engine's own log file, whose lines show how the saved index was loaded.
  const std::string log = dir.path() + "/log/vexdb.log";
  auto log_text = [&log] {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  {
    Table table(dir.path(), &info);
    for (int i = 0; i < 800; ++i) ASSERT_EQ(add_id(table.engine, i, data[i]), 0);
    ASSERT_EQ(extras().wait_index(table.engine), 1);
  }
  ASSERT_TRUE(std::filesystem::exists(dir.path() + "/data/ivfpq.index"));
  {
    Table reloaded(dir.path(), nullptr);
    // No vector changed between the save and the close, so none are encoded again on load.
    EXPECT_NE(log_text().find("IVF-PQ index loaded over 800 vectors (0 encoded again)"), std::string::npos)
        << log_text();
    EXPECT_EQ(search_ids(reloaded.engine, data[17], 1, "InnerProduct"), std::vector<int64_t>{17});
    // One vector replaced and one added after the save.
    data[5] = random_unit(rng, &centers[3], 0.06f);
    ASSERT_EQ(add_id(reloaded.engine, 5, data[5]), 0);
    data.push_back(random_unit(rng, &centers[4], 0.06f));
    ASSERT_EQ(add_id(reloaded.engine, 800, data[800]), 0);
  }
  Table again(dir.path(), nullptr);
  // 801 is the 800 saved vectors plus the new one, and the 2 encoded again are keys 5 and 800.
  EXPECT_NE(log_text().find("IVF-PQ index loaded over 801 vectors (2 encoded again)"), std::string::npos)
      << log_text();
  // find equals rfind only when the "ready" line appears at most once in the whole log, so a
  // second build would fail this check.
  EXPECT_EQ(log_text().find("IVF-PQ index ready over"), log_text().rfind("IVF-PQ index ready over"))
      << "built more than once: " << log_text();
  EXPECT_EQ(search_ids(again.engine, data[5], 1, "InnerProduct"), std::vector<int64_t>{5});
  EXPECT_EQ(search_ids(again.engine, data[800], 1, "InnerProduct"), std::vector<int64_t>{800});
  EXPECT_EQ(again.count(), 801);
}

TEST(VexdbEngine, AddsRunBesideSearchesAndTraining) {
  TempDir dir;
  const tig_gamma::TableInfo info = small_ivf_table(600);
  std::mt19937 rng(5);
  std::vector<std::vector<float>> data;
  for (int i = 0; i < 1500; ++i) data.push_back(random_unit(rng));
  Table table(dir.path(), &info);
  std::atomic<bool> done{false};
  std::atomic<int> searches{0};
  // Searches without pause until done is set, counting only those that return 0, so the adds and
  // the training overlap searching.
  std::thread searcher([&] {
    std::mt19937 local(9);
    while (!done) {
      tig_gamma::Response response;
      std::vector<float> q = data[local() % data.size()];
      if (vdb_search(table.engine, q, 5, -1e9, 1e9, "InnerProduct", "_id", response) == 0) ++searches;
    }
  });
  // This thread adds the odd ids and the main thread the even ones, giving 1500 distinct keys
  // between them.
  std::thread writer2([&] {
    for (int i = 1; i < 1500; i += 2) EXPECT_EQ(add_id(table.engine, i, data[i]), 0);
  });
  for (int i = 0; i < 1500; i += 2) EXPECT_EQ(add_id(table.engine, i, data[i]), 0);
  writer2.join();
  // The searcher is stopped only after the index is ready, so searches run throughout training
  // too.
  ASSERT_EQ(extras().wait_index(table.engine), 1);
  done = true;
  searcher.join();
  EXPECT_GT(searches.load(), 0);
  EXPECT_EQ(table.count(), 1500);
  // Every page is found as its own nearest neighbour once the index is in.
  for (int i = 0; i < 1500; i += 97) EXPECT_EQ(search_ids(table.engine, data[i], 1, "InnerProduct").at(0), i);
  // A stored key added again replaces its entry in the trained index too:
  // the page comes back once and the count stays.
  ASSERT_EQ(add_id(table.engine, 97, data[97]), 0);
  EXPECT_EQ(table.count(), 1500);
  const std::vector<int64_t> near = search_ids(table.engine, data[97], 5, "InnerProduct");
  EXPECT_EQ(near.at(0), 97);
  // If the set is as large as the list, no id appears twice among the 5 hits, so the old entry for
  // key 97 was replaced rather than kept.
  EXPECT_EQ(std::set<int64_t>(near.begin(), near.end()).size(), near.size()) << ::testing::PrintToString(near);
}

}  // namespace

// Vector engine benchmark: libvexdb (loaded the way the service loads it)
// against bare FAISS in the same process, on random and on clustered unit
// vectors of 768 dimensions.
//
//   vexdb_bench [--n 100000] [--queries 200] [--data random|clustered|both]
//
// Reports AddDocV2 rate, time until the IVF-PQ index serves, DoSearchV2
// latency p50/p99 (top 10, inner product and L2) before and after training,
// recall@10 against exact search, and the FAISS peers: IndexFlatIP (exact)
// and IndexIVFPQ (256 lists, 16 sub-vectors, 32 probes, trained on the
// first 10,000 vectors) refined by exact distances over the top 1,000, the
// same work our engine does.
#include <dlfcn.h>
#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFPQ.h>
#include <faiss/IndexRefine.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "semantic/vector_schemas.h"
#include "semantic/vexdb_library.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDim = 768;
constexpr int kTop = 10;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Points (and queries, with another seed) around the same 200 centres.
std::vector<float> make_data(size_t n, bool clustered, uint32_t seed) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> centers;
  const size_t k = 200;
  std::mt19937 center_rng(1000);
  // Centres come from a fixed seed of their own. Data (seed 1) and queries (seed 2) therefore
  // share the same 200 centres while drawing different points.
  if (clustered)
    for (size_t i = 0; i < k * kDim; ++i) centers.push_back(normal(center_rng));
  std::mt19937 rng(seed);
  std::vector<float> data(n * kDim);
  for (size_t i = 0; i < n; ++i) {
    float* v = &data[i * kDim];
    const float* c = clustered ? &centers[(rng() % k) * kDim] : nullptr;
    double sum = 0;
    for (int d = 0; d < kDim; ++d) {
      // Clustered points are a centre plus noise scaled by 0.35; random points are pure Gaussian
      // noise.
      v[d] = (c ? c[d] : 0.0f) + (clustered ? 0.35f : 1.0f) * normal(rng);
      sum += double(v[d]) * v[d];
    }
    // Each vector is scaled to unit length, so inner product equals cosine. Ranking by L2 then
    // gives the same order as by inner product, since |a−b|² = 2 − 2a·b.
    for (int d = 0; d < kDim; ++d) v[d] = static_cast<float>(v[d] / std::sqrt(sum));
  }
  return data;
}

struct Percentiles {
  double p50, p99;
};
// p50 is index size/2 and p99 index size*99/100, capped at the last; with 200 queries these are
// 100 and 198.
Percentiles percentiles(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return {t[t.size() / 2], t[std::min(t.size() - 1, t.size() * 99 / 100)]};
}

// Ground truth: brute-force inner-product top 10 over the first n vectors, one list of ids per
// query.
std::vector<std::vector<int64_t>> exact_top(const std::vector<float>& data, size_t n, const std::vector<float>& q,
                                            size_t nq) {
  faiss::IndexFlatIP flat(kDim);
  flat.add(static_cast<faiss::Index::idx_t>(n), data.data());
  std::vector<float> d(nq * kTop);
  std::vector<faiss::Index::idx_t> l(nq * kTop);
  flat.search(static_cast<faiss::Index::idx_t>(nq), q.data(), kTop, d.data(), l.data());
  std::vector<std::vector<int64_t>> out(nq);
  for (size_t i = 0; i < nq; ++i) out[i].assign(l.begin() + i * kTop, l.begin() + (i + 1) * kTop);
  return out;
}

// Counts how many returned ids appear in the true top 10 over all queries, divided by queries ×
// 10; a result list shorter than 10 lowers it.
double recall(const std::vector<std::vector<int64_t>>& truth, const std::vector<std::vector<int64_t>>& got) {
  size_t hit = 0;
  for (size_t i = 0; i < truth.size(); ++i)
    for (auto id : got[i]) hit += std::count(truth[i].begin(), truth[i].end(), id);
  return double(hit) / (truth.size() * kTop);
}

struct EngineRun {
  Percentiles ip, l2;
  std::vector<std::vector<int64_t>> ids;
};

// Each query is searched once with inner product and once with L2, timed separately. Only the
// inner-product ids are kept, parsed from the _id value in each item's first field.
EngineRun time_engine(void* engine, const std::vector<float>& q, size_t nq) {
  EngineRun run;
  std::vector<double> ip, l2;
  for (size_t i = 0; i < nq; ++i) {
    std::vector<float> v(q.begin() + i * kDim, q.begin() + (i + 1) * kDim);
    for (const char* metric : {"InnerProduct", "L2"}) {
      tig_gamma::Response r;
      const auto t = Clock::now();
      vector_engine_library().search(engine, v, kTop, -1e9, 1e9, metric, "_id", r);
      (std::strcmp(metric, "L2") == 0 ? l2 : ip).push_back(ms_since(t));
      if (std::strcmp(metric, "InnerProduct") == 0) {
        std::vector<int64_t> ids;
        for (const auto& item : r.results.at(0).items) ids.push_back(std::stoll(item.field_values.at(0)));
        run.ids.push_back(ids);
      }
    }
  }
  run.ip = percentiles(ip);
  run.l2 = percentiles(l2);
  return run;
}

void run(const std::string& name, size_t n, size_t nq, bool clustered) {
  const std::vector<float> data = make_data(n, clustered, 1);
  const std::vector<float> queries = make_data(nq, clustered, 2);
  const auto truth = exact_top(data, n, queries, nq);
  std::printf("\n== %s: %zu vectors, %zu queries ==\n", name.c_str(), n, nq);

  const std::string dir = std::filesystem::temp_directory_path() / ("vexdb_bench_" + name);
  std::filesystem::remove_all(dir);
  const VexdbFunctions& vexdb = vector_engine_library().functions();
  // The engine keeps its log and data under dir, which is removed before and after the run.
  void* engine = vexdb.InitV2Func((dir + "/log").c_str(), (dir + "/data").c_str());
  tig_gamma::TableInfo info = mydocs_table_info("bench");
  vexdb.CreateTableV2Func(engine, &info);
  WaitIndexReadyV2Fn wait_index = vexdb.WaitIndexReadyV2Func;
  CloseV2Fn close = vexdb.CloseV2Func;

  // Before training: the first indexing_count - 1 vectors, exact search.
  const size_t before = std::min<size_t>(n, static_cast<size_t>(info.indexing_count) - 1);
  auto add = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const int32_t id = static_cast<int32_t>(i);
      tig_gamma::Doc doc;
      // The key is the 4 raw bytes of the int32 id, and the same id is stored as the _id scalar
      // that searches return.
      doc.key.assign(reinterpret_cast<const char*>(&id), 4);
      doc.scalars.push_back(make_field("_id", tig_gamma::kInteger, &id, 4));
      doc.vectors.push_back(make_field("embedding", tig_gamma::kVector, &data[i * kDim], kDim * sizeof(float)));
      vexdb.AddDocV2Func(engine, &doc);
    }
  };
  auto t = Clock::now();
  add(0, before);
  const double add_ms_before = ms_since(t);
  // Truth for this phase covers only the vectors added so far, so its recall measures the
  // untrained search alone.
  const auto exact_before = exact_top(data, before, queries, nq);
  EngineRun untrained = time_engine(engine, queries, nq);
  // docs/s is count / ms × 1000, e.g. 9,999 docs in 2,000 ms give about 5,000 docs/s.
  std::printf("AddDocV2: %.0f docs/s (first %zu)\n", before / add_ms_before * 1000, before);
  std::printf("exact (%zu vectors): IP p50 %.2f ms p99 %.2f ms, L2 p50 %.2f ms p99 %.2f ms, recall@10 %.3f\n", before,
              untrained.ip.p50, untrained.ip.p99, untrained.l2.p50, untrained.l2.p99, recall(exact_before, untrained.ids));

  t = Clock::now();
  // These adds cross indexing_count, so training runs alongside them and weighs on the rate
  // printed below.
  add(before, n);
  const double add_ms_rest = ms_since(t);
  std::printf("AddDocV2: %.0f docs/s (remaining %zu, training running beside)\n", (n - before) / add_ms_rest * 1000,
              n - before);
  // Blocks until the IVF-PQ index serves. The first time printed is the wait after the last add;
  // the second counts from the start of these adds.
  const int ready = wait_index(engine);
  std::printf("IVF-PQ ready %d, %.1f s after the last add (%.1f s after the threshold)\n", ready, ms_since(t) / 1000 - add_ms_rest / 1000,
              ms_since(t) / 1000);
  // After training, recall is measured against exact search over all n vectors.
  EngineRun trained = time_engine(engine, queries, nq);
  std::printf("vexdb IVF-PQ+rerank: IP p50 %.3f ms p99 %.3f ms, L2 p50 %.3f ms p99 %.3f ms, recall@10 %.3f\n",
              trained.ip.p50, trained.ip.p99, trained.l2.p50, trained.l2.p99, recall(truth, trained.ids));
  close(engine);
  std::filesystem::remove_all(dir);

  // Peers: bare FAISS.
  {
    // Exact search is the truth itself, so its recall is 1 by construction. Queries go one at a
    // time to match the engine's per-query latency.
    faiss::IndexFlatIP flat(kDim);
    flat.add(static_cast<faiss::Index::idx_t>(n), data.data());
    std::vector<double> times;
    std::vector<float> d(kTop);
    std::vector<faiss::Index::idx_t> l(kTop);
    for (size_t i = 0; i < nq; ++i) {
      const auto s = Clock::now();
      flat.search(1, &queries[i * kDim], kTop, d.data(), l.data());
      times.push_back(ms_since(s));
    }
    const auto p = percentiles(times);
    std::printf("faiss IndexFlatIP: p50 %.2f ms p99 %.2f ms, recall@10 1.000\n", p.p50, p.p99);
  }
  {
    faiss::IndexFlatL2 quantizer(kDim);
    // 256 inverted lists and 16 sub-quantizers of 8 bits, i.e. 16 bytes of code per vector. The
    // flat L2 quantizer makes the index's metric L2.
    faiss::IndexIVFPQ ivf(&quantizer, kDim, 256, 16, 8);
    // Trained on what the engine trains on: the vectors stored when the
    // table reaches indexing_count.
    const size_t train = std::min<size_t>(n, 10000);
    std::vector<float> sample(data.begin(), data.begin() + train * kDim);
    // Caps k-means at 256 points per centroid, 65,536 points for 256 lists. That is more than the
    // 10,000 used here, so the whole sample trains.
    ivf.cp.max_points_per_centroid = 256;
    const auto s0 = Clock::now();
    ivf.train(static_cast<faiss::Index::idx_t>(sample.size() / kDim), sample.data());
    const double train_s = ms_since(s0) / 1000;
    // 32 of the 256 lists are probed per query.
    ivf.nprobe = 32;
    // IndexRefineFlat keeps the raw vectors and reranks the IVF-PQ candidates by exact distance.
    faiss::IndexRefineFlat refine(&ivf);
    refine.k_factor = 100;  // 1,000 candidates for the top 10, as the engine
    refine.add(static_cast<faiss::Index::idx_t>(n), data.data());
    std::vector<double> times;
    std::vector<std::vector<int64_t>> got;
    std::vector<float> d(kTop);
    std::vector<faiss::Index::idx_t> l(kTop);
    for (size_t i = 0; i < nq; ++i) {
      const auto s = Clock::now();
      refine.search(1, &queries[i * kDim], kTop, d.data(), l.data());
      times.push_back(ms_since(s));
      got.emplace_back(l.begin(), l.end());
    }
    const auto p = percentiles(times);
    // Recall uses the inner-product truth; for unit vectors the L2 order is the same.
    std::printf("faiss IVFPQ256x16 + IndexRefineFlat(k_factor 100): train %.1f s, p50 %.3f ms p99 %.3f ms (L2), recall@10 %.3f\n",
                train_s, p.p50, p.p99, recall(truth, got));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Line-buffered stdout shows each result as soon as it is printed, even when piped.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // One OpenBLAS thread in this process too (the engine sets the same):
  // its spinning threads beside OpenMP's slow training down many times.
  using SetThreads = void (*)(int);
  // dlsym finds openblas_set_num_threads only when OpenBLAS is loaded; otherwise nothing is
  // changed.
  if (auto set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) set(1);
  size_t n = 100000, nq = 200;
  std::string which = "both";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--n") n = std::stoul(argv[i + 1]);
    if (flag == "--queries") nq = std::stoul(argv[i + 1]);
    if (flag == "--data") which = argv[i + 1];
  }
  std::string error;
  const std::string self = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  // The library is tried under the build root, then beside the binary; the error printed comes
  // from the last attempt.
  if (!load_vector_engine_library(self + "/..", error) && !load_vector_engine_library(self, error)) {
    std::fprintf(stderr, "cannot load libvexdb: %s\n", error.c_str());
    return 1;
  }
  std::printf("vexdb_bench: Release build, %u hardware threads\n", std::thread::hardware_concurrency());
  // --data random runs only the random set and clustered only the clustered set; any other value
  // runs both.
  if (which != "clustered") run("random", n, nq, false);
  if (which != "random") run("clustered", n, nq, true);
  return 0;
}

// Full-text indexing benchmark: tokenizer throughput, addDocument with one
// and two adding threads (service settings: 32768-page seals, realtime
// seals, persistence into an index directory), the final seal and persist,
// bytes on disk per page, load_index time (resident and offloaded) and
// resident memory per page; SQLite FTS5 indexes the same pages as a peer.
//
//   index_bench [--pages N] [--dir DIR] [--no-fts5] [--threads N]
//   index_bench --load INDEX_DIR
//
// --threads N runs only the N-thread indexing (default: 1, then 2).
// --load only loads an index directory kept by an earlier run (DIR/index-1)
// in each load form and reports resident and heap bytes per page.
//
// The corpus and the index directories live in a temporary directory that
// is removed at the end (or in DIR, kept).
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/text_search/corpus.h"
#include "text_search/inverted_index.h"
#include "text_search/text_processor.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU seconds used by the whole process (all threads): on a shared machine
// the wall clock also counts the time other programs held the cores.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

uint64_t tree_bytes(const std::string& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  return total;
}

double resident_mib() {
  malloc_trim(0);
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// Peak resident size of the process since the last `reset_peak_resident`
// (VmHWM), in MiB; 0 when the kernel does not say.
double peak_resident_mib() {
  double kib = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "VmHWM: %lf kB", &kib) == 1) break;
    std::fclose(f);
  }
  return kib / 1024;
}

void reset_peak_resident() {
  malloc_trim(0);
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// Bytes the allocator has handed out and not taken back.
double heap_in_use_mib() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1 << 20);
}

// Loads `indexDir` once in each load form (texts and metadata resident, then
// left on disk) and prints the time and the resident and heap bytes per
// page the loaded index adds.
void report_loads(const std::string& indexDir) {
  for (bool offloaded : {false, true}) {
    const double before = resident_mib();
    const double heapBefore = heap_in_use_mib();
    auto index = std::make_unique<InvertedIndex>(32768, 32768, std::chrono::milliseconds(0), 32);
    index->setResidentBudget(offloaded ? 1 : SIZE_MAX);
    const auto start = Clock::now();
    index->load_index(indexDir);
    const double s = seconds_since(start);
    const double after = resident_mib();
    const int pages = index->getView().totalDocs;
    const double perPage = 1024.0 / static_cast<double>(std::max(pages, 1));
    std::printf("load_index (%s): %.2f s, %d pages, %zu segments, resident %.2f KB/page, heap %.2f KB/page\n",
                offloaded ? "offloaded" : "full", s, pages, index->getView().segments.size(),
                (after - before) * perPage, (heap_in_use_mib() - heapBefore) * perPage);
  }
}

struct AddRun {
  double addSeconds = 0;
  double addCpuSeconds = 0;
  double commitSeconds = 0;
  uint64_t diskBytes = 0;
  double residentBeforeMib = 0;
  double peakMib = 0;  // peak resident size while adding and committing
  std::vector<double> latenciesUs;
};

AddRun index_pages(const std::vector<bench_corpus::Page>& pages, const std::string& dir, int threads) {
  AddRun run;
  reset_peak_resident();
  run.residentBeforeMib = resident_mib();
  auto index = std::make_unique<InvertedIndex>(32768, 32768, std::chrono::milliseconds(180000), 32);
  index->load_index(dir);
  std::vector<std::vector<double>> latencies(static_cast<size_t>(threads));
  const auto start = Clock::now();
  const double cpuStart = process_cpu_seconds();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto& mine = latencies[static_cast<size_t>(t)];
      mine.reserve(pages.size() / static_cast<size_t>(threads) + 1);
      for (size_t i = static_cast<size_t>(t); i < pages.size(); i += static_cast<size_t>(threads)) {
        const auto before = Clock::now();
        index->addDocument(pages[i].doc, pages[i].meta);
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
      }
    });
  }
  for (auto& w : workers) w.join();
  run.addSeconds = seconds_since(start);
  run.addCpuSeconds = process_cpu_seconds() - cpuStart;
  const auto commitStart = Clock::now();
  index->commit();
  run.commitSeconds = seconds_since(commitStart);
  run.peakMib = peak_resident_mib();
  run.diskBytes = tree_bytes(dir);
  for (auto& l : latencies) run.latenciesUs.insert(run.latenciesUs.end(), l.begin(), l.end());
  std::sort(run.latenciesUs.begin(), run.latenciesUs.end());
  return run;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())))];
}

struct Fts5Run {
  double seconds = 0;
  double cpuSeconds = 0;
  uint64_t diskBytes = 0;
};

Fts5Run fts5_pages(const std::vector<bench_corpus::Page>& pages, const std::string& path) {
  Fts5Run run;
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return run;
  sqlite3_exec(db,
               "CREATE VIRTUAL TABLE pages USING fts5(key, title, abstract, creators, tags, collections, text);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO pages VALUES (?, ?, ?, ?, ?, ?, ?);", -1, &insert, nullptr);
  auto joined = [](const std::vector<std::string>& list) {
    std::string s;
    for (const auto& e : list) s += e + " ";
    return s;
  };
  const auto start = Clock::now();
  const double cpuStart = process_cpu_seconds();
  sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
  for (size_t i = 0; i < pages.size(); ++i) {
    const auto& p = pages[i];
    const std::string fields[] = {p.meta.key,           p.meta.title,           p.meta.abstract,
                                  joined(p.meta.creators), joined(p.meta.tags), joined(p.meta.collections),
                                  p.doc.text};
    for (int f = 0; f < 7; ++f) sqlite3_bind_text(insert, f + 1, fields[f].data(), static_cast<int>(fields[f].size()), SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
    if (i % 1000 == 999) {
      sqlite3_exec(db, "COMMIT; BEGIN;", nullptr, nullptr, nullptr);
    }
  }
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  run.seconds = seconds_since(start);
  run.cpuSeconds = process_cpu_seconds() - cpuStart;
  sqlite3_finalize(insert);
  sqlite3_close(db);
  run.diskBytes = fs::file_size(path);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  size_t count = 100000;
  std::string dir;
  bool fts5 = true;
  std::vector<int> threadCounts = {1, 2};
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--pages") && i + 1 < argc) count = std::stoul(argv[++i]);
    else if (!std::strcmp(argv[i], "--dir") && i + 1 < argc) dir = argv[++i];
    else if (!std::strcmp(argv[i], "--no-fts5")) fts5 = false;
    else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) threadCounts = {std::stoi(argv[++i])};
    else if (!std::strcmp(argv[i], "--load") && i + 1 < argc) {
      report_loads(argv[++i]);
      return 0;
    }
  }
  const bool keep = !dir.empty();
  if (!keep) {
    char pattern[] = "/tmp/index_bench.XXXXXX";
    dir = mkdtemp(pattern);
  }
  fs::create_directories(dir);

  std::printf("index_bench: %zu pages, %u hardware threads, %s build, dir %s\n", count,
              std::thread::hardware_concurrency(),
#ifdef NDEBUG
              "release",
#else
              "debug",
#endif
              dir.c_str());

  auto start = Clock::now();
  bench_corpus::Corpus corpus;
  std::vector<bench_corpus::Page> pages;
  pages.reserve(count);
  uint64_t textBytes = 0;
  for (size_t i = 0; i < count; ++i) {
    pages.push_back(corpus.page(static_cast<int>(i)));
    textBytes += pages.back().doc.text.size();
  }
  const double mb = static_cast<double>(textBytes) / 1e6;
  std::printf("corpus: %.1f MB of page text (%.0f bytes/page), generated in %.1f s\n", mb,
              static_cast<double>(textBytes) / static_cast<double>(count), seconds_since(start));

  {
    start = Clock::now();
    const double cpuStart = process_cpu_seconds();
    size_t terms = 0;
    for (const auto& p : pages) terms += TextProcessor::process(p.doc.text).size();
    const double s = seconds_since(start);
    const double cpu = process_cpu_seconds() - cpuStart;
    std::printf("tokenizer (process, 1 thread): %.1f MB/s, %.0f pages/s (CPU %.1f s: %.1f MB/CPU-s), %.0f terms/page\n",
                mb / s, static_cast<double>(count) / s, cpu, mb / cpu,
                static_cast<double>(terms) / static_cast<double>(count));
  }

  if (fts5) {
    const Fts5Run run = fts5_pages(pages, dir + "/fts5.db");
    std::printf("sqlite fts5 (1 thread): %.1f s, %.0f pages/s, %.1f MB/s (CPU %.1f s: %.0f pages/CPU-s), %.2f KB/page on disk\n",
                run.seconds, static_cast<double>(count) / run.seconds, mb / run.seconds, run.cpuSeconds,
                static_cast<double>(count) / run.cpuSeconds,
                static_cast<double>(run.diskBytes) / 1024.0 / static_cast<double>(count));
    fs::remove(dir + "/fts5.db");
  }

  for (int threads : threadCounts) {
    const std::string indexDir = dir + "/index-" + std::to_string(threads);
    const AddRun run = index_pages(pages, indexDir, threads);
    std::printf(
        "addDocument (%d thread%s): %.1f s, %.0f pages/s, %.1f MB/s (CPU %.1f s: %.0f pages/CPU-s); latency p50 %.0f us, p99 %.0f us, max %.0f ms; "
        "final seal+persist %.2f s; %.2f KB/page on disk; peak resident %.0f MiB (%.0f MiB above the start)\n",
        threads, threads > 1 ? "s" : "", run.addSeconds, static_cast<double>(count) / run.addSeconds,
        mb / run.addSeconds, run.addCpuSeconds, static_cast<double>(count) / run.addCpuSeconds, percentile(run.latenciesUs, 0.5), percentile(run.latenciesUs, 0.99),
        run.latenciesUs.empty() ? 0.0 : run.latenciesUs.back() / 1000.0, run.commitSeconds,
        static_cast<double>(run.diskBytes) / 1024.0 / static_cast<double>(count), run.peakMib,
        run.peakMib - run.residentBeforeMib);
  }

  pages.clear();
  pages.shrink_to_fit();
  report_loads(dir + "/index-" + std::to_string(threadCounts.front()));

  if (!keep) fs::remove_all(dir);
  return 0;
}

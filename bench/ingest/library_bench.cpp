// A Zotero-shaped library end to end: how fast "/init" answers, the time
// until "indexStatus" says "ready", pages per second, and how well a paper
// is found again from two or three rare words remembered from one page.
//
// Library (generated in a temporary folder, fixed seed): N items (default
// 1,000) of 10 to 20 pages, words drawn from a Zipf-shaped vocabulary so that
// every page holds a few rare words. Every 20th item is a folder with a
// ".zotero-ft-cache" and no PDF: every second of those is a linked file whose
// cache keeps form feeds between pages, the others a snapshot cache of one
// block of text. Of the others, every second holds a cache beside its PDF
// (every fifth of those caches keeps form feeds between pages, the rest are
// one block of text, as Zotero writes them); the rest hold a PDF alone.
//
// Peer, timed in the same run: pdftotext over the same PDFs, two processes
// at once, plus reading every cache file.
// Quality: one query per item (two or three words of one page that are
// rarest in the library), the item's rank in "search"; MRR@10 for items with
// a cache and for items without one, and for each kind of item.
// Profile: CPU seconds from "/init" until "ready" of the service's threads by
// name (threads that ended are counted from their last sample), of its PDF
// workers (reaped children) and of the embedding server, beside the peer's.
//
// Run: <build>/bench/library_bench [items]
// The service is LUMENFOLD_AGENT, else the lumenfold-agent of this program's
// build tree; it runs on a free port with a temporary root directory and
// LUMENFOLD_INDEX_WORKERS (default 2) PDF workers. Other settings are the
// service's own unless given in the environment (for instance
// LUMENFOLD_REALTIME_SEARCH_MS=200 seals pages for search every 0.2 s instead
// of every 5 s).
#include <httplib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/build_tree.h"
#include "bench/ingest/bench_service.h"
#include "bench/ingest/process_cpu.h"
#include "bench/ingest/service_client.h"
#include "bench/ingest/zotero_library.h"

namespace fs = std::filesystem;
using Clock = BenchClock;
using nlohmann::json;

namespace {

double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<std::string> program = build_tree_program("LUMENFOLD_AGENT", "lumenfold-agent");
  if (!program) return 2;
  const int item_count = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 1000;

  char pattern[] = "/tmp/lumenfold-library-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string base = pattern;
  const std::string storage = base + "/Zotero/storage";
  const std::string root = base + "/root";

  GeneratedLibrary library = generate_zotero_library(item_count, storage);
  const std::vector<LibraryItem>& items = library.items;
  const std::vector<std::string>& pdfs = library.pdfs;
  const std::vector<std::string>& caches = library.caches;
  const int pdf_pages = library.pdf_pages;
  const int cache_only_pages = library.cache_only_pages;
  const int total_pages = pdf_pages + cache_only_pages;
  std::printf("library: %d items, %zu PDFs (%d pages), %zu caches, %d cache-only items (%d pages)\n", item_count,
              pdfs.size(), pdf_pages, caches.size(), item_count / 20, cache_only_pages);

  // Peer: pdftotext, two processes at once, plus reading the caches.
  const double peer_cpu_before = children_cpu_seconds();
  auto start = Clock::now();
  size_t next = 0;
  std::vector<pid_t> busy;
  while (next < pdfs.size() || !busy.empty()) {
    while (busy.size() < 2 && next < pdfs.size()) busy.push_back(start_program({"pdftotext", "-q", pdfs[next++], "/dev/null"}));
    const pid_t done = waitpid(-1, nullptr, 0);
    busy.erase(std::remove(busy.begin(), busy.end(), done), busy.end());
  }
  size_t cache_bytes = 0;
  for (const std::string& cache : caches) {
    std::ifstream in(cache, std::ios::binary);
    cache_bytes += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()).size();
  }
  const double peer_seconds = seconds_since(start);
  const double peer_cpu = children_cpu_seconds() - peer_cpu_before;
  std::printf("peer (pdftotext x2 + %.1f MB of caches): %.2f s, %.0f pages/s, pdftotext CPU %.1f s\n",
              cache_bytes / 1e6, peer_seconds, total_pages / peer_seconds, peer_cpu);

  const int port = free_loopback_port();
  setenv("QUIREWISE_ROOT_DIR", root.c_str(), 1);
  if (std::getenv("LUMENFOLD_INDEX_WORKERS") == nullptr) setenv("LUMENFOLD_INDEX_WORKERS", "2", 1);
  // The service's embedding server gets a port of its own: another one on
  // the default port would otherwise answer for it, or keep it from starting.
  if (std::getenv("LUMENFOLD_EMBEDDING_PORT") == nullptr) {
    setenv("LUMENFOLD_EMBEDDING_PORT", std::to_string(free_loopback_port()).c_str(), 1);
  }
  const pid_t service = start_program({*program, "--port", std::to_string(port)});
  httplib::Client client("127.0.0.1", port);
  wait_until_serving(client, service);
  // Let start-up load the (empty) indexes before the clock starts.
  wait_for_index_status(client, service, "", 5, [](const json&) {});

  ThreadSamples before;
  sample_threads(service, before);
  const long workers_before = reaped_children_ticks(service);
  const long embedding_before = children_ticks(service, "embedding-serve");
  ThreadSamples during = before;
  start = Clock::now();
  auto answer = client.Post("/init", json({{"zotero_data_dir", base + "/Zotero"}}).dump(), "application/json");
  const double answer_seconds = seconds_since(start);
  double last_report = 0;
  const json status = wait_for_index_status(client, service, "ready", 1800, [&](const json& now) {
    if (seconds_since(start) - last_report >= 5 && now.is_object() && now.contains("progress")) {
      last_report = seconds_since(start);
      std::printf("  %.0f s: progress %s\n", last_report, now["progress"].dump().c_str());
    }
    sample_threads(service, during);
  });
  const double ready_seconds = seconds_since(start);
  const auto ready_time = Clock::now();
  const long vector_at_ready = vector_work_ticks(service);
  sample_threads(service, during);
  const double workers_cpu = ticks_to_seconds(reaped_children_ticks(service) - workers_before);
  const double embedding_cpu = ticks_to_seconds(children_ticks(service, "embedding-serve") - embedding_before);
  std::printf("/init answered in %.1f ms (%s)\n", answer_seconds * 1000, answer ? answer->body.c_str() : "no answer");
  std::printf("/init until ready: %.2f s, %.0f pages/s (%.2fx the peer's rate), status %s\n", ready_seconds,
              total_pages / ready_seconds, peer_seconds / ready_seconds, status.dump().c_str());

  std::map<std::string, double> cpu_by_name;
  double service_cpu = 0;
  for (const auto& [tid, sample] : during.by_tid) {
    const auto earlier = before.by_tid.find(tid);
    const double seconds = ticks_to_seconds(sample.second - (earlier == before.by_tid.end() ? 0 : earlier->second.second));
    cpu_by_name[sample.first] += seconds;
    service_cpu += seconds;
  }
  std::printf("CPU from /init until ready: service %.1f s, PDF workers %.1f s, embedding server %.1f s; "
              "all %.1f s (%.2fx the peer's %.1f s)\n",
              service_cpu, workers_cpu, embedding_cpu, service_cpu + workers_cpu + embedding_cpu,
              (service_cpu + workers_cpu + embedding_cpu) / peer_cpu, peer_cpu);
  for (const auto& [name, seconds] : cpu_by_name) {
    if (seconds >= 0.05) std::printf("  thread %-16s %6.1f s\n", name.c_str(), seconds);
  }

  // Known-item quality. The job's end seals what it added, so every page is
  // searchable at "ready"; the pause covers a realtime seal besides.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // Groups: 0 PDF alone, 1 PDF and cache, 2 cache alone with form feeds,
  // 3 cache alone without.
  const char* group_names[4] = {"PDF alone", "PDF and cache", "cache alone, form feeds", "cache alone, one block"};
  double reciprocal[4] = {0, 0, 0, 0};
  int counted[4] = {0, 0, 0, 0};
  int missing = 0;
  for (const LibraryItem& item : items) {
    const json found = rpc(client, "search", {{"source", "zotero"}, {"targets", {"items"}}, {"query", item.query}, {"k", 10}});
    double rr = 0;
    if (found.is_object() && found["results"].is_array()) {
      for (size_t r = 0; r < found["results"].size(); ++r) {
        if (found["results"][r].value("id", "") == item.key) {
          rr = 1.0 / static_cast<double>(r + 1);
          break;
        }
      }
    }
    if (rr == 0) ++missing;
    const int group = !item.has_pdf ? (item.form_feeds ? 2 : 3) : item.has_cache ? 1 : 0;
    reciprocal[group] += rr;
    ++counted[group];
  }
  const int with_cache = counted[1] + counted[2] + counted[3];
  std::printf("known-item MRR@10: items with a cache %.3f (%d), without %.3f (%d); %d queries missed the top 10\n",
              with_cache ? (reciprocal[1] + reciprocal[2] + reciprocal[3]) / with_cache : 0.0, with_cache,
              counted[0] ? reciprocal[0] / counted[0] : 0.0, counted[0], missing);
  for (int g = 0; g < 4; ++g) {
    std::printf("  %s: %.3f (%d items)\n", group_names[g], counted[g] ? reciprocal[g] / counted[g] : 0.0, counted[g]);
  }

  // Page embedding yields to indexing and catches up afterwards.
  const double embedding_since_ready = seconds_since(ready_time);
  const EmbeddingCatchUp catch_up = wait_for_page_embedding(service);
  std::printf("page embedding went on until %.1f s after ready (%.1f CPU s after ready, server included)\n",
              embedding_since_ready + catch_up.seconds, ticks_to_seconds(vector_work_ticks(service) - vector_at_ready));

  std::ifstream log(root + "/lumenfold-agent.log");
  for (std::string line; std::getline(log, line);) {
    if (line.find("embedding server not ready") != std::string::npos) std::printf("service log: %s\n", line.c_str());
  }

  kill(service, SIGTERM);
  waitpid(service, nullptr, 0);
  fs::remove_all(base);
  return 0;
}

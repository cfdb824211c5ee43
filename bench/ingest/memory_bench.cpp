// Memory of the service over a library's life: resident bytes (VmRSS) and
// the peak (VmHWM) from /proc/<pid>/status of the real service when it
// starts, while "/init" indexes a generated Zotero library, at "ready", a few
// seconds later (idle), during a search load, once page embedding (which
// runs behind indexing) has caught up, and all of it again after a restart
// that loads the stored index. The index directory's bytes on disk
// give the on-disk bytes per page.
//
// Library: bench/ingest/zotero_library.h with N items (default 1,000) of 13
// to 25 pages (about 19,000 pages of 3.3 KB); every item folder holds a PDF,
// a cache or both.
// Search load: every item's known-item query ("search", top 10) from two
// client threads, twice over.
// Peer, in the same run: SQLite FTS5 indexing the same page texts (table
// fts5(key, text), a transaction per 1,000 pages) in one child process; its
// VmRSS and VmHWM at the end and the size of its database file.
//
// Run: <build>/bench/memory_bench [items]
// The service is LUMENFOLD_AGENT, else the lumenfold-agent of this program's
// build tree; it runs on a free port with a temporary root directory,
// LUMENFOLD_INDEX_WORKERS (default 2) PDF workers and the environment's
// LUMENFOLD_RESIDENT_BUDGET (unset: the service's default). PDF worker
// processes are not counted: each is a separate process that ends with its
// job.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/build_tree.h"
#include "bench/ingest/bench_service.h"
#include "bench/ingest/process_cpu.h"
#include "bench/ingest/service_client.h"
#include "bench/ingest/zotero_library.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Rss {
  double rss_mb = 0;
  double hwm_mb = 0;
  // VmRSS split: anonymous memory (the heap) and mapped files (index
  // postings, the vector tables' raw vectors, the program itself).
  double anon_mb = 0;
  double file_mb = 0;
};

// VmRSS and VmHWM of `pid` in MiB (zeros when it is gone).
Rss read_rss(pid_t pid) {
  Rss rss;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss.rss_mb = std::atof(line.c_str() + 6) / 1024.0;
    if (line.rfind("VmHWM:", 0) == 0) rss.hwm_mb = std::atof(line.c_str() + 6) / 1024.0;
    if (line.rfind("RssAnon:", 0) == 0) rss.anon_mb = std::atof(line.c_str() + 8) / 1024.0;
    if (line.rfind("RssFile:", 0) == 0) rss.file_mb += std::atof(line.c_str() + 8) / 1024.0;
    if (line.rfind("RssShmem:", 0) == 0) rss.file_mb += std::atof(line.c_str() + 9) / 1024.0;
  }
  return rss;
}

// Samples VmRSS of `pid` every 50 ms on its own thread and keeps the largest
// sample (with its split). With MEMORY_BENCH_SERIES set to a file, one line
// a second goes there too: seconds since the sampler started, VmRSS,
// anonymous, mapped files (MiB).
class RssSampler {
 public:
  explicit RssSampler(pid_t pid)
      : thread_([this, pid] {
          const char* seriesPath = std::getenv("MEMORY_BENCH_SERIES");
          std::FILE* series = seriesPath ? std::fopen(seriesPath, "a") : nullptr;
          const auto started = std::chrono::steady_clock::now();
          auto nextLine = started;
          while (!stop_) {
            const Rss now = read_rss(pid);
            {
              std::lock_guard<std::mutex> lock(mutex_);
              if (now.rss_mb > max_.rss_mb) max_ = now;
            }
            const auto at = std::chrono::steady_clock::now();
            if (series && at >= nextLine) {
              std::fprintf(series, "%.1f %.1f %.1f %.1f\n", std::chrono::duration<double>(at - started).count(),
                           now.rss_mb, now.anon_mb, now.file_mb);
              nextLine += std::chrono::seconds(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
          if (series) std::fclose(series);
        }) {}
  ~RssSampler() { stop(); }
  Rss stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    return max_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  Rss max_;
  std::thread thread_;
};

// The bytes of every file under a full-text index directory of the root.
uint64_t index_bytes(const std::string& root) {
  uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().string().find("text-index/") != std::string::npos)
      total += it->file_size(ec);
  }
  return total;
}

// Runs every item's query from two threads, `rounds` times; returns the
// number of answers that held results.
int search_load(int port, const std::vector<LibraryItem>& items, int rounds) {
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 2; ++t) {
    clients.emplace_back([&, t] {
      httplib::Client client("127.0.0.1", port);
      for (int r = 0; r < rounds; ++r) {
        for (size_t i = static_cast<size_t>(t); i < items.size(); i += 2) {
          const json found =
              rpc(client, "search", {{"source", "zotero"}, {"targets", {"items"}}, {"query", items[i].query}, {"k", 10}});
          if (found.is_object() && found["results"].is_array() && !found["results"].empty()) ++answered;
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  return answered.load();
}

struct PeerRun {
  Rss rss;
  uint64_t db_bytes = 0;
  double seconds = 0;
};

// The peer's process: indexes the pages of `pages_path` (each a uint32
// length of the key, the key, a uint32 length of the text, the text) into
// an FTS5 table at `db_path` and writes its own VmRSS and VmHWM into
// `report_path`.
int run_fts5_peer(const std::string& db_path, const std::string& pages_path, const std::string& report_path) {
  std::ifstream in(pages_path, std::ios::binary);
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) return 1;
  sqlite3_exec(db, "CREATE VIRTUAL TABLE pages USING fts5(key, text);", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO pages VALUES (?, ?);", -1, &insert, nullptr);
  sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
  auto read_field = [&in](std::string& out) {
    uint32_t length = 0;
    if (!in.read(reinterpret_cast<char*>(&length), sizeof length)) return false;
    out.resize(length);
    return static_cast<bool>(in.read(out.data(), length));
  };
  size_t rows = 0;
  for (std::string key, text; read_field(key) && read_field(text);) {
    sqlite3_bind_text(insert, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
    if (++rows % 1000 == 0) sqlite3_exec(db, "COMMIT; BEGIN;", nullptr, nullptr, nullptr);
  }
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  const Rss own = read_rss(getpid());
  std::ofstream(report_path) << own.rss_mb << " " << own.hwm_mb << "\n";
  return 0;
}

// SQLite FTS5 over the same page texts in a fresh process (this program
// started again), so that none of this driver's memory counts for it.
PeerRun fts5_peer(const std::vector<LibraryItem>& items, const std::string& dir) {
  PeerRun run;
  const std::string pages_path = dir + "/peer-pages.bin";
  {
    std::ofstream out(pages_path, std::ios::binary);
    auto write_field = [&out](const std::string& field) {
      const uint32_t length = static_cast<uint32_t>(field.size());
      out.write(reinterpret_cast<const char*>(&length), sizeof length);
      out.write(field.data(), length);
    };
    for (const LibraryItem& item : items) {
      for (const auto& lines : item.pages) {
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        write_field(item.key);
        write_field(text);
      }
    }
  }
  const std::string db_path = dir + "/fts5.db";
  const std::string report_path = dir + "/peer-rss.txt";
  const auto start = BenchClock::now();
  const pid_t child = start_program({"/proc/self/exe", "--fts5-peer", db_path, pages_path,
                                     report_path});
  waitpid(child, nullptr, 0);
  run.seconds = seconds_since(start);
  std::ifstream(report_path) >> run.rss.rss_mb >> run.rss.hwm_mb;
  std::error_code ec;
  const uintmax_t size = fs::file_size(db_path, ec);
  run.db_bytes = ec ? 0 : size;
  return run;
}

void print_row(const char* what, const Rss& rss) {
  std::printf("| %s | %.1f | %.1f | %.1f | %.1f |\n", what, rss.rss_mb, rss.hwm_mb, rss.anon_mb, rss.file_mb);
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<std::string> program = build_tree_program("LUMENFOLD_AGENT", "lumenfold-agent");
  if (!program) return 2;
  if (argc == 5 && std::string(argv[1]) == "--fts5-peer") return run_fts5_peer(argv[2], argv[3], argv[4]);
  const int item_count = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 1000;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each row as soon as it is measured

  char pattern[] = "/tmp/lumenfold-memory-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string base = pattern;
  const std::string root = base + "/root";
  const GeneratedLibrary library = generate_zotero_library(item_count, base + "/Zotero/storage", 13, 25);
  const int pages = library.pdf_pages + library.cache_only_pages;
  std::printf("library: %d items, %zu PDFs, %zu caches, %d pages; resident budget %s\n", item_count,
              library.pdfs.size(), library.caches.size(), pages,
              std::getenv("LUMENFOLD_RESIDENT_BUDGET") ? std::getenv("LUMENFOLD_RESIDENT_BUDGET") : "default");

  setenv("QUIREWISE_ROOT_DIR", root.c_str(), 1);
  if (std::getenv("LUMENFOLD_INDEX_WORKERS") == nullptr) setenv("LUMENFOLD_INDEX_WORKERS", "2", 1);
  const auto no_tick = [](const json&) {};

  std::printf("| moment | VmRSS MiB | VmHWM MiB | anonymous MiB | mapped files MiB |\n|---|---|---|---|---|\n");
  int port = free_loopback_port();
  pid_t service = start_program({*program, "--port", std::to_string(port)});
  auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
  wait_until_serving(*client, service);
  wait_for_index_status(*client, service, "", 10, no_tick);
  const Rss empty = read_rss(service);
  print_row("started, empty library", empty);

  const auto start = BenchClock::now();
  RssSampler indexing(service);
  client->Post("/init", json({{"zotero_data_dir", base + "/Zotero"}}).dump(), "application/json");
  const json status = wait_for_index_status(*client, service, "ready", 1800, no_tick);
  const double ready_seconds = seconds_since(start);
  const Rss indexing_max = indexing.stop();
  const Rss ready = read_rss(service);
  print_row("\"ready\"", ready);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  print_row("\"ready\" + 5 s idle", read_rss(service));
  RssSampler searching(service);
  const int answered = search_load(port, library.items, 2);
  const double search_max = searching.stop().rss_mb;
  const Rss after_search = read_rss(service);
  print_row("after the search load", after_search);
  // Page embedding catches up after "ready": the restart loads a library
  // whose pages are all embedded, as a user's later restart would.
  const EmbeddingCatchUp catch_up = wait_for_page_embedding(service);
  print_row("page embedding caught up", read_rss(service));
  const uint64_t disk = index_bytes(root);

  kill(service, SIGTERM);
  waitpid(service, nullptr, 0);
  port = free_loopback_port();
  const auto restart = BenchClock::now();
  service = start_program({*program, "--port", std::to_string(port)});
  client = std::make_unique<httplib::Client>("127.0.0.1", port);
  wait_until_serving(*client, service);
  wait_for_index_status(*client, service, "ready", 600, no_tick);
  const double load_seconds = seconds_since(restart);
  const Rss restarted = read_rss(service);
  print_row("restarted, \"ready\"", restarted);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const Rss restarted_idle = read_rss(service);
  print_row("restarted + 5 s idle", restarted_idle);
  RssSampler searching_again(service);
  const int answered_again = search_load(port, library.items, 2);
  const double search_again_max = searching_again.stop().rss_mb;
  print_row("restarted, after the search load", read_rss(service));
  kill(service, SIGTERM);
  waitpid(service, nullptr, 0);

  const PeerRun peer = fts5_peer(library.items, base);

  std::printf("indexing until \"ready\": %.1f s (%.0f pages/s), status %s; largest VmRSS sampled while indexing %.1f MiB "
              "(anonymous %.1f, mapped files %.1f)\n",
              ready_seconds, pages / ready_seconds, status.dump().c_str(), indexing_max.rss_mb, indexing_max.anon_mb,
              indexing_max.file_mb);
  std::printf("search load: %d of %zu answers with hits, largest VmRSS %.1f MiB; after restart %d, largest %.1f MiB\n",
              answered, 2 * library.items.size(), search_max, answered_again, search_again_max);
  std::printf("page embedding caught up %.1f s after the search load (%.1f CPU s meanwhile, server included)\n",
              catch_up.seconds, ticks_to_seconds(catch_up.ticks));
  std::printf("restart until \"ready\": %.1f s\n", load_seconds);
  std::printf("index on disk: %.1f MiB, %.2f KB/page; after restart the index adds %.2f KB/page resident "
              "(VmRSS restarted + idle minus started empty)\n",
              disk / 1048576.0, disk / 1024.0 / pages, (restarted_idle.rss_mb - empty.rss_mb) * 1024.0 / pages);
  std::printf("peer sqlite fts5 (one process, %.1f s): VmRSS %.1f MiB, VmHWM %.1f MiB at the end; database %.1f MiB, "
              "%.2f KB/page\n",
              peer.seconds, peer.rss.rss_mb, peer.rss.hwm_mb, peer.db_bytes / 1048576.0, peer.db_bytes / 1024.0 / pages);
  fs::remove_all(base);
  return 0;
}

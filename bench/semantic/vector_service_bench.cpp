// End-to-end semantic search on a running service: a documents job over
// generated Zotero cache items (one page each), the time from "ready" until
// every page has a vector in LumenFoldGeneral, then "/search" latency over a
// page table filled through "/add", with the full-text JSON-RPC "search" as
// the peer timed in the same run.
//
//   vector_service_bench [--pages 300] [--queries 200]
//
// Starts build/lumenfold-agent on free loopback ports with a temporary root
// and stops it at the end.
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/platform.h"
#include "bench/semantic/free_port.h"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Builds pages from 5,000 random lowercase words of 4 to 9 letters, with seed 4. Each page starts
// with a numbered title line and grows until it holds at least 2,500 characters.
std::vector<std::string> make_pages(size_t n) {
  std::mt19937 rng(4);
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 5000; ++i) {
    std::string w;
    for (int k = 0, len = 4 + static_cast<int>(rng() % 6); k < len; ++k) w.push_back(static_cast<char>('a' + rng() % 26));
    vocabulary.push_back(w);
  }
  std::vector<std::string> pages;
  for (size_t p = 0; p < n; ++p) {
    std::string text = "Generated paper " + std::to_string(p) + "\n";
    while (text.size() < 2500) text += vocabulary[rng() % vocabulary.size()] + " ";
    pages.push_back(std::move(text));
  }
  return pages;
}

// Takes the samples by value, so sorting leaves the caller's vector alone. p99 is index
// size*99/100 capped at the last, e.g. index 198 of 200.
void percentiles(const char* name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%s: p50 %.2f ms, p99 %.2f ms (%zu requests)\n", name, ms[ms.size() / 2],
              ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  size_t pages_wanted = 300, queries = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--pages") pages_wanted = std::stoul(argv[i + 1]);
    if (flag == "--queries") queries = std::stoul(argv[i + 1]);
  }
  const std::string build = fs::canonical("/proc/self/exe").parent_path().parent_path().string();
  const fs::path root = fs::temp_directory_path() / "vector_service_bench";
  // The root is removed first, so tables and logs left by an earlier run don't count toward the
  // sizes measured.
  fs::remove_all(root);
  const fs::path data = root / "zotero";
  const std::vector<std::string> pages = make_pages(pages_wanted);
  for (size_t i = 0; i < pages.size(); ++i) {
    char key[24];
    // Keys K0000000, K0000001 and so on each get a storage directory holding the page as its
    // .zotero-ft-cache file, in the layout of a Zotero data directory.
    std::snprintf(key, sizeof(key), "K%07zu", i);
    fs::create_directories(data / "storage" / key);
    std::ofstream(data / "storage" / key / ".zotero-ft-cache") << pages[i];
  }

  // The agent's port and the embedding port are taken separately. The environment is set before
  // the child starts so the child can inherit it.
  const int port = free_loopback_port();
  ::setenv("QUIREWISE_ROOT_DIR", (root / "root").c_str(), 1);
  ::setenv("LUMENFOLD_EMBEDDING_PORT", std::to_string(free_loopback_port()).c_str(), 1);
  ::setenv("LUMENFOLD_REALTIME_SEARCH_MS", "100", 1);
  auto child = start_child_process({build + "/lumenfold-agent", "--port", std::to_string(port)}, false, false);
  if (!child) return 1;
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  // Waits up to 200 × 50 ms for any reply to /ping; a Post result tests false only when no
  // response came.
  for (int i = 0; i < 200 && !client.Post("/ping", "", "application/json"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Let start-up open the vector tables and start the embedding server.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  const auto started = Clock::now();
  client.Post("/init", json{{"zotero_data_dir", data.string()}}.dump(), "application/json");
  const json status_call = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "indexStatus"}, {"params", {{"source", "zotero"}}}};
  // Polls indexStatus every 20 ms until its result reports ready; this loop has no time limit.
  for (;;) {
    auto r = client.Post("/rpc", status_call.dump(), "application/json");
    if (r && json::parse(r->body)["result"].value("status", "") == "ready") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double ready_s = seconds_since(started);
  // One local-documents record: 4 (length) + 4 (slot) + 4 + 4 (key) +
  // 4 (count) + 4 + 3 ("_id") + 2 (type) + 4 + 4 (value) = 37 bytes.
  const fs::path log = root / "root" / "vectors" / "default" / "LumenFoldGeneral" / "data" / "docs.log";
  const auto ready_at = Clock::now();
  std::error_code ec;
  // file_size with an error code fails while docs.log does not exist yet. The loop waits until the
  // log holds one 37-byte record per page, e.g. 11,100 bytes for 300 pages, or gives up after 600
  // s.
  while (fs::file_size(log, ec) < pages.size() * 37 || ec) {
    if (seconds_since(ready_at) > 600) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double embedded_s = seconds_since(ready_at);
  std::printf("vector_service_bench: %zu pages of ~2.5 KB, %u hardware threads\n", pages.size(),
              std::thread::hardware_concurrency());
  std::printf("documents job: ready after %.2f s; every page embedded %.2f s after ready (%zu log bytes)\n", ready_s,
              embedded_s, static_cast<size_t>(fs::file_size(log, ec)));

  json files = json::array();
  for (size_t i = 0; i < pages.size(); ++i)
    files.push_back({{"pageContent", pages[i]}, {"metadata", {{"id", i}, {"page_no", 1}, {"source", "bench.pdf"}}}});
  // The same pages go into a separate "bench" table through /add. A topn-1 search then polls its
  // Total until all pages are counted, for up to 6,000 × 20 ms.
  client.Post("/add", json{{"key", "bench"}, {"files", files}}.dump(), "application/json");
  for (int i = 0; i < 6000; ++i) {
    auto r = client.Post("/search", json{{"key", "bench"}, {"query", "x"}, {"topn", 1}}.dump(), "application/json");
    if (r && json::parse(r->body).value("Total", 0) >= static_cast<int>(pages.size())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<double> vector_ms, fulltext_ms;
  std::mt19937 rng(8);
  for (size_t q = 0; q < queries; ++q) {
    const std::string& page = pages[rng() % pages.size()];
    // The query is 40 characters from offset 30 of a random page, so it may start or end mid-word.
    // Both searches get the same text.
    const std::string query = page.substr(30, 40);
    auto t = Clock::now();
    client.Post("/search",
                json{{"key", "bench"}, {"query", query}, {"topn", 10}, {"show_fields", {"source", "page_no", "page_content"}}}.dump(),
                "application/json");
    vector_ms.push_back(seconds_since(t) * 1000);
    const json search_call = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "search"},
                              {"params", {{"source", "zotero"}, {"targets", {"x"}}, {"query", query}}}};
    t = Clock::now();
    // The full-text search is timed right after the vector search, so both see the same service
    // state.
    client.Post("/rpc", search_call.dump(), "application/json");
    fulltext_ms.push_back(seconds_since(t) * 1000);
  }
  percentiles("/search (embed + vector search + 10 page texts)", vector_ms);
  percentiles("peer: JSON-RPC search (full text)", fulltext_ms);
  ::kill(child->pid, SIGTERM);
  // The agent is sent SIGTERM and waited on before its root is removed.
  wait_child(child->pid);
  fs::remove_all(root);
  return 0;
}

// A Zotero-shaped library end to end: how fast "/init" answers, the time
// until "indexStatus" says "ready", pages per second, and how well a paper
// is found again from two or three rare words remembered from one page.
//
// Library (generated in a temporary folder, fixed seed): N items (default
// 1,000) of 10 to 20 pages, words drawn from a Zipf-shaped vocabulary so that
// every page holds a few rare words. Every 20th item is a folder with a
// ".zotero-ft-cache" and no PDF (a web snapshot); of the others, every
// second holds a cache beside its PDF (every fifth of those caches keeps
// form feeds between pages, the rest are one block of text, as Zotero
// writes them); the rest hold a PDF alone.
//
// Peer, timed in the same run: pdftotext over the same PDFs, two processes
// at once, plus reading every cache file.
// Quality: one query per item (two or three words of one page that are
// rarest in the library), the item's rank in "search"; MRR@10 for items with
// a cache and for items without one.
//
// Run: <build>/bench/library_bench [items]
// The service is LUMENFOLD_AGENT, else the lumenfold-agent of this program's
// build tree; it runs on a free port with a temporary root directory and
// LUMENFOLD_INDEX_WORKERS (default 2) PDF workers.
#include <httplib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
#include "bench/ingest/plain_pdf.h"

namespace fs = std::filesystem;
using Clock = BenchClock;
using nlohmann::json;

namespace {

constexpr int kVocabulary = 40000;
constexpr int kLinesPerPage = 40;
constexpr int kWordsPerLine = 12;

struct Item {
  std::string key;
  bool has_pdf = true;
  bool has_cache = false;
  bool form_feeds = false;
  std::vector<std::vector<std::string>> pages;  // lines of each page
  std::string query;
};

pid_t start_program(const std::vector<std::string>& arguments) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The programs' own output would bury the figures.
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
      dup2(null_fd, STDOUT_FILENO);
      dup2(null_fd, STDERR_FILENO);
    }
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

json rpc(httplib::Client& client, const std::string& method, const json& params) {
  const json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
  auto answer = client.Post("/rpc", request.dump(), "application/json");
  if (!answer) return json();
  json parsed = json::parse(answer->body, nullptr, false);
  return parsed.is_object() && parsed.contains("result") ? parsed["result"] : json();
}

std::string cache_text(const Item& item) {
  std::string text;
  for (size_t p = 0; p < item.pages.size(); ++p) {
    if (p > 0) text += item.form_feeds ? "\f" : "\n";
    for (const std::string& line : item.pages[p]) text += line + "\n";
  }
  return text;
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

  // Vocabulary and Zipf sampling (exponent 1): a few very common words, a
  // long tail of rare ones.
  std::mt19937 rng(20261213);
  std::vector<std::string> words;
  for (int i = 0; i < kVocabulary; ++i) {
    std::string word;
    const int length = 4 + static_cast<int>(rng() % 7);
    for (int c = 0; c < length; ++c) word += static_cast<char>('a' + rng() % 26);
    words.push_back(word);
  }
  std::vector<double> cumulative(kVocabulary);
  double sum = 0;
  for (int i = 0; i < kVocabulary; ++i) cumulative[i] = (sum += 1.0 / (i + 1));
  std::uniform_real_distribution<double> uniform(0, sum);

  std::vector<Item> items(item_count);
  std::map<std::string, int> page_frequency;
  int pdf_pages = 0;
  int cache_only_pages = 0;
  for (int i = 0; i < item_count; ++i) {
    Item& item = items[i];
    item.key = bench_item_key("LIB", i);
    item.has_pdf = i % 20 != 19;
    item.has_cache = !item.has_pdf || i % 2 == 0;
    item.form_feeds = item.has_cache && i % 10 == 0;
    item.pages.resize(10 + rng() % 11);
    for (auto& lines : item.pages) {
      std::set<std::string> seen;
      for (int l = 0; l < kLinesPerPage; ++l) {
        std::string line;
        for (int w = 0; w < kWordsPerLine; ++w) {
          const size_t rank = std::lower_bound(cumulative.begin(), cumulative.end(), uniform(rng)) - cumulative.begin();
          const std::string& word = words[std::min<size_t>(rank, kVocabulary - 1)];
          if (w > 0) line += ' ';
          line += word;
          if (seen.insert(word).second) ++page_frequency[word];
        }
        lines.push_back(line);
      }
    }
    (item.has_pdf ? pdf_pages : cache_only_pages) += static_cast<int>(item.pages.size());
  }
  // Queries: the two or three rarest words of one page.
  std::vector<std::string> pdfs;
  std::vector<std::string> caches;
  for (int i = 0; i < item_count; ++i) {
    Item& item = items[i];
    const auto& page = item.pages[rng() % item.pages.size()];
    std::vector<std::pair<int, std::string>> ranked;
    std::set<std::string> seen;
    for (const std::string& line : page) {
      std::istringstream in(line);
      for (std::string word; in >> word;) {
        if (seen.insert(word).second) ranked.emplace_back(page_frequency[word], word);
      }
    }
    std::sort(ranked.begin(), ranked.end());
    const size_t count = i % 3 == 0 ? 3 : 2;
    for (size_t w = 0; w < count && w < ranked.size(); ++w) item.query += (w > 0 ? " " : "") + ranked[w].second;

    const std::string folder = storage + "/" + item.key;
    fs::create_directories(folder);
    if (item.has_pdf) {
      write_plain_pdf(folder + "/paper.pdf", item.pages);
      pdfs.push_back(folder + "/paper.pdf");
    }
    if (item.has_cache) {
      std::ofstream(folder + "/.zotero-ft-cache", std::ios::binary) << cache_text(item);
      caches.push_back(folder + "/.zotero-ft-cache");
    }
  }
  const int total_pages = pdf_pages + cache_only_pages;
  std::printf("library: %d items, %zu PDFs (%d pages), %zu caches, %d cache-only items (%d pages)\n", item_count,
              pdfs.size(), pdf_pages, caches.size(), item_count / 20, cache_only_pages);

  // Peer: pdftotext, two processes at once, plus reading the caches.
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
  std::printf("peer (pdftotext x2 + %.1f MB of caches): %.2f s, %.0f pages/s\n", cache_bytes / 1e6, peer_seconds,
              total_pages / peer_seconds);

  const int port = free_loopback_port();
  setenv("QUIREWISE_ROOT_DIR", root.c_str(), 1);
  setenv("LUMENFOLD_REALTIME_SEARCH_MS", "200", 1);
  if (std::getenv("LUMENFOLD_INDEX_WORKERS") == nullptr) setenv("LUMENFOLD_INDEX_WORKERS", "2", 1);
  const pid_t service = start_program({*program, "--port", std::to_string(port)});
  httplib::Client client("127.0.0.1", port);
  for (int i = 0; i < 200 && child_running(service) && !client.Post("/ping", "", "text/plain"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Let start-up load the (empty) indexes before the clock starts.
  for (int i = 0; i < 100 && rpc(client, "indexStatus", {{"source", "zotero"}}).value("status", "") == "building"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  start = Clock::now();
  auto answer = client.Post("/init", json({{"zotero_data_dir", base + "/Zotero"}}).dump(), "application/json");
  const double answer_seconds = seconds_since(start);
  json status;
  double last_report = 0;
  for (;;) {
    status = rpc(client, "indexStatus", {{"source", "zotero"}});
    if (status.is_object() && status.value("status", "") == "ready") break;
    if (seconds_since(start) > 1800 || !child_running(service)) break;
    if (seconds_since(start) - last_report >= 5 && status.is_object() && status.contains("progress")) {
      last_report = seconds_since(start);
      std::printf("  %.0f s: progress %s\n", last_report, status["progress"].dump().c_str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double ready_seconds = seconds_since(start);
  std::printf("/init answered in %.1f ms (%s)\n", answer_seconds * 1000, answer ? answer->body.c_str() : "no answer");
  std::printf("/init until ready: %.2f s, %.0f pages/s (%.2fx the peer's rate), status %s\n", ready_seconds,
              total_pages / ready_seconds, peer_seconds / ready_seconds, status.dump().c_str());

  // Known-item quality; pages become searchable at the next realtime seal.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // Groups: 0 PDF alone, 1 PDF and cache, 2 cache alone.
  const char* group_names[3] = {"PDF alone", "PDF and cache", "cache alone"};
  double reciprocal[3] = {0, 0, 0};
  int counted[3] = {0, 0, 0};
  int missing = 0;
  for (const Item& item : items) {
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
    const int group = !item.has_pdf ? 2 : item.has_cache ? 1 : 0;
    reciprocal[group] += rr;
    ++counted[group];
  }
  const int with_cache = counted[1] + counted[2];
  std::printf("known-item MRR@10: items with a cache %.3f (%d), without %.3f (%d); %d queries missed the top 10\n",
              with_cache ? (reciprocal[1] + reciprocal[2]) / with_cache : 0.0, with_cache,
              counted[0] ? reciprocal[0] / counted[0] : 0.0, counted[0], missing);
  for (int g = 0; g < 3; ++g) {
    std::printf("  %s: %.3f (%d items)\n", group_names[g], counted[g] ? reciprocal[g] / counted[g] : 0.0, counted[g]);
  }

  kill(service, SIGTERM);
  waitpid(service, nullptr, 0);
  fs::remove_all(base);
  return 0;
}

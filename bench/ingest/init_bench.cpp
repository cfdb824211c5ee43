// Zotero library ingestion end to end: wall time and pages per second from
// POST "/init" until "indexStatus" says "ready", on the real service, next to
// the pdftotext tool run once per PDF over the same files; then "/init" once
// more over the unchanged library (a re-scan), timed against the first.
//
// Library (generated in a temporary folder, fixed seed): P item folders
// storage/<8-char key>/paper.pdf (default 200 papers of 15 pages, about 4 KB
// of text a page) and C item folders holding a ".zotero-ft-cache" (default
// 50, about 60 KB each) beside a PDF. Item-folder PDFs (those beside a cache
// too) and, with --loose, the papers in storage/papers/ are parsed by the
// PDF worker stage (LUMENFOLD_INDEX_WORKERS, default 2); the figures count
// the P papers' pages only.
//
// Run: <build>/bench/init_bench [papers] [caches] [--loose]
// The service is LUMENFOLD_AGENT, else the lumenfold-agent of this program's
// build tree; it runs on a free port with a temporary root directory.
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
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

constexpr int kPagesPerPaper = 15;
constexpr int kLinesPerPage = 48;
constexpr int kWordsPerLine = 12;

std::string random_line(std::mt19937& rng, const std::vector<std::string>& words) {
  std::string line;
  for (int w = 0; w < kWordsPerLine; ++w) {
    if (w > 0) line += ' ';
    line += words[rng() % words.size()];
  }
  return line;
}

void write_paper(const std::string& path, std::mt19937& rng, const std::vector<std::string>& words) {
  std::vector<std::vector<std::string>> pages(kPagesPerPaper);
  for (auto& lines : pages) {
    for (int l = 0; l < kLinesPerPage; ++l) lines.push_back(random_line(rng, words));
  }
  write_plain_pdf(path, pages);
}

pid_t start_service(const std::string& program, int port, const std::string& root) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("QUIREWISE_ROOT_DIR", root.c_str(), 1);
    if (std::getenv("LUMENFOLD_INDEX_WORKERS") == nullptr) setenv("LUMENFOLD_INDEX_WORKERS", "2", 1);
    const std::string port_text = std::to_string(port);
    execl(program.c_str(), program.c_str(), "--port", port_text.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

json rpc(httplib::Client& client, const std::string& method) {
  const json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", {{"source", "zotero"}}}};
  auto answer = client.Post("/rpc", request.dump(), "application/json");
  return answer ? json::parse(answer->body, nullptr, false) : json();
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<std::string> program = build_tree_program("LUMENFOLD_AGENT", "lumenfold-agent");
  if (!program) return 2;
  int papers = 200;
  int caches = 50;
  bool loose = false;
  std::vector<int> numbers;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--loose") {
      loose = true;
    } else {
      numbers.push_back(std::atoi(argv[i]));
    }
  }
  if (numbers.size() > 0 && numbers[0] > 0) papers = numbers[0];
  if (numbers.size() > 1 && numbers[1] >= 0) caches = numbers[1];

  char pattern[] = "/tmp/lumenfold-init-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string base = pattern;
  const std::string data = base + "/Zotero";
  const std::string root = base + "/root";

  std::mt19937 rng(20260101);
  std::vector<std::string> words;
  for (int i = 0; i < 5000; ++i) {
    std::string word;
    const int length = 3 + static_cast<int>(rng() % 8);
    for (int c = 0; c < length; ++c) word += static_cast<char>('a' + rng() % 26);
    words.push_back(word);
  }
  std::vector<std::string> pdfs;
  for (int i = 0; i < papers; ++i) {
    const std::string path = loose ? data + "/storage/papers/paper" + std::to_string(i) + ".pdf"
                                   : data + "/storage/" + bench_item_key("BENCH", i) + "/paper.pdf";
    write_paper(path, rng, words);
    pdfs.push_back(path);
  }
  size_t cache_bytes = 0;
  for (int i = 0; i < caches; ++i) {
    const std::string folder = data + "/storage/" + bench_item_key("BENCH", papers + i);
    std::string text;
    for (int l = 0; l < kLinesPerPage * kPagesPerPaper / 2; ++l) text += random_line(rng, words) + "\n";
    fs::create_directories(folder);
    std::ofstream(folder + "/.zotero-ft-cache", std::ios::binary) << text;
    write_paper(folder + "/paper.pdf", rng, words);
    cache_bytes += text.size();
  }
  const int pages = papers * kPagesPerPaper;
  std::printf("library: %d PDFs x %d pages = %d pages (%s), %d cache files (%.1f MB)\n", papers,
              kPagesPerPaper, pages, loose ? "outside item folders: PDF worker stage" : "in item folders",
              caches, cache_bytes / 1e6);

  // pdftotext over the same PDFs, one process per file.
  auto start = Clock::now();
  for (const std::string& pdf : pdfs) {
    const std::string command = "pdftotext -q '" + pdf + "' /dev/null";
    if (std::system(command.c_str()) != 0) std::printf("pdftotext failed on %s\n", pdf.c_str());
  }
  const double pdftotext_seconds = seconds_since(start);
  std::printf("pdftotext: %.2f s, %.0f pages/s\n", pdftotext_seconds, pages / pdftotext_seconds);

  const int port = free_loopback_port();
  const pid_t service = start_service(*program, port, root);
  httplib::Client client("127.0.0.1", port);
  for (int i = 0; i < 200 && child_running(service) && !client.Post("/ping", "", "text/plain"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // POST "/init" and wait until the library is "ready": seconds to the
  // answer, seconds to ready, and the last status.
  const json body = {{"zotero_data_dir", data}};
  struct InitRun {
    double answer_seconds = 0;
    double ready_seconds = 0;
    std::string answer;
    json status;
  };
  auto run_init = [&] {
    InitRun run;
    const auto begin = Clock::now();
    auto answer = client.Post("/init", body.dump(), "application/json");
    run.answer_seconds = seconds_since(begin);
    run.answer = answer ? answer->body : "no answer";
    for (;;) {
      run.status = rpc(client, "indexStatus");
      if (run.status.is_object() && run.status["result"].is_object() &&
          run.status["result"].value("status", "") == "ready")
        break;
      if (seconds_since(begin) > 1800 || !child_running(service)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    run.ready_seconds = seconds_since(begin);
    return run;
  };
  const InitRun first = run_init();
  std::printf("/init answered in %.3f s (%s)\n", first.answer_seconds, first.answer.c_str());
  std::printf("/init until ready: %.2f s, %.0f PDF pages/s, status %s\n", first.ready_seconds,
              pages / first.ready_seconds, first.status["result"].dump().c_str());
  // The same library again, unchanged: a re-scan opens no file it indexed.
  const InitRun again = run_init();
  std::printf("re-scan of the unchanged library until ready: %.2f s (%.3f of the first scan), status %s\n",
              again.ready_seconds, again.ready_seconds / first.ready_seconds, again.status["result"].dump().c_str());

  kill(service, SIGTERM);
  waitpid(service, nullptr, 0);
  fs::remove_all(base);
  return 0;
}

// Zotero library ingestion end to end: wall time and pages per second from
// POST "/init" until "indexStatus" says "ready", on the real service, next to
// the pdftotext tool run once per PDF over the same files.
//
// Library (generated in a temporary folder, fixed seed): P item folders
// storage/<8-char key>/paper.pdf (default 200 papers of 15 pages, about 4 KB
// of text a page) and C item folders holding a ".zotero-ft-cache" (default
// 50, about 60 KB each) beside a PDF that the cache stands for. Item-folder
// PDFs without a cache are parsed inside the service on the documents job's
// other-files thread; with --loose the papers go to storage/papers/ instead,
// so the PDF worker stage (LUMENFOLD_INDEX_WORKERS, default 2) parses them.
//
// Run: build-<name>/bench/ingest/init_bench [papers] [caches] [--loose]
// The service is LUMENFOLD_AGENT, else ../../lumenfold-agent next to this
// program; it runs on a free port with a temporary root directory.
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
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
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

// A plain PDF: one Helvetica text object per page, uncompressed streams,
// classic cross-reference table.
void write_paper(const std::string& path, std::mt19937& rng, const std::vector<std::string>& words) {
  std::vector<std::string> objects;  // bodies of objects 1..n
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("");  // the page tree, filled once the page ids are known
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  std::string kids;
  for (int p = 0; p < kPagesPerPaper; ++p) {
    std::string stream = "BT /F1 9 Tf 11 TL 54 740 Td\n";
    for (int l = 0; l < kLinesPerPage; ++l) stream += "(" + random_line(rng, words) + ") '\n";
    stream += "ET\n";
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "endstream");
    const size_t content_id = objects.size();
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents " + std::to_string(content_id) + " 0 R >>");
    kids += std::to_string(objects.size()) + " 0 R ";
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kPagesPerPaper) + " >>";

  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char entry[21];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << pdf;
}

std::string item_key(int n) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string key = "BENCH";
  for (int i = 0; i < 3; ++i) {
    key += digits[n % 36];
    n /= 36;
  }
  return key;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int free_port() {
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(sock);
  return port;
}

bool running(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

std::string service_program(const char* argv0) {
  if (const char* configured = std::getenv("LUMENFOLD_AGENT")) return configured;
  return (fs::absolute(argv0).parent_path() / "../../lumenfold-agent").lexically_normal().string();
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
                                   : data + "/storage/" + item_key(i) + "/paper.pdf";
    write_paper(path, rng, words);
    pdfs.push_back(path);
  }
  size_t cache_bytes = 0;
  for (int i = 0; i < caches; ++i) {
    const std::string folder = data + "/storage/" + item_key(papers + i);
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

  const int port = free_port();
  const pid_t service = start_service(service_program(argv[0]), port, root);
  httplib::Client client("127.0.0.1", port);
  for (int i = 0; i < 200 && running(service) && !client.Post("/ping", "", "text/plain"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  start = Clock::now();
  const json body = {{"zotero_data_dir", data}};
  auto answer = client.Post("/init", body.dump(), "application/json");
  const double init_answer_seconds = seconds_since(start);
  json status;
  for (;;) {
    status = rpc(client, "indexStatus");
    if (status["result"].value("status", "") == "ready") break;
    if (seconds_since(start) > 1800 || !running(service)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double init_seconds = seconds_since(start);
  std::printf("/init answered in %.3f s (%s)\n", init_answer_seconds, answer ? answer->body.c_str() : "no answer");
  std::printf("/init until ready: %.2f s, %.0f PDF pages/s, status %s\n", init_seconds, pages / init_seconds,
              status["result"].dump().c_str());

  kill(service, SIGTERM);
  waitpid(service, nullptr, 0);
  fs::remove_all(base);
  return 0;
}

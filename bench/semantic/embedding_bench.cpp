// Embedding throughput and memory of the embedding server's model.
//
//   embedding_bench [--pages 200] [--clients 2] [--passage-words 45]
//                   [--source FILE] [--dump-passages FILE]
//
// Pages of 500 words of scholarly-looking English (a fixed word list drawn
// Zipf-like, with numbers, citations and punctuation; fixed seed), or with
// --source consecutive 500-word pieces of a text file (read again from the
// start when it runs out), are cut into passages of at most --passage-words words, which keeps nearly all
// of them inside the sentence encoder's 128-token window. Three runs:
//   1. in-process, one thread: pages per second per core, and the split
//      between the tokenizer, the matrix products and the rest;
//   2. over HTTP to the embedding-server program started at nice 19, one
//      page's passages per request from --clients clients: pages per second
//      for the whole machine;
//   3. memory: the server's resident size after start and at its peak, with
//      the model files of the build and with the lexical embedder's, so the
//      model's own share shows.
// --dump-passages writes the passages of the first 20 pages as a JSON
// array, for timing the package's JavaScript on the same texts
// (scripts/encoder-reference.js).
//
// The model files are those beside lumenfold-agent in this build tree (the
// sentence encoder when its package was fetched, else the lexical embedder).
#include <httplib.h>
#include <time.h>
#include <unistd.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/platform.h"
#include "bench/semantic/free_port.h"
#include "tools/embedder.h"
#include "tools/sentence_encoder.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU seconds of the calling thread: on a shared machine the rate per core
// is work over CPU time, not over wall time.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  // The nanosecond part is scaled to seconds, e.g. 2 s and 500,000,000 ns give 2.5.
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// CPU seconds (user + system) a process has used.
double process_cpu_seconds(pid_t pid) {
  // Reads the whole stat line. The command name in parentheses may itself hold spaces or ")", so
  // fields are located after the last ")".
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  // A missing process gives an empty string and so 0 seconds.
  if (close == std::string::npos) return 0;
  // close + 2 skips the ")" and the following space, so the first token read is field 3. The loop
  // numbers tokens from 3 and sums fields 14 and 15, user and system time in clock ticks.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  // Ticks become seconds through the kernel's tick rate, e.g. 250 ticks at 100 per second are 2.5
  // s.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Words of methods sections, most frequent first.
const char* const kWords[] = {
    "the", "of", "and", "in", "to", "a", "is", "for", "we", "that", "with", "on", "as", "by", "are", "this", "be",
    "from", "was", "were", "which", "model", "data", "can", "an", "results", "each", "these", "our", "not", "at",
    "between", "two", "method", "using", "analysis", "than", "study", "used", "time", "also", "more", "all", "it",
    "one", "when", "only", "first", "both", "such", "number", "set", "based", "effect", "however", "shown",
    "different", "where", "function", "its", "significant", "value", "approach", "sample", "distribution",
    "parameters", "estimate", "proposed", "performance", "training", "error", "higher", "three", "observed",
    "compared", "table", "figure", "network", "learning", "structure", "methods", "response", "test", "order",
    "linear", "high", "large", "small", "group", "mean", "variance", "standard", "process", "system", "given",
    "increase", "effects", "measured", "patients", "treatment", "control", "population", "participants", "trial",
    "clinical", "outcome", "risk", "associated", "cohort", "baseline", "follow-up", "randomized", "protein",
    "expression", "cells", "gene", "binding", "concentration", "temperature", "surface", "energy", "phase",
    "spectrum", "frequency", "signal", "noise", "measurement", "experimental", "simulation", "theoretical",
    "equation", "solution", "boundary", "conditions", "algorithm", "complexity", "optimization", "gradient",
    "convergence", "iterations", "accuracy", "precision", "recall", "benchmark", "dataset", "features",
    "representation", "embedding", "attention", "transformer", "layer", "neural", "regression", "classification",
    "bayesian", "posterior", "prior", "likelihood", "inference", "hypothesis", "statistical", "correlation",
    "coefficient", "interval", "confidence", "bias", "sampling", "estimator", "robust", "sensitivity",
    "specificity", "validation", "cross-validation", "heterogeneity", "meta-analysis", "systematic", "review",
    "literature", "framework", "theory", "evidence", "mechanism", "hypothesized", "suggest", "indicate",
    "demonstrate", "consistent", "previous", "studies", "reported", "respectively", "approximately", "relative",
    "absolute", "total", "average", "maximum", "minimum", "increased", "decreased", "reduced", "improved",
    "substantially", "moderately", "slightly", "qualitative", "quantitative", "longitudinal", "cross-sectional",
    "survey", "interview", "questionnaire", "policy", "economic", "social", "cognitive", "behavioral",
    "environmental", "climate", "emissions", "carbon", "soil", "species", "diversity", "habitat", "ecosystem",
    "sediment", "isotope", "catalyst", "synthesis", "polymer", "crystal", "lattice", "magnetic", "quantum",
    "electron", "photon", "laser", "optical", "microscopy", "resolution", "imaging", "segmentation", "pixel",
};

std::vector<std::string> make_pages(size_t n) {
  std::mt19937 rng(7);
  const size_t vocabulary = sizeof(kWords) / sizeof(kWords[0]);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<std::string> pages;
  for (size_t p = 0; p < n; ++p) {
    std::string text;
    int words = 0, sentence = 0;
    bool capital = true;
    while (words < 500) {
      // Raising a uniform draw to the power 2.5 skews indices toward the front of the list. With u
      // = 0.5, 0.5^2.5 ≈ 0.18, so half of all words come from the first 18% of kWords. The index
      // stays below vocabulary because u < 1.
      std::string w = kWords[static_cast<size_t>(std::pow(unit(rng), 2.5) * vocabulary)];
      // Only the first word after a sentence end, or of the page, is capitalised.
      if (capital) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
      capital = false;
      text += w;
      ++words;
      ++sentence;
      const double u = unit(rng);
      // About 2% of words are followed by a percentage such as " (37.4%)" and about 1.5% by a
      // bracketed reference such as " [12]". The two bands of u cannot overlap, so a word never
      // gets both.
      if (u < 0.02) text += " (" + std::to_string(10 + rng() % 90) + "." + std::to_string(rng() % 10) + "%)";
      if (u > 0.985) text += " [" + std::to_string(1 + rng() % 60) + "]";
      // A sentence can end only once it holds 13 or more words, and then with chance 0.15 per
      // word, so sentences average about 19 words. A fifth of the endings carry an author-year
      // citation before the period.
      if (sentence > 12 && unit(rng) < 0.15) {
        text += unit(rng) < 0.2 ? " (Smith et al., 20" + std::to_string(10 + rng() % 14) + ")." : ".";
        capital = true;
        sentence = 0;
      } else if (unit(rng) < 0.05) {
        text += ",";
      }
      // Roughly 3% of separators are newlines, which cut_passages later reads like spaces.
      text += unit(rng) < 0.03 ? "\n" : " ";
    }
    pages.push_back(std::move(text));
  }
  return pages;
}

// Reads the whole file as whitespace-separated words and deals them out 500 per page. The index
// wraps to the start, so a file of 300 words still fills any number of pages. An empty or
// unreadable file gives no pages, which main reports as an error.
std::vector<std::string> pages_from_file(const std::string& path, size_t n) {
  std::ifstream in(path);
  std::vector<std::string> words;
  std::string word;
  while (in >> word) words.push_back(word);
  std::vector<std::string> pages;
  if (words.empty()) return pages;
  size_t at = 0;
  for (size_t p = 0; p < n; ++p) {
    std::string text;
    // Each word is followed by a space, so every page ends with one; cut_passages drops it.
    for (int w = 0; w < 500; ++w, at = (at + 1) % words.size()) text += words[at] + " ";
    pages.push_back(std::move(text));
  }
  return pages;
}

// Passages of at most `words` words, cut at word boundaries.
std::vector<std::string> cut_passages(const std::string& page, int words) {
  std::vector<std::string> out;
  std::istringstream in(page);
  std::string word, passage;
  int count = 0;
  // Reading with >> splits on any whitespace, so newlines and runs of spaces collapse to single
  // spaces. A passage is pushed only when the next word arrives, so a 500-word page at 45 words
  // each gives 11 passages of 45 words and one of 5.
  while (in >> word) {
    if (count == words) {
      out.push_back(passage);
      passage.clear();
      count = 0;
    }
    if (!passage.empty()) passage.push_back(' ');
    passage += word;
    ++count;
  }
  // Keeps the last, shorter passage; a page without words gives no passages.
  if (!passage.empty()) out.push_back(passage);
  return out;
}

// Sizes in kB read from /proc. They stay -1 when the matching line is missing, for example when
// the process has already exited.
struct Memory {
  long rss_kb = -1, peak_kb = -1;
};

Memory memory_of(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // VmRSS is the current resident size and VmHWM its high-water mark. stol skips the spaces
    // after the tag and stops before the "kB" unit.
    if (line.rfind("VmRSS:", 0) == 0) m.rss_kb = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) m.peak_kb = std::stol(line.substr(6));
  }
  return m;
}

struct Server {
  pid_t pid = -1;
  int port = -1;
};

// Starts embedding-server from the build tree under nice 19 on a fresh loopback port, then polls
// /v1/models every 20 ms, up to 500 times (about 10 s). The server is returned even if it never
// answered, so callers only check pid.
Server start_server(const std::string& dir, const std::string& model, const std::string& tokenizer) {
  Server s;
  s.port = free_loopback_port();
  auto child = start_child_process(
      {"nice", "-n", "19", dir + "/embedding-server", model, tokenizer, std::to_string(s.port)}, false, false);
  // pid stays -1 when the process could not be started; main and stop_server test for that.
  if (!child) return s;
  s.pid = child->pid;
  httplib::Client probe("127.0.0.1", s.port);
  for (int i = 0; i < 500; ++i) {
    if (auto r = probe.Get("/v1/models"); r && r->status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return s;
}

// Sends SIGTERM and then waits on the child through wait_child before returning, so its memory
// readings are already taken and the next server starts alone.
void stop_server(const Server& s) {
  if (s.pid <= 0) return;
  ::kill(s.pid, SIGTERM);
  wait_child(s.pid);
}

}  // namespace

int main(int argc, char** argv) {
  size_t page_count = 200;
  int clients = 2;
  int passage_words = 45;
  std::string dump, source;
  // Flags come in name-value pairs. Unknown names are skipped together with their value, and a
  // last flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--pages") page_count = std::stoul(argv[i + 1]);
    if (flag == "--clients") clients = std::stoi(argv[i + 1]);
    if (flag == "--passage-words") passage_words = std::stoi(argv[i + 1]);
    if (flag == "--dump-passages") dump = argv[i + 1];
    if (flag == "--source") source = argv[i + 1];
  }
  // The binary sits one directory below the build tree's root, where model.json, tokenizer.json
  // and embedding-server are looked up.
  const std::string dir = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string();
  const std::vector<std::string> pages = source.empty() ? make_pages(page_count) : pages_from_file(source, page_count);
  if (pages.empty()) {
    std::fprintf(stderr, "no words in %s\n", source.c_str());
    return 1;
  }
  // Passages stay grouped by page, since each page is one batch in-process and one request over
  // HTTP.
  std::vector<std::vector<std::string>> passages;
  size_t passage_count = 0;
  for (const auto& page : pages) {
    passages.push_back(cut_passages(page, passage_words));
    passage_count += passages.back().size();
  }
  if (!dump.empty()) {
    nlohmann::json texts = nlohmann::json::array();
    // Only the first 20 pages are dumped, flattened into one array of passage strings.
    for (size_t p = 0; p < std::min<size_t>(20, passages.size()); ++p)
      for (const auto& passage : passages[p]) texts.push_back(passage);
    std::ofstream(dump) << texts.dump();
  }

  std::string error;
  auto embedder = load_embedder(dir + "/model.json", dir + "/tokenizer.json", error);
  if (!embedder) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const ModelInfo info = embedder->info();
  std::printf("embedding_bench: model %s, %zu pages of 500 words (%s), %zu passages of at most %d words, %u "
              "hardware threads\n",
              info.id.c_str(), pages.size(), source.empty() ? "generated" : source.c_str(), passage_count,
              passage_words, std::thread::hardware_concurrency());

  // 1. In-process, one thread.
  const auto* encoder = dynamic_cast<const SentenceEncoder*>(embedder.get());
  // Wall clock and thread CPU time start together; the CPU figure is what the per-core rates
  // divide by.
  auto t = Clock::now();
  double cpu = thread_cpu_seconds();
  // With the sentence encoder, tokenization is done here so its cost can be timed apart from
  // embed_tokens; any other embedder only gets a total.
  if (encoder != nullptr) {
    EncoderProfile profile;
    size_t tokens = 0, truncated = 0, full_tokens = 0;
    for (const auto& page : passages) {
      const double start = thread_cpu_seconds();
      std::vector<std::vector<int32_t>> ids;
      for (const auto& passage : page) {
        // Each passage's token count is taken before and after truncation. truncated counts
        // passages longer than 128 tokens, while the cut itself uses the model's max_tokens.
        // full_tokens - tokens is the share of tokens lost.
        std::vector<int32_t> all = encoder->tokenizer().encode(passage);
        full_tokens += all.size();
        if (all.size() > 128) ++truncated;
        if (all.size() > *info.max_tokens) all.resize(*info.max_tokens);
        tokens += all.size();
        ids.push_back(std::move(all));
      }
      // Thread CPU time spent tokenizing this page is added to the profile before embed_tokens,
      // which receives the same profile for its own accounting.
      profile.tokenize += thread_cpu_seconds() - start;
      encoder->embed_tokens(ids, &profile);
    }
    const double total = seconds_since(t);
    cpu = thread_cpu_seconds() - cpu;
    // The max with 1 avoids a division by zero when no tokens were produced.
    std::printf("in-process, 1 thread: %.2f pages per CPU second (%.0f tokens per CPU second), %.2f pages/s wall, "
                "%.0f tokens a page, %zu of %zu passages past the window (%.1f%% of tokens cut)\n",
                pages.size() / cpu, tokens / cpu, pages.size() / total, static_cast<double>(tokens) / pages.size(),
                truncated, passage_count, 100.0 * (full_tokens - tokens) / std::max<size_t>(1, full_tokens));
    // The rest is CPU time outside the tokenizer and matrix-product figures. For example, 10 s in
    // all with 2 s tokenizing and 6 s in products leaves 20%.
    std::printf("  split of the CPU time: tokenizer %.1f%%, matrix products %.1f%%, rest %.1f%% (of %.2f s)\n",
                100 * profile.tokenize / cpu, 100 * profile.matrix_products / cpu,
                100 * (cpu - profile.tokenize - profile.matrix_products) / cpu, cpu);
    // Projects 19,000 pages on two cores at the per-CPU-second rate. At 5 pages per CPU second
    // that is 10 pages/s, 1,900 s, about 31.7 minutes.
    std::printf("  19,000 pages at this rate on 2 whole cores: %.1f minutes\n", 19000 / (2 * pages.size() / cpu) / 60);
  } else {
    // Without the sentence encoder each page goes through embed_batch, and only the total thread
    // CPU time is reported.
    for (const auto& page : passages) embedder->embed_batch(page);
    std::printf("in-process, 1 thread: %.2f pages per CPU second\n", pages.size() / (thread_cpu_seconds() - cpu));
  }

  // Question latency: short texts one at a time, as "/searchContext" sends
  // its question.
  {
    const char* const questions[] = {"which study compared two ways of sampling patients",
                                     "how do transformers weigh each word of a sentence",
                                     "effect of soil carbon on species diversity in grasslands",
                                     "bias of estimators under cross-validation"};
    std::vector<double> ms;
    for (int i = 0; i < 200; ++i) {
      const auto start = Clock::now();
      embedder->embed(questions[i % 4]);
      ms.push_back(1000 * seconds_since(start));
    }
    std::sort(ms.begin(), ms.end());
    // Of 200 sorted samples, index 100 is the median and index 197 stands for p99.
    std::printf("one question in-process: p50 %.2f ms, p99 %.2f ms\n", ms[100], ms[197]);
  }

  // 2. Over HTTP, server at nice 19.
  Server server = start_server(dir, dir + "/model.json", dir + "/tokenizer.json");
  // Without a server process there are no HTTP or memory results, and the run ends with status 1.
  if (server.pid <= 0) return 1;
  // Memory and CPU time are read before the first request, so the later readings show what the
  // load added.
  const Memory started = memory_of(server.pid);
  const double server_cpu = process_cpu_seconds(server.pid);
  // Clients share one counter. Each post-increment hands out a distinct page index, so every page
  // is sent once whatever the number of clients.
  std::atomic<size_t> next{0};
  std::atomic<size_t> failed{0};
  t = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    // The lambda captures by reference, which holds because every thread is joined before main
    // goes on.
    threads.emplace_back([&] {
      httplib::Client client("127.0.0.1", server.port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      // A 120 s read timeout leaves room for a whole page's passages embedded at nice 19 on a busy
      // machine.
      client.set_read_timeout(120, 0);
      for (size_t i = next++; i < passages.size(); i = next++) {
        // One request carries all passages of one page as its input array.
        const std::string body = nlohmann::json{{"input", passages[i]}}.dump();
        auto r = client.Post("/v1/embeddings", body, "application/json");
        // A missing response or any non-200 status counts as failed; failed pages still count in
        // the wall rate.
        if (!r || r->status != 200) ++failed;
      }
    });
  }
  for (auto& th : threads) th.join();
  const double overhttp = pages.size() / seconds_since(t);
  // The server's own CPU time over the run gives pages per server CPU second, independent of the
  // clients' load.
  const double server_seconds = process_cpu_seconds(server.pid) - server_cpu;
  const Memory after = memory_of(server.pid);
  // The server is stopped after its memory is read, so the peak covers the whole HTTP run.
  stop_server(server);
  std::printf("over HTTP, server at nice 19, %d clients, one page's passages a request: %.2f pages/s wall (%zu "
              "failed), %.2f pages per server CPU second; 19,000 pages: %.1f minutes at this wall rate\n",
              clients, overhttp, failed.load(), pages.size() / server_seconds, 19000 / overhttp / 60);

  // 3. Memory against the lexical embedder's files.
  const std::string lexical_dir = std::filesystem::temp_directory_path().string() + "/embedding_bench_lexical";
  // The lexical model files are written to a temporary directory so the same server binary runs
  // with the lexical embedder.
  std::filesystem::create_directories(lexical_dir);
  std::ofstream(lexical_dir + "/model.json") << R"({"kind": "lexical-hash", "id": "lexical-v1", "dim": 768})";
  std::ofstream(lexical_dir + "/tokenizer.json") << R"({"terms": "text_processor", "char_ngram": 3})";
  Server lexical = start_server(dir, lexical_dir + "/model.json", lexical_dir + "/tokenizer.json");
  if (lexical.pid > 0) {
    httplib::Client client("127.0.0.1", lexical.port);
    // The first 20 pages are sent so the lexical peak reflects embedding work, not just start-up.
    for (size_t i = 0; i < std::min<size_t>(20, passages.size()); ++i)
      client.Post("/v1/embeddings", nlohmann::json{{"input", passages[i]}}.dump(), "application/json");
  }
  // If the lexical server did not start, its sizes stay -1 and print as -0.0 MB.
  const Memory lexical_memory = lexical.pid > 0 ? memory_of(lexical.pid) : Memory{};
  stop_server(lexical);
  // The temporary model files are removed only after the lexical server has stopped.
  std::filesystem::remove_all(lexical_dir);
  std::printf("server memory: %s %.1f MB after start, %.1f MB after the run, peak %.1f MB; lexical-v1 %.1f MB "
              "(peak %.1f MB)\n",
              info.id.c_str(), started.rss_kb / 1024.0, after.rss_kb / 1024.0, after.peak_kb / 1024.0,
              lexical_memory.rss_kb / 1024.0, lexical_memory.peak_kb / 1024.0);
  return 0;
}

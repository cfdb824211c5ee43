// Embedding server throughput: page texts per second over HTTP, one text per
// request as the service sends them, from 2 concurrent clients, against the
// same embedder called in-process on one thread (the peer: what HTTP costs).
//
//   embedding_bench [--texts 4000] [--clients 2]
//
// The server is the embedding-server program built beside lumenfold-agent,
// started on a free loopback port and stopped at the end.
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/platform.h"
#include "bench/semantic/free_port.h"
#include "tools/embedder.h"

namespace {

using Clock = std::chrono::steady_clock;

// Page-like texts: about 2,500 bytes of words drawn from a Zipf-like
// vocabulary.
std::vector<std::string> make_pages(size_t n) {
  std::mt19937 rng(1);
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 20000; ++i) {
    std::string w;
    const int len = 3 + static_cast<int>(rng() % 8);
    for (int k = 0; k < len; ++k) w.push_back(static_cast<char>('a' + rng() % 26));
    vocabulary.push_back(w);
  }
  std::vector<std::string> pages;
  for (size_t p = 0; p < n; ++p) {
    std::string text;
    while (text.size() < 2500) {
      const double u = std::uniform_real_distribution<double>(0, 1)(rng);
      text += vocabulary[static_cast<size_t>(std::pow(u, 3) * vocabulary.size())];
      text.push_back(' ');
    }
    pages.push_back(std::move(text));
  }
  return pages;
}

}  // namespace

int main(int argc, char** argv) {
  size_t texts = 4000;
  int clients = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--texts") texts = std::stoul(argv[i + 1]);
    if (flag == "--clients") clients = std::stoi(argv[i + 1]);
  }
  const std::string dir = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string();
  const std::vector<std::string> pages = make_pages(texts);

  std::string error;
  auto embedder = load_embedder(dir + "/model.json", dir + "/tokenizer.json", error);
  if (!embedder) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  auto t = Clock::now();
  for (const auto& page : pages) embedder->embed(page);
  const double inprocess = texts / std::chrono::duration<double>(Clock::now() - t).count();

  const int port = free_loopback_port();
  auto child = start_child_process(
      {dir + "/embedding-server", dir + "/model.json", dir + "/tokenizer.json", std::to_string(port)}, false, false);
  if (!child) return 1;
  for (int i = 0; i < 200 && tcp_port_listening(port) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  std::atomic<size_t> next{0};
  std::atomic<size_t> failed{0};
  t = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      client.set_read_timeout(60, 0);
      for (size_t i = next++; i < pages.size(); i = next++) {
        const std::string body = nlohmann::json{{"input", {pages[i]}}}.dump();
        auto r = client.Post("/v1/embeddings", body, "application/json");
        if (!r || r->status != 200) ++failed;
      }
    });
  }
  for (auto& th : threads) th.join();
  const double overhttp = texts / std::chrono::duration<double>(Clock::now() - t).count();
  ::kill(child->pid, SIGTERM);
  wait_child(child->pid);

  std::printf("embedding_bench: %zu page texts of ~2.5 KB, %d clients, %u hardware threads\n", texts, clients,
              std::thread::hardware_concurrency());
  std::printf("over HTTP: %.0f texts/s (%zu failed)\n", overhttp, failed.load());
  std::printf("in-process, 1 thread (peer): %.0f texts/s\n", inprocess);
  std::printf("ratio HTTP/in-process: %.2f\n", overhttp / inprocess);
  return 0;
}

// A search as an MCP tool call against the same search as a JSON-RPC call,
// on one service in this process: POST /rpc "search" and POST /mcp
// "tools/call" search_library take turns on the same queries over kept-alive
// connections; then the same tool call over stdio, through the bridge
// program (`lumenfold-agent --mcp`) talking to this process's port.
// Usage: mcp_search_bench [items] [queries] (default 5000 items, 400
// queries). The group store goes to a temporary root removed at the end.
#include <fcntl.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/http_server_setup.h"
#include "base/settings.h"
#include "bench/app/library_words.h"
#include "bench/semantic/free_port.h"
#include "rpc/mcp_http.h"
#include "rpc/rpc_endpoint.h"
#include "text_search/inverted_index.h"

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Collects request latencies in milliseconds and reports their mean and percentiles.
struct Timings {
  std::vector<double> ms;
  void add(Clock::time_point start) { ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count()); }
  double mean() const { return std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size()); }
  // Nearest-rank percentile that sorts in place. With 400 runs, 0.5 gives index 200 and 0.95 gives
  // index 380.
  double at(double q) {
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
  }
  // mean is computed before the sort, and at(0.5) sorts once; at(0.95) then reads the already
  // sorted samples.
  void print(const char* name) {
    std::printf("%-34s runs %4zu  mean %7.3f ms  p50 %7.3f ms  p95 %7.3f ms\n", name, ms.size(), mean(), at(0.5), at(0.95));
  }
};

// The bridge program with its standard input and output as pipes.
struct Bridge {
  // pid stays -1 if creating a pipe failed, and then in and out stay null.
  pid_t pid = -1;
  FILE* in = nullptr;   // its standard input
  FILE* out = nullptr;  // its standard output

  // Makes two pipes and forks. The child turns them into its standard input and output, then runs
  // the program with "--mcp --port N".
  Bridge(const std::string& program, int port) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      // The child's standard error goes to /dev/null, so the bridge's messages do not mix into the
      // benchmark's output.
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      // The child closes the parent's pipe ends, so end of input can reach it once the parent
      // closes its side.
      close(to_child[1]);
      close(from_child[0]);
      const std::string port_text = std::to_string(port);
      execl(program.c_str(), program.c_str(), "--mcp", "--port", port_text.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit leaves the child without running the parent's copied
      // stdio flushes or exit handlers.
      _exit(127);
    }
    // The parent closes the child's ends. Otherwise reading from out would never see EOF after the
    // child exits, because the parent would still hold the write end.
    close(to_child[0]);
    close(from_child[1]);
    in = fdopen(to_child[1], "w");
    out = fdopen(from_child[0], "r");
  }
  // One message per line. The flush is needed because a stream on a pipe is fully buffered. The
  // reply is read up to the newline, which is dropped, or up to EOF, where a partial or empty
  // answer is returned.
  std::string exchange(const std::string& line) {
    std::fputs((line + "\n").c_str(), in);
    std::fflush(in);
    std::string answer;
    for (int c; (c = std::fgetc(out)) != EOF && c != '\n';) answer += static_cast<char>(c);
    return answer;
  }
  // Closing in first gives the child end of input, so it can exit before waitpid waits to reap it.
  ~Bridge() {
    if (in) std::fclose(in);
    if (out) std::fclose(out);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int items = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
  const int queries = argc > 2 ? std::max(1, std::atoi(argv[2])) : 400;
  const std::string root = std::filesystem::temp_directory_path() / ("mcp_search_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(root);
  local_llm_root_dir = root;
  setvbuf(stdout, nullptr, _IOLBF, 0);

  std::mt19937 rng(11);
  // Items are sent in batches of 500. Each item carries a year that cycles through 1990 to 2019 by
  // i % 30.
  for (int first = 0; first < items; first += 500) {
    json batch = json::array();
    for (int i = first; i < std::min(items, first + 500); ++i) {
      batch.push_back({{"key", std::string("M").append(std::to_string(i))}, {"title", bench_words::words(rng, 8)},
                       {"abstractNote", bench_words::words(rng, 300)}, {"date", std::to_string(1990 + i % 30)}});
    }
    quirewise_rpc::dispatch("indexGroupData", {{"source", "zotero-group:mcp"}, {"items", batch}});
  }
  mydocs_text_index().commit();
  // Waits up to 20 s, in 50 ms steps, until every item is counted in the index.
  for (int wait = 0; wait < 400 && mydocs_text_index().getView().totalDocs < items; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  httplib::Server server;
  // Both routes are registered on one server, so the JSON-RPC and MCP paths search the same
  // process-wide index.
  configure_http_server(server, kDefaultMaxBodyBytes);
  quirewise_rpc::register_quirewise_rpc(server);
  lumenfold_mcp::register_mcp_routes(server);
  const int port = free_loopback_port();
  if (!bind_http_server(server, "127.0.0.1", port)) return 1;
  // The loop below waits until the server is running, so the first client request is not refused.
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::printf("mcp_search_bench: %d items, %d queries, service on port %d\n", items, queries, port);

  // Two clients, so each side keeps its own kept-alive connection.
  httplib::Client rpc("127.0.0.1", port), mcp("127.0.0.1", port);
  for (auto* client : {&rpc, &mcp}) {
    client->set_keep_alive(true);
    client->set_tcp_nodelay(true);
  }
  // Odd i gives a bare word, which matches many items; even i adds a number. For example, i=3
  // gives "learning" and i=4 gives "sparse 4".
  auto query_of = [&](int i) {
    const std::string& word = bench_words::kWords[static_cast<size_t>(i) % bench_words::kWords.size()];
    return i % 2 ? word : word + " " + std::to_string(i % 500);
  };
  auto rpc_body = [&](int i) {
    return json{{"jsonrpc", "2.0"}, {"id", i}, {"method", "search"},
                {"params", {{"source", "zotero"}, {"targets", {"items"}}, {"query", query_of(i)}, {"k", 10}}}}.dump();
  };
  auto mcp_body = [&](int i) {
    return json{{"jsonrpc", "2.0"}, {"id", i}, {"method", "tools/call"},
                {"params", {{"name", "search_library"}, {"arguments", {{"query", query_of(i)}, {"limit", 10}}}}}}.dump();
  };
  // Warm-up: the metadata cache, the connections.
  for (int i = 0; i < 20; ++i) {
    // Warm-up requests are sent but not timed.
    rpc.Post("/rpc", rpc_body(i), "application/json");
    mcp.Post("/mcp", mcp_body(i), "application/json");
  }
  Timings rpc_ms, mcp_ms;
  size_t results_rpc = 0, results_mcp = 0;
  for (int i = 0; i < queries; ++i) {
    // Turns alternate so that neither side always runs on a warmer cache.
    for (int side = 0; side < 2; ++side) {
      // Both sides run each query. On even i JSON-RPC goes first, and on odd i MCP goes first.
      const bool rpc_turn = (side == 0) == (i % 2 == 0);
      const auto start = Clock::now();
      if (rpc_turn) {
        auto answer = rpc.Post("/rpc", rpc_body(i), "application/json");
        rpc_ms.add(start);
        // The hits are counted so the two paths can be checked for returning the same total; the
        // MCP reply nests them under structuredContent.
        results_rpc += json::parse(answer->body)["result"]["results"].size();
      } else {
        auto answer = mcp.Post("/mcp", mcp_body(i), "application/json");
        mcp_ms.add(start);
        results_mcp += json::parse(answer->body)["result"]["structuredContent"]["results"].size();
      }
    }
  }
  rpc_ms.print("JSON-RPC search (POST /rpc)");
  mcp_ms.print("MCP search_library (POST /mcp)");
  std::printf("results: %zu over JSON-RPC, %zu over MCP\n", results_rpc, results_mcp);
  std::printf("ratio MCP/JSON-RPC: mean %.3f, p50 %.3f\n", mcp_ms.mean() / rpc_ms.mean(), mcp_ms.at(0.5) / rpc_ms.at(0.5));

  // The bridge program is looked up in the build directory and pointed at this process's port.
  Bridge bridge(std::string(LF_BUILD_DIR) + "/lumenfold-agent", port);
  // The initialize exchange comes before any tool call; its reply is read and thrown away.
  bridge.exchange(json{{"jsonrpc", "2.0"}, {"id", "init"}, {"method", "initialize"},
                       {"params", {{"protocolVersion", "2025-11-25"}, {"capabilities", json::object()},
                                   {"clientInfo", {{"name", "bench"}, {"version", "1"}}}}}}.dump());
  Timings stdio_ms;
  for (int i = 0; i < queries; ++i) {
    const auto start = Clock::now();
    // Each timed round trip includes the bridge relaying the request to the HTTP service and the
    // answer back.
    bridge.exchange(mcp_body(i));
    stdio_ms.add(start);
  }
  stdio_ms.print("MCP search_library (stdio bridge)");
  std::printf("ratio stdio/JSON-RPC: mean %.3f\n", stdio_ms.mean() / rpc_ms.mean());

  server.stop();
  listener.join();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  std::fflush(stdout);
  std::_Exit(0);  // the index threads of the process-wide indexes are never joined
}

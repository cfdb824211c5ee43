// An agent task end to end in process: a per-file task over generated PDFs
// (default 200) against a loopback provider that answers at once, timed
// from submission to "Completed", while library searches run beside it;
// the same searches are timed idle first. Peer in the same run: reading the
// same PDFs with parse_pdf_file alone (the pipeline's least possible work
// per file). Usage: agent_bench [files] [library items]. Everything is
// written under a temporary root that is removed at the end.
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_state.h"
#include "agent/provider_endpoints.h"
#include "agent/task_pipeline.h"
#include "agent/task_routes.h"
#include "agent/task_store.h"
#include "base/settings.h"
#include "bench/agent/bench_root.h"
#include "ingest/pdf_text.h"
#include "rpc/rpc_endpoint.h"
#include "bench/app/library_words.h"
#include "tests/ingest/pdf_fixtures.h"
#include "text_search/inverted_index.h"

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

using bench_words::kWords;
using bench_words::words;

// Returns a double of milliseconds so that sub-millisecond search times keep their fraction;
// steady_clock keeps wall-clock changes out of the result.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Latencies {
  std::vector<double> ms;
  // Nearest-rank percentile, sorting the samples in place: the index is fraction times count,
  // truncated and clamped to the last element. For 300 samples, 0.5 gives index 150 and 0.95 gives
  // index 285. An empty set gives 0 instead of indexing.
  double at(double fraction) {
    std::sort(ms.begin(), ms.end());
    return ms.empty() ? 0 : ms[std::min(ms.size() - 1, static_cast<size_t>(fraction * ms.size()))];
  }
};

// One library search as a plug-in sends it.
double timed_search(std::mt19937& rng) {
  // The query glues a vocabulary word to a number from 0 to 499 with no space, such as "graph42".
  // This is the numbered form, which matches few items.
  const json params{{"source", "zotero"},
                    {"targets", {"items"}},
                    {"query", kWords[rng() % kWords.size()] + std::to_string(rng() % 500)}};
  // Only the dispatch is timed: building the parameters is left out, and the result is thrown
  // away.
  const auto start = Clock::now();
  quirewise_rpc::dispatch("search", params);
  return ms_since(start);
}

// Task ids start at 1 and sit at index id - 1 of the status list. The store's mutex is held while
// the string is copied, so the pipeline thread cannot change it mid-read.
std::string task_status(int task_id) {
  std::lock_guard<std::mutex> lock(task_store().all_tasks_status_mutex);
  return task_store().all_tasks_status[static_cast<size_t>(task_id - 1)].status;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, so a bad or non-positive argument becomes 1.
  const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int items = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3000;
  const std::string root = make_agent_bench_root("agent_bench");
  std::printf("agent_bench: per-file task over %d PDFs of 6 pages, %d library items, instant loopback provider\n",
              files, items);
  if (!init_sqlite3()) return 1;

  // Fixed seed, so the library and the query sequence are the same on every run.
  std::mt19937 rng(7);
  json list = json::array();
  for (int i = 0; i < items; ++i) {
    list.push_back(json{{"key", std::string("K").append(std::to_string(i))},
                        {"title", words(rng, 8)},
                        {"abstractNote", words(rng, 300)}});
  }
  // The whole library goes in one call; commit then seals the index so that the items become
  // searchable.
  quirewise_rpc::dispatch("indexGroupData", json{{"source", "zotero-group:bench"}, {"items", list}});
  mydocs_text_index().commit();
  // Polls up to 400 times, 50 ms apart (20 s at most), until every item is counted. If the count
  // never arrives, the searches run on whatever part is indexed.
  for (int wait = 0; wait < 400 && mydocs_text_index().getView().totalDocs < items; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  json docs = json::array();
  for (int i = 0; i < files; ++i) {
    const std::string number = std::to_string(i);
    // The "papers" folder already exists, because make_agent_bench_root created it.
    const std::string path = root + "/papers/paper" + number + ".pdf";
    const std::string name = std::string("Paper ").append(number);
    pdf_fixtures::write_pdf(path, pdf_fixtures::make_paper({name, "on methods"}, 6, 5, -1));
    // Each entry carries the id, path and name that the task request's "docs" list is built from.
    docs.push_back({{"id", std::string("P").append(number)}, {"path", path}, {"name", name}});
  }

  // Peer: the PDF reading alone, one file after another.
  auto start = Clock::now();
  // The text sizes are summed and printed, so the parse results are used.
  size_t bytes = 0;
  for (const json& doc : docs) {
    std::vector<std::string> pages;
    parse_pdf_file(doc["path"], pages);
    for (const std::string& page : pages) bytes += page.size();
  }
  const double parse_ms = ms_since(start);
  std::printf("peer parse_pdf_file alone: %.0f ms, %.1f files/s (%zu bytes of text)\n", parse_ms,
              files * 1000.0 / parse_ms, bytes);

  httplib::Server provider;
  std::atomic<int> calls{0};
  // ".*" accepts a POST to any path. Every call is counted and answered at once with a fixed
  // chat-completions shaped body.
  provider.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++calls;
    res.set_content(R"({"choices":[{"message":{"content":"An answer of a few words."}}]})", "application/json");
  });
  // Binds to a free loopback port first, so the port is known for the URL before listening starts
  // on its own thread.
  const int port = provider.bind_to_any_port("127.0.0.1");
  std::thread provider_thread([&] { provider.listen_after_bind(); });
  agent_state().provider_endpoints.set_url("OPENAI_API_URL",
                                          "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions");

  Latencies idle;
  // 300 searches run before the agent thread exists, so this baseline has no task competing with
  // it.
  for (int i = 0; i < 300; ++i) idle.ms.push_back(timed_search(rng));

  // The processing loop is detached and never joined, which is why the program ends with _Exit.
  std::thread(agent_processing_task).detach();
  const json request{{"taskid", 1}, {"publisher", "OpenAI"}, {"model", "m"}, {"apikey", "k"},
                     {"prompt", "What is the method?"}, {"docs", docs}};
  start = Clock::now();
  // start is not reset after this call, so task_ms below includes the time the route took to
  // accept.
  const json accepted = agent_route(request.dump());
  const double accept_ms = ms_since(start);
  // Searches run back to back on this thread until the status is exactly "Completed" or 600 s
  // pass. Each status check also takes the store's mutex.
  Latencies busy;
  while (task_status(1) != "Completed" && ms_since(start) < 600000) busy.ms.push_back(timed_search(rng));
  const double task_ms = ms_since(start);

  std::printf("task: \"/agent\" answered %s in %.0f ms; Completed after %.0f ms, %.1f files/s, %d provider calls\n",
              accepted["Message"].get<std::string>().c_str(), accept_ms, task_ms, files * 1000.0 / task_ms,
              calls.load());
  std::printf("ratio task time / parse-only peer: %.2f\n", task_ms / parse_ms);
  const double idle_p50 = idle.at(0.5);
  const double busy_p50 = busy.at(0.5);
  std::printf("search idle: runs %zu p50 %.3f ms p95 %.3f ms\n", idle.ms.size(), idle_p50, idle.at(0.95));
  std::printf("search during task: runs %zu p50 %.3f ms p95 %.3f ms\n", busy.ms.size(), busy_p50, busy.at(0.95));
  // A ratio above 1 means searches slowed down while the task ran.
  std::printf("ratio busy p50 / idle p50: %.2f\n", busy_p50 / idle_p50);

  // stop must come before join, or listen_after_bind would never return.
  provider.stop();
  provider_thread.join();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  // _Exit does not flush stdio buffers, so the output is flushed here first.
  std::fflush(stdout);
  std::_Exit(0);  // the pools and index threads are never joined
}

// Agent tasks against providers that misbehave, in process. A per-file task
// of 200 small PDFs runs twice against loopback providers that take
// `answer_ms` per answer: once against one that never refuses (the peer, in
// the same run), once against one that answers 429 (Retry-After: 0) to
// every third call and hangs on one call past the call deadline. While the
// second task runs, a one-paper task for the same provider and one for
// another provider are sent; their waits are timed. Reports: the task times
// and their ratio with back-off waits excluded (total waits divided by the
// lane's workers), every paper answered or failed with its reason, the most
// tries any paper took, and the two small tasks' waits against the
// deadline.
// Usage: provider_faults_bench [papers=200] [answer_ms=40] [deadline_s=2]
#include <httplib.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "agent/agent_state.h"
#include "agent/provider_client.h"
#include "agent/provider_endpoints.h"
#include "agent/provider_settings.h"
#include "agent/task_pipeline.h"
#include "agent/task_routes.h"
#include "agent/task_store.h"
#include "base/settings.h"
#include "bench/agent/bench_root.h"
#include "tests/ingest/pdf_fixtures.h"

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string task_status(int task_id) {
  std::lock_guard<std::mutex> lock(task_store().all_tasks_status_mutex);
  return task_store().all_tasks_status[static_cast<size_t>(task_id - 1)].status;
}

// Waits until the task's status is final; seconds from `start`.
double wait_final(int task_id, Clock::time_point start) {
  while (!is_final_task_status(task_status(task_id)) && seconds_since(start) < 600) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return seconds_since(start);
}

// A loopback provider: answers after `answer_ms`; with `faulty`, every
// third call is refused with 429 at once and call number `hang_call`
// hangs for `hang_ms`. Counts calls per paper (by the paper's name in the
// prompt; calls for other papers are not counted).
class BenchProvider {
 public:
  BenchProvider(int answer_ms, bool faulty, int hang_call, int hang_ms) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
    server_.Post(".*", [=, this](const httplib::Request& req, httplib::Response& res) {
      const int call = ++calls_;
      std::string paper;
      const size_t at = req.body.find("Paper ");
      if (at != std::string::npos) paper = req.body.substr(at, req.body.find(' ', at + 6) - at);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++calls_per_paper_[paper];
      }
      if (faulty && call == hang_call) {
        std::this_thread::sleep_for(std::chrono::milliseconds(hang_ms));
      } else if (faulty && call % 3 == 0) {
        res.status = 429;
        res.set_header("Retry-After", "0");
        res.set_content(R"({"error":{"message":"Rate limit reached, retry later"}})", "application/json");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(answer_ms));
      if (req.path.find("/messages") != std::string::npos) {
        res.set_content(R"({"content":[{"text":"An answer of a few words.","type":"text"}]})", "application/json");
      } else {
        res.set_content(R"({"choices":[{"message":{"content":"An answer of a few words."}}]})", "application/json");
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~BenchProvider() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int calls() const { return calls_.load(); }
  int most_calls_for_one_paper() {
    std::lock_guard<std::mutex> lock(mutex_);
    int most = 0;
    for (const auto& [paper, count] : calls_per_paper_) {
      if (!paper.empty()) most = std::max(most, count);
    }
    return most;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> calls_{0};
  std::mutex mutex_;
  std::map<std::string, int> calls_per_paper_;
};

json task_request(int task_id, const std::string& publisher, const json& docs) {
  return {{"taskid", task_id}, {"publisher", publisher}, {"model", "m"}, {"apikey", "k"},
          {"prompt", "What is the method?"}, {"docs", docs}};
}

// Rows of a task by status, and whether every failed row has a reason.
std::map<std::string, int> row_counts(const std::string& root, int task_id, bool& reasons_given) {
  std::map<std::string, int> counts;
  reasons_given = true;
  sqlite3* db = nullptr;
  sqlite3_open((root + "/agent.sqlite").c_str(), &db);
  sqlite3_stmt* statement = nullptr;
  const std::string sql =
      "SELECT status, response_from_ai FROM agent_task_detail WHERE task_id = " + std::to_string(task_id);
  sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    const std::string status = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    ++counts[status];
    if (status == "Failed" && sqlite3_column_bytes(statement, 1) == 0) reasons_given = false;
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  const int papers = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int answer_ms = argc > 2 ? std::max(0, std::atoi(argv[2])) : 40;
  const int deadline_s = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
  const std::string root = make_agent_bench_root("provider_faults_bench");
  if (!init_sqlite3()) return 1;
  ProviderCallSettings& settings = provider_call_settings();
  settings.timeout_seconds = deadline_s;
  std::printf("provider_faults_bench: %d papers, answers take %d ms, call deadline %d s, %d workers per provider, "
              "%d tries, back-off from %d ms\n",
              papers, answer_ms, deadline_s, settings.concurrency, settings.attempts, settings.backoff_ms);

  json docs = json::array();
  for (int i = 0; i < papers; ++i) {
    const std::string number = std::to_string(i);
    const std::string path = root + "/papers/paper" + number + ".pdf";
    std::string name = "Paper ";
    name += number;
    pdf_fixtures::write_pdf(path, pdf_fixtures::make_paper({name + " ", "on methods"}, 1, 5, -1));
    docs.push_back({{"id", "P" + number}, {"path", path}, {"name", name}});
  }
  std::thread(agent_processing_task).detach();

  // Peer: a provider that never refuses.
  double clean_s = 0;
  {
    BenchProvider clean(answer_ms, false, 0, 0);
    agent_state().provider_endpoints.set_url("OPENAI_API_URL", clean.url("/v1/chat/completions"));
    const auto start = Clock::now();
    agent_route(task_request(1, "OpenAI", docs).dump());
    clean_s = wait_final(1, start);
    std::printf("never refusing: \"%s\" after %.2f s, %d calls\n", task_status(1).c_str(), clean_s, clean.calls());
  }

  BenchProvider faulty(answer_ms, true, /*hang_call=*/50, (deadline_s + 1) * 1000);
  BenchProvider other(answer_ms, false, 0, 0);
  agent_state().provider_endpoints.set_url("OPENAI_API_URL", faulty.url("/v1/chat/completions"));
  agent_state().provider_endpoints.set_url("CLAUDE_API_URL", other.url("/v1/messages"));
  const long long waits_before = provider_backoff_ms_total();
  const auto start = Clock::now();
  agent_route(task_request(2, "OpenAI", docs).dump());
  // The small tasks go out once the big one is asking.
  while (task_status(2).rfind("Asking", 0) != 0 && task_status(2).rfind("Finished", 0) != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string single = root + "/papers/single.pdf";
  pdf_fixtures::write_pdf(single, pdf_fixtures::make_paper({"A single note", "on methods"}, 1, 5, -1));
  const json one_paper = json::array({{{"id", "S"}, {"path", single}, {"name", "A single note"}}});
  const auto small_start = Clock::now();
  agent_route(task_request(3, "OpenAI", one_paper).dump());
  agent_route(task_request(4, "Claude", one_paper).dump());
  double same_provider_s = 0, other_provider_s = 0;
  while ((same_provider_s == 0 || other_provider_s == 0) && seconds_since(small_start) < 600) {
    if (same_provider_s == 0 && is_final_task_status(task_status(3))) same_provider_s = seconds_since(small_start);
    if (other_provider_s == 0 && is_final_task_status(task_status(4))) other_provider_s = seconds_since(small_start);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double faulty_s = wait_final(2, start);
  const double waits_s = (provider_backoff_ms_total() - waits_before) / 1000.0;
  const double faulty_without_waits_s = faulty_s - waits_s / settings.concurrency;
  bool reasons_given = false;
  const std::map<std::string, int> rows = row_counts(root, 2, reasons_given);
  const int answered = rows.count("Finished") ? rows.at("Finished") : 0;
  const int failed = rows.count("Failed") ? rows.at("Failed") : 0;

  std::printf("429 to every third call, one hang: \"%s\" after %.2f s, %d calls, back-off waits %.2f s in all\n",
              task_status(2).c_str(), faulty_s, faulty.calls(), waits_s);
  std::printf("papers answered %d, failed %d (each with its reason: %s), left open %d; most calls for one paper %d "
              "(bound %d)\n",
              answered, failed, reasons_given ? "yes" : "NO", papers - answered - failed,
              faulty.most_calls_for_one_paper(), settings.attempts);
  std::printf("ratio to never refusing: %.2f raw, %.2f with back-off waits excluded (waits / %d workers)\n",
              faulty_s / clean_s, faulty_without_waits_s / clean_s, settings.concurrency);
  std::printf("one-paper task sent meanwhile: same provider \"%s\" after %.2f s, other provider \"%s\" after %.2f s "
              "(deadline %d s)\n",
              task_status(3).c_str(), same_provider_s, task_status(4).c_str(), other_provider_s, deadline_s);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  std::fflush(stdout);
  std::_Exit(0);  // lanes and the agent thread are never joined
}

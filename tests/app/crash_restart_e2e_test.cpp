// kill -9 against the running service: a documents job cut short is queued
// again at the next start ("indexStatus" says "building" until it ends),
// what a finished job indexed is found again without a new "/init", and
// every page "/add" acknowledged is stored, also those still queued or
// waiting for the embedding server when the process died.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process_threads.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace {

using nlohmann::json;

constexpr int kItems = 300;

void write_library(const std::string& data_dir) {
  for (int i = 0; i < kItems; ++i) {
    char key[9];
    std::snprintf(key, sizeof(key), "K%07d", i);
    write_file(data_dir + "/storage/" + key + "/.zotero-ft-cache",
               "Crash trial item " + std::to_string(i) + "\nsurvivor text of item number " + std::to_string(i) + "\n");
  }
}

void kill_hard(ServiceProcess& service) {
  ::kill(service.pid(), SIGKILL);
  ASSERT_TRUE(service.wait_exit(10000).has_value());
}

}  // namespace

TEST(CrashRestart, CutJobResumesAndFinishedWorkSurvives) {
  TempDir data;
  write_library(data.path());
  TempDir root;
  ServiceOptions options;
  options.root_dir = root.path() + "/root";
  options.port = free_tcp_port();
  {
    ServiceProcess first(options);
    auto init = first.post("/init", json{{"zotero_data_dir", data.path()}}.dump());
    ASSERT_TRUE(init);
    ASSERT_EQ(json::parse(init->body)["Code"], 200);
    // Killed before the job can have ended: it waits for the stored
    // indexes to load, and 300 items take longer than this answer.
    kill_hard(first);
  }
  {
    ServiceProcess second(options);
    // The first answer already reports the resumed job, never "ready" over
    // a partial library.
    const json status = second.rpc_result("indexStatus", {{"source", "zotero"}});
    EXPECT_EQ(status["status"], "building") << status.dump();
    const json ready = second.wait_for_library_ready();
    EXPECT_EQ(ready["docs"], kItems);
    kill_hard(second);
  }
  ServiceProcess third(options);
  // Nothing to resume, and the finished job's pages were on disk.
  json status;
  for (int i = 0; i < 100; ++i) {
    status = third.rpc_result("indexStatus", {{"source", "zotero"}});
    if (status["docs"] == kItems) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status["status"], "ready") << status.dump();
  EXPECT_EQ(status["docs"], kItems);
  const json hits = third.rpc_result(
      "search", {{"source", "zotero"}, {"targets", {"x"}}, {"query", "survivor"}, {"limit", 1000}})["results"];
  EXPECT_FALSE(hits.empty());
  // "buildIndex" scans the remembered data directory: every item is known.
  EXPECT_EQ(third.rpc_result("buildIndex", {{"source", "zotero"}})["started"], true);
  const json after = third.wait_for_library_ready();
  EXPECT_EQ(after["docs"], kItems);
}

namespace {

int stored_pages(const ServiceProcess& service, const std::string& key) {
  auto res = service.post("/search", json{{"key", key}, {"query", "page"}}.dump());
  if (!res) return -1;
  const json answer = json::parse(res->body);
  return answer.value("Code", 0) == 200 ? answer.value("Total", -1) : -1;
}

}  // namespace

TEST(CrashRestart, AcknowledgedAddsSurviveKill) {
  TempDir root;
  ServiceOptions options;
  options.root_dir = root.path() + "/root";
  options.port = free_tcp_port();
  options.env["LUMENFOLD_EMBEDDING_PORT"] = std::to_string(free_tcp_port());
  constexpr int kClients = 4, kBatches = 10, kPages = 30;
  {
    ServiceProcess first(options);
    // Let the embedding server come up, then stop it: the batches below are
    // acknowledged while it is down, and the kill finds them queued or
    // waiting for it.
    pid_t server = -1;
    for (int i = 0; i < 200 && server <= 0; ++i) {
      server = child_process_named(first.pid(), "embedding-server");
      if (server <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GT(server, 0);
    ::kill(server, SIGKILL);
    std::vector<std::thread> clients;
    std::atomic<int> acknowledged{0};
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int b = 0; b < kBatches; ++b) {
          json files = json::array();
          for (int p = 0; p < kPages; ++p) {
            const int id = (c * kBatches + b) * kPages + p;
            files.push_back({{"pageContent", "acknowledged page " + std::to_string(id)},
                             {"metadata", {{"id", id}, {"page_no", p + 1}, {"source", "kill.pdf"}}}});
          }
          auto res = first.post("/add", json{{"key", "acked"}, {"files", files}}.dump());
          if (res && json::parse(res->body)["Code"] == 200) ++acknowledged;
        }
      });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(acknowledged, kClients * kBatches);
    kill_hard(first);
  }
  ServiceProcess second(options);
  int stored = -1;
  for (int i = 0; i < 600 && stored != kClients * kBatches * kPages; ++i) {
    stored = stored_pages(second, "acked");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(stored, kClients * kBatches * kPages);
  // Stored batches leave the journal.
  bool journal_empty = false;
  for (int i = 0; i < 100 && !journal_empty; ++i) {
    journal_empty = std::filesystem::is_empty(options.root_dir + "/add-journal");
    if (!journal_empty) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(journal_empty);
}

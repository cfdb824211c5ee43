// kill -9 against the running service: a documents job cut short is queued
// again at the next start ("indexStatus" says "building" until it ends), and
// what a finished job indexed is found again without a new "/init".
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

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

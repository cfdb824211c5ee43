// The task store's start-up: tables created on a fresh root, task statuses
// restored from an existing database, and the early stop (logged) when the
// database cannot be opened.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/task_store.h"
#include "base/settings.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace {

// Runs a whole SQL script through sqlite3_exec, statement after statement, and prints SQLite's
// error text on failure. An ASSERT inside a helper returns only from the helper, so the calling
// test keeps running.
void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
}

// Returns the "agent..." table names sorted by name, so the caller can compare against an ordered
// list. It returns an empty list while the file cannot yet be opened read-only, for instance
// before the service has created it.
std::vector<std::string> table_names(const std::string& path) {
  std::vector<std::string> names;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' AND name LIKE 'agent%' ORDER BY name",
                           -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
      }
      sqlite3_finalize(statement);
    }
  }
  // Closing also runs when the open failed, because sqlite3_open_v2 can hand back a connection
  // even on error; closing a null handle does nothing.
  sqlite3_close(db);
  return names;
}

// What a restart finds: final statuses ("Completed", "Failed(...)") stay;
// a task cut off in any earlier status ends failed, its open papers failed
// with the reason, answered papers kept; paper rows restored in order.
TEST(TaskStore, RestartKeepsFinalStatusesAndFailsInterruptedTasks) {
  // Every settings global is pointed inside the temporary root before init_sqlite3 runs, and the
  // test later re-reads root/agent.sqlite to see what the store rewrote there.
  TempDir root;
  local_llm_root_dir = root.path();
  general_text_index_dir = root.file("standard-text-index");
  private_text_index_dir = root.file("private-text-index");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(root.file("agent.sqlite").c_str(), &db), SQLITE_OK);
  // The tables are built from the store's own schema constants, so the positional nine-value rows
  // below fit the columns init_sqlite3 reads.
  exec(db, kCreateAgentTasksInfo);
  exec(db, kCreateAgentTaskDetail);
  // Worked case: task 3 has K1 'start', K2 Finished and K3 Failed. On restart K1 becomes failed,
  // giving 1 finished of 3 with 2 failed, so "Failed(1/3, 2 failed)". Task 7's info row says 4 but
  // has one detail row, and it expects "0/1", so the counts come from the detail rows.
  exec(db,
       "INSERT INTO agent_tasks_info VALUES (3, 'Claude', 'm', 'p', 3, 1, 'PerFile', 'Finished(1/3)', 't'),"
       "(4, 'OpenAI', 'm', 'p', 1, 1, 'PerFile', 'Completed', 't'),"
       "(5, 'OpenAI', 'm', 'p', 2, 1, 'PerFile', 'Failed(1/2, 1 failed)', 't'),"
       "(6, 'OpenAI', 'm', 'p', 2, 0, 'PerFile', 'Asking OpenAI', 't'),"
       "(7, 'OpenAI', 'm', 'p', 4, 0, 'Collection', 'Parsing and Searching', 't'),"
       "(8, 'OpenAI', 'm', 'p', 1, 0, 'PerFile', 'Waiting', 't'),"
       "(2000, 'X', 'm', 'p', 1, 0, 'PerFile', 'Waiting', 't');"
       "INSERT INTO agent_task_detail (task_id, paper_key, paper_name, paper_path, response_from_ai, status, "
       "is_response_sync) VALUES (3, 'K1', 'One', '/a', '', 'start', false), (3, 'K2', 'Two', '/b', 'x', 'Finished', "
       "false), (3, 'K3', 'Three', '/c', 'HTTP 500', 'Failed', false), (4, 'K4', 'Four', '/d', 'y', 'Finished', false),"
       "(5, 'K5', 'Five', '/e', 'z', 'Finished', false), (5, 'K6', 'Six', '/f', 'no reply', 'Failed', false),"
       "(6, 'K7', 'Seven', '/g', '', 'start', false), (6, 'K8', 'Eight', '/h', '', 'start', false),"
       "(7, 'C1', 'Collection', 'Collection', '', 'start', false), (8, 'K9', 'Nine', '/i', '', 'start', false),"
       "(2000, 'K9', 'Nine', '/c', '', 'start', false);");
  sqlite3_close(db);

  ASSERT_TRUE(init_sqlite3());
  ASSERT_NE(task_store().sqlite_db.get(), nullptr);
  // Statuses sit at index task_id - 1. The slot for task 2, which has no row, stays empty, as
  // checked below.
  const std::vector<std::pair<int, std::string>> expected = {
      {3, "Failed(1/3, 2 failed)"}, {4, "Completed"},           {5, "Failed(1/2, 1 failed)"},
      {6, "Failed(0/2, 2 failed)"}, {7, "Failed(0/1, 1 failed)"}, {8, "Failed(0/1, 1 failed)"},
  };
  {
    // The status vector is only read while its mutex is held.
    std::lock_guard<std::mutex> lock(task_store().all_tasks_status_mutex);
    for (const auto& [task_id, status] : expected) {
      EXPECT_EQ(task_store().all_tasks_status[static_cast<size_t>(task_id - 1)].status, status) << task_id;
    }
    // Index 2 is task 3, whose keys and names follow its detail rows in insert order.
    const TaskDetail& task = task_store().all_tasks_status[2];
    EXPECT_EQ(task.publisher, "Claude");
    EXPECT_EQ(task.paper_keys, (std::vector<std::string>{"K1", "K2", "K3"}));
    EXPECT_EQ(task.paper_names, (std::vector<std::string>{"One", "Two", "Three"}));
    EXPECT_TRUE(task_store().all_tasks_status[1].status.empty());
  }
  // The same in the file, for the next restart; the answers stay.
  std::vector<std::string> rows;
  // The file is reopened after init_sqlite3 to prove that the failed states were written back, not
  // just held in memory.
  ASSERT_EQ(sqlite3_open(root.file("agent.sqlite").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT paper_key || ' ' || status || ' ' || response_from_ai FROM agent_task_detail "
                               "WHERE task_id IN (3, 7) ORDER BY id",
                               -1, &statement, nullptr),
            SQLITE_OK);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  // An interrupted paper gets status Failed and kInterruptedReason in place of its empty answer.
  // K2's answer "x" and K3's "HTTP 500" stay as they were.
  const std::string interrupted = std::string(" Failed ") + kInterruptedReason;
  EXPECT_EQ(rows, (std::vector<std::string>{"K1" + interrupted, "K2 Finished x", "K3 Failed HTTP 500",
                                            "C1" + interrupted}));
}

// The real service runs as a child process. The test polls every 20 ms for up to 10 s until
// exactly the two agent tables exist, then checks once more so a timeout reports the actual list.
TEST(TaskStore, ServiceCreatesTheTablesAtStartUp) {
  ServiceProcess service;
  const std::string path = service.root() + "/agent.sqlite";
  const std::vector<std::string> expected = {"agent_task_detail", "agent_tasks_info"};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (table_names(path) != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(table_names(path), expected);
}

// A directory at the database path makes opening it fail. The test waits for the stderr message,
// stops the service, and expects both the logged error and no text-index directory, which shows
// start-up stopped before that step.
TEST(TaskStore, UnopenableDatabaseStopsStartUpAndSaysWhy) {
  TempDir root;
  std::filesystem::create_directories(root.file("agent.sqlite"));  // a folder cannot be opened as a database
  ServiceOptions options;
  options.root_dir = root.path();
  ServiceProcess service(options);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (service.stderr_text().find("Can't open database: ") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(service.stderr_text().find("Can't open database: "), std::string::npos);
  service.terminate();
  const std::string log = read_file(root.file("lumenfold-agent.log"));
  EXPECT_NE(log.find("[error] cannot open task database"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(root.file("standard-text-index")));
}

}  // namespace

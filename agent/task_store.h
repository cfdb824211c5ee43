// The agent task store: the SQLite database <root>/agent.sqlite with the
// tables agent_tasks_info and agent_task_detail, the process-wide connection
// `sqlite_db`, and the in-memory status table `all_tasks_status` (task n is
// element n - 1).
//
// Thread safety: `sqlite_db` is set once by `init_sqlite3` (a start-up job)
// and never replaced; SQLite is built thread-safe, so the connection may be
// shared by request and task threads. `all_tasks_status` is read and written
// only under `all_tasks_status_mutex`.
#pragma once

#include <sqlite3.h>

#include <array>
#include <mutex>
#include <string>
#include <vector>

struct TaskDetail {
  std::string publisher;
  std::string model;
  std::string prompt;
  std::string status;
  std::vector<std::string> paper_keys;
  std::vector<std::string> paper_names;
};

constexpr int kMaxAgentTasks = 1024;

extern sqlite3* sqlite_db;  // null until opened; never closed
extern std::array<TaskDetail, kMaxAgentTasks> all_tasks_status;
extern std::mutex all_tasks_status_mutex;

// Start-up job: opens <root>/agent.sqlite (busy time-out 5000 ms), creates
// both tables and restores `all_tasks_status` from them. Returns false when
// the database cannot be opened or a task table cannot be read; start-up
// then leaves the full-text indexes unloaded for this run.
bool init_sqlite3();

// The statements that create the two tables, exactly as the store has
// always written them.
extern const char* const kCreateAgentTasksInfo;
extern const char* const kCreateAgentTaskDetail;

// The agent task store: the SQLite database <root>/agent.sqlite with the
// tables agent_tasks_info and agent_task_detail, the process-wide connection
// `sqlite_db`, and the in-memory status table `all_tasks_status` (task n is
// element n - 1). The file keeps a write-ahead log (agent.sqlite-wal and
// agent.sqlite-shm beside it while the connection is open).
//
// Ownership: the connection and the status table are members of a
// `TaskStore`, which belongs to the agent's state
// (`agent_state().task_store`).
//
// Thread safety: `sqlite_db` is set by `init_sqlite3` (a start-up job; tests
// call it again for a new root, which replaces the connection). Request
// threads, the agent thread and the provider lanes' workers share the one
// connection; every use (reading the pointer, a statement from prepare to
// finalize, a transaction) holds `sqlite_db_mutex`, so one thread's
// transaction never takes in another's statements. `all_tasks_status` is
// read and written only under `all_tasks_status_mutex`. Lock order: a
// task's own mutex, then `sqlite_db_mutex`, then `all_tasks_status_mutex`.
#pragma once

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/sqlite_statements.h"

struct TaskDetail {
  std::string publisher;
  std::string model;
  std::string prompt;
  std::string status;
  std::vector<std::string> paper_keys;
  std::vector<std::string> paper_names;
};

constexpr int kMaxAgentTasks = 1024;

// The store's process-wide objects, each beside the mutex that guards it
// (see the top of this file for the lock order).
class TaskStore {
 public:
  std::mutex sqlite_db_mutex;
  SqliteConnection sqlite_db;  // guarded by sqlite_db_mutex; null until opened

  std::mutex all_tasks_status_mutex;
  std::array<TaskDetail, kMaxAgentTasks> all_tasks_status;  // guarded by all_tasks_status_mutex

  // The number of the most recently received task (0 after start-up);
  // "/getAllAgentTasks" lists tasks 1 to max_taskid.
  std::atomic<int32_t> max_taskid{0};
};

// The task store of this process (the agent state's).
TaskStore& task_store();

// The status-table element of a task number, or nullopt outside 1..1024.
std::optional<size_t> task_slot(int64_t task_id);

struct AgentTaskData;

// Start-up job: opens <root>/agent.sqlite (busy time-out 5000 ms), creates
// both tables, ends the tasks the previous run left unfinished (their open
// papers "Failed" with kInterruptedReason, the task "Failed(k/n, f
// failed)") and restores `all_tasks_status` from them. Returns false when
// the database cannot be opened or a task table cannot be read; start-up
// then leaves the full-text indexes unloaded for this run.
bool init_sqlite3();

// Opens a connection to <root>/agent.sqlite with the 5000 ms busy time-out,
// printing "Open database successfully" or "Can't open database: <reason>"
// (then the failure carries the reason).
StatusOr<SqliteConnection> open_task_database();

// Writes a new task row ("Waiting", processed 0, the local time) and its
// paper rows: one per paper in per-file mode, one for the collection (when
// its key is set) in collection mode, none for another chat type. A task
// already stored under the same number is replaced: its rows are deleted in
// the same transaction. Failures are printed and logged and roll the whole
// write back (false).
bool persist_task_info(const AgentTaskData& task);

// The status of a task with `answered` and `failed` of its `total` papers
// (a collection counts as one): "Finished(k/n)" and "Completed" while none
// failed; "Finished(k/n, f failed)" while papers remain after a failure,
// "Failed(k/n, f failed)" once every paper is answered or failed.
std::string task_progress_status(int32_t answered, int32_t failed, int32_t total);
// "Completed" or a status starting "Failed": nothing more will change.
bool is_final_task_status(const std::string& status);
// The reason stored for a paper whose task was cut off by the end of a run.
extern const char* const kInterruptedReason;

// The task row's status column, on the shared connection.
void update_agent_tasks_status(int32_t task_id, const std::string& status);
// The same statement on connection `db` (the caller holds what guards it);
// false (printed) when it failed.
bool write_task_status(sqlite3* db, int32_t task_id, const std::string& status);

// Only the task and its status-table element (a failed paper: the row
// keeps its status). The caller must hold `task.mutex`.
void set_status_in_memory_locked(AgentTaskData& task, const std::string& status);
// A task's status everywhere it is kept: the task itself, its status-table
// element and its row. The caller must hold `task.mutex`. Both do nothing
// for a task that has been replaced.
void set_task_status_locked(AgentTaskData& task, const std::string& status);
// The same, taking `task.mutex`.
void set_task_status(AgentTaskData& task, const std::string& status);

// The statements that create the two tables, exactly as the store has
// always written them.
extern const char* const kCreateAgentTasksInfo;
extern const char* const kCreateAgentTaskDetail;

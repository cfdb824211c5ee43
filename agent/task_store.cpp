#include "agent/task_store.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>

#include "agent/agent_messages.h"
#include "agent/agent_task.h"
#include "agent/sqlite_statements.h"
#include "base/settings.h"
#include "base/logging.h"

sqlite3* sqlite_db = nullptr;
std::mutex sqlite_db_mutex;
std::array<TaskDetail, kMaxAgentTasks> all_tasks_status;
std::mutex all_tasks_status_mutex;
std::atomic<int32_t> max_taskid{0};

std::optional<size_t> task_slot(int64_t task_id) {
  if (task_id < 1 || task_id > kMaxAgentTasks) return std::nullopt;
  return static_cast<size_t>(task_id - 1);
}

const char* const kCreateAgentTasksInfo =
    "CREATE TABLE IF NOT EXISTS agent_tasks_info(task_id INTEGER PRIMARY KEY     NOT NULL,publisher             "
    "TEXT    NOT NULL,model                 TEXT    NOT NULL,prompt                TEXT    NOT "
    "NULL,select_papers_num     INT     NOT NULL,processed_papers_num  INT     NOT NULL,chattype              TEXT "
    "   NOT NULL,status                TEXT    NOT NULL,create_time           TEXT    NOT NULL);";

const char* const kCreateAgentTaskDetail =
    "CREATE TABLE IF NOT EXISTS agent_task_detail(id INTEGER PRIMARY KEY AUTOINCREMENT    NOT NULL,task_id       "
    "INT    NOT NULL,paper_key     TEXT    NOT NULL,paper_name     TEXT    NOT NULL,paper_path     TEXT    NOT "
    "NULL,response_from_ai     TEXT    NOT NULL,status     TEXT    NOT NULL,is_response_sync     BOOL);";

namespace {

void create_table(const char* statement, const char* table) {
  char* error = nullptr;
  if (sqlite3_exec(sqlite_db, statement, nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "SQL error: %s\n", error ? error : "");
    sqlite3_free(error);
  } else {
    std::fprintf(stdout, "Table %s created successfully (or already existed).\n", table);
  }
}

// Runs `query` and hands every row to `on_row` under the status table's
// lock; false when the statement cannot be prepared.
bool for_each_row(const char* query, const std::function<void(sqlite3_stmt*)>& on_row) {
  std::lock_guard<std::mutex> db_lock(sqlite_db_mutex);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(sqlite_db, query, -1, &statement, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "6666Failed to prepare statement: %s\n", sqlite3_errmsg(sqlite_db));
    return false;
  }
  std::lock_guard<std::mutex> lock(all_tasks_status_mutex);
  while (sqlite3_step(statement) == SQLITE_ROW) on_row(statement);
  sqlite3_finalize(statement);
  return true;
}

bool restore_task_rows() {
  return for_each_row(
      "SELECT task_id, publisher, model, prompt, select_papers_num, processed_papers_num, chattype, status FROM "
      "agent_tasks_info",
      [](sqlite3_stmt* row) {
        // Rows of numbers outside 1..1024 have no status element.
        const std::optional<size_t> slot = task_slot(sqlite3_column_int64(row, 0));
        if (!slot) return;
        TaskDetail& task = all_tasks_status[*slot];
        task.publisher = column_text(row, 1);
        task.model = column_text(row, 2);
        task.prompt = column_text(row, 3);
        task.status = column_text(row, 7);
      });
}

bool restore_paper_rows() {
  return for_each_row("SELECT task_id, paper_key, paper_name FROM agent_task_detail", [](sqlite3_stmt* row) {
    const std::optional<size_t> slot = task_slot(sqlite3_column_int64(row, 0));
    if (!slot) return;
    all_tasks_status[*slot].paper_keys.push_back(column_text(row, 1));
    all_tasks_status[*slot].paper_names.push_back(column_text(row, 2));
  });
}

struct InterruptedTask {
  int64_t task_id = 0;
  bool per_file = false;
  int64_t papers = 0;
};

// Tasks whose last status is not final were cut off by the end of the
// previous run. Their API key was never stored, so they cannot go on: each
// paper still open is marked failed with the reason, and the task gets its
// final counted status, all in one transaction.
void fail_interrupted_tasks() {
  std::lock_guard<std::mutex> db_lock(sqlite_db_mutex);
  std::vector<InterruptedTask> interrupted;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(sqlite_db, "SELECT task_id, chattype, select_papers_num, status FROM agent_tasks_info", -1,
                         &statement, nullptr) != SQLITE_OK) {
    say_err("Failed to prepare statement: " + std::string(sqlite3_errmsg(sqlite_db)));
    return;
  }
  while (sqlite3_step(statement) == SQLITE_ROW) {
    if (is_final_task_status(column_text(statement, 3))) continue;
    interrupted.push_back(
        {sqlite3_column_int64(statement, 0), column_text(statement, 1) == "PerFile", sqlite3_column_int64(statement, 2)});
  }
  sqlite3_finalize(statement);
  if (interrupted.empty()) return;

  const bool in_transaction = exec_statement(sqlite_db, "BEGIN IMMEDIATE;");
  for (const InterruptedTask& task : interrupted) {
    sqlite3_stmt* mark = nullptr;
    if (sqlite3_prepare_v2(sqlite_db,
                           "UPDATE agent_task_detail SET response_from_ai = ?, status = 'Failed' WHERE task_id = ? AND "
                           "status = 'start';",
                           -1, &mark, nullptr) == SQLITE_OK) {
      bind_text(mark, 1, kInterruptedReason);
      sqlite3_bind_int64(mark, 2, task.task_id);
      if (sqlite3_step(mark) != SQLITE_DONE) say_err("Execution failed: " + std::string(sqlite3_errmsg(sqlite_db)));
    }
    sqlite3_finalize(mark);
    int64_t answered = 0;
    sqlite3_stmt* count = nullptr;
    if (sqlite3_prepare_v2(sqlite_db, "SELECT COUNT(*) FROM agent_task_detail WHERE task_id = ? AND status = 'Finished';",
                           -1, &count, nullptr) == SQLITE_OK) {
      sqlite3_bind_int64(count, 1, task.task_id);
      if (sqlite3_step(count) == SQLITE_ROW) answered = sqlite3_column_int64(count, 0);
    }
    sqlite3_finalize(count);
    // Every paper not answered failed; a collection is one unit.
    const int64_t units = task.per_file ? task.papers : 1;
    answered = std::min(answered, units);
    const int64_t failed = units - answered;
    const std::string status =
        failed == 0 ? std::string("Completed")
                    : task_progress_status(static_cast<int32_t>(answered), static_cast<int32_t>(failed),
                                           static_cast<int32_t>(units));
    write_task_status(sqlite_db, static_cast<int32_t>(task.task_id), status);
    log_warn("agent task {} was interrupted by the end of the previous run: now \"{}\"", task.task_id, status);
  }
  if (in_transaction) commit_or_rollback(sqlite_db);
}

}  // namespace

const char* const kInterruptedReason = "interrupted: the service stopped before this paper was answered";

std::string task_progress_status(int32_t answered, int32_t failed, int32_t total) {
  const std::string counts = std::to_string(answered) + "/" + std::to_string(total);
  if (failed == 0) return answered >= total ? "Completed" : "Finished(" + counts + ")";
  return (answered + failed >= total ? "Failed(" : "Finished(") + counts + ", " + std::to_string(failed) + " failed)";
}

bool is_final_task_status(const std::string& status) {
  return status == "Completed" || status.starts_with("Failed");
}

sqlite3* open_task_database(std::string& error) {
  const std::string path = local_llm_root_dir + "/agent.sqlite";
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    error = db ? sqlite3_errmsg(db) : "out of memory";
    std::fprintf(stderr, "Can't open database: %s\n", error.c_str());
    sqlite3_close(db);
    return nullptr;
  }
  std::fprintf(stdout, "Open database successfully\n");
  std::fflush(stdout);
  sqlite3_busy_timeout(db, 5000);
  return db;
}

bool init_sqlite3() {
  const std::string path = local_llm_root_dir + "/agent.sqlite";
  std::string error;
  sqlite3* db = open_task_database(error);
  if (!db) {
    // Without the task database start-up stops here and the full-text
    // indexes stay empty for this run: say so where the user can see it.
    log_error("cannot open task database {}: {}; the full-text indexes are not loaded, search stays empty",
              path, error);
    return false;
  }
  {
    std::lock_guard<std::mutex> db_lock(sqlite_db_mutex);
    sqlite_db = db;
    // Write-ahead logging (kept in the file once set): each recorded answer
    // is one append and one sync instead of a rollback journal's several,
    // and readers never wait for the writers of the agent workers.
    exec_statement(sqlite_db, "PRAGMA journal_mode=WAL;");
    create_table(kCreateAgentTasksInfo, "agent_tasks_info");
    create_table(kCreateAgentTaskDetail, "agent_task_detail");
  }

  fail_interrupted_tasks();
  if (!restore_task_rows() || !restore_paper_rows()) {
    log_error("cannot read the task tables of {}; the full-text indexes are not loaded, search stays empty", path);
    return false;
  }
  log_info("task database {} opened", path);
  return true;
}

namespace {

std::string local_time_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

const char* const kInsertPaperRow =
    "INSERT INTO agent_task_detail (task_id, paper_key, paper_name, paper_path, response_from_ai, status, "
    "is_response_sync) VALUES (?, ?, ?, ?, '', 'start', false);";

// Inserts paper rows with one prepared statement; `prepare_message` is the
// line printed when it cannot be prepared.
bool insert_paper_rows(int32_t task_id, const std::vector<AgentProcessingDoc>& rows, const char* prepare_message) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(sqlite_db, kInsertPaperRow, -1, &statement, nullptr) != SQLITE_OK) {
    say_err(std::string(prepare_message) + sqlite3_errmsg(sqlite_db));
    return false;
  }
  bool ok = true;
  for (const AgentProcessingDoc& row : rows) {
    sqlite3_bind_int(statement, 1, task_id);
    bind_text(statement, 2, row.key);
    bind_text(statement, 3, row.name);
    bind_text(statement, 4, row.path);
    if (sqlite3_step(statement) != SQLITE_DONE) {
      say_err("Execution failed: " + std::string(sqlite3_errmsg(sqlite_db)));
      ok = false;
    }
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  }
  sqlite3_finalize(statement);
  return ok;
}

}  // namespace

bool persist_task_info(const AgentTaskData& task) {
  std::lock_guard<std::mutex> db_lock(sqlite_db_mutex);
  if (!sqlite_db) {
    say_err("sqlite_db is null!");
    return false;
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(sqlite_db,
                         "INSERT INTO agent_tasks_info (task_id, publisher, model, prompt, select_papers_num, "
                         "processed_papers_num, chattype, status, create_time) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);",
                         -1, &statement, nullptr) != SQLITE_OK) {
    say_err("444444Failed to prepare statement: " + std::string(sqlite3_errmsg(sqlite_db)));
    return false;
  }
  // One transaction for the task and its papers: a task of a hundred papers
  // is one write to disk instead of a hundred, and a crash keeps all or
  // none. A task of the same number is replaced whole: its rows go in the
  // same transaction.
  const bool in_transaction = exec_statement(sqlite_db, "BEGIN IMMEDIATE;");
  bool ok = in_transaction;
  for (const char* sql : {"DELETE FROM agent_task_detail WHERE task_id = ?;", "DELETE FROM agent_tasks_info WHERE task_id = ?;"}) {
    sqlite3_stmt* removal = nullptr;
    if (sqlite3_prepare_v2(sqlite_db, sql, -1, &removal, nullptr) != SQLITE_OK) {
      ok = false;
    } else {
      sqlite3_bind_int(removal, 1, task.task_id);
      if (sqlite3_step(removal) != SQLITE_DONE) ok = false;
    }
    if (!ok) say_err("Execution failed: " + std::string(sqlite3_errmsg(sqlite_db)));
    sqlite3_finalize(removal);
  }
  sqlite3_bind_int(statement, 1, task.task_id);
  bind_text(statement, 2, task.publisher);
  bind_text(statement, 3, task.model);
  bind_text(statement, 4, task.prompt);
  sqlite3_bind_int64(statement, 5, static_cast<int64_t>(task.docs.size()));
  sqlite3_bind_int(statement, 6, 0);
  bind_text(statement, 7, task.chattype);
  bind_text(statement, 8, "Waiting");
  bind_text(statement, 9, local_time_text());
  if (ok && sqlite3_step(statement) != SQLITE_DONE) {
    say_err("Execution failed: " + std::string(sqlite3_errmsg(sqlite_db)));
    ok = false;
  }
  sqlite3_finalize(statement);

  if (ok && task.chattype == "Collection") {
    if (!task.collection_key.empty()) {
      ok = insert_paper_rows(task.task_id, {{task.collection_key, "Collection", task.collection_name}},
                             "55555Failed to prepare statement: ");
    }
  } else if (ok && task.chattype == "PerFile") {
    ok = insert_paper_rows(task.task_id, task.docs, "Failed to prepare statement: ");
  }
  if (!in_transaction) return false;
  if (!ok) {
    // All or nothing: a task half written (or an old one half removed)
    // would show the wrong papers after a restart.
    exec_statement(sqlite_db, "ROLLBACK;");
    return false;
  }
  return commit_or_rollback(sqlite_db);
}

bool write_task_status(sqlite3* db, int32_t task_id, const std::string& status) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "UPDATE agent_tasks_info SET status = ? WHERE task_id = ?;", -1, &statement,
                         nullptr) != SQLITE_OK) {
    say_err("Failed to prepare statement: " + std::string(sqlite3_errmsg(db)));
    return false;
  }
  bind_text(statement, 1, status);
  sqlite3_bind_int(statement, 2, task_id);
  const bool done = sqlite3_step(statement) == SQLITE_DONE;
  if (!done) say_err("Execution failed: " + std::string(sqlite3_errmsg(db)));
  sqlite3_finalize(statement);
  return done;
}

void update_agent_tasks_status(int32_t task_id, const std::string& status) {
  std::lock_guard<std::mutex> db_lock(sqlite_db_mutex);
  if (sqlite_db) write_task_status(sqlite_db, task_id, status);
}

void set_status_in_memory_locked(AgentTaskData& task, const std::string& status) {
  // The number belongs to the task that replaced this one now.
  if (task.replaced) return;
  task.status = status;
  if (const std::optional<size_t> slot = task_slot(task.task_id)) {
    std::lock_guard<std::mutex> lock(all_tasks_status_mutex);
    all_tasks_status[*slot].status = status;
  }
}

void set_task_status_locked(AgentTaskData& task, const std::string& status) {
  if (task.replaced) return;
  set_status_in_memory_locked(task, status);
  update_agent_tasks_status(task.task_id, status);
}

void set_task_status(AgentTaskData& task, const std::string& status) {
  std::lock_guard<std::mutex> lock(task.mutex);
  set_task_status_locked(task, status);
}

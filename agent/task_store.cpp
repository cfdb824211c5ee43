#include "agent/task_store.h"

#include <algorithm>
#include <ctime>
#include <functional>

#include "agent/agent_messages.h"
#include "agent/agent_state.h"
#include "agent/agent_task.h"
#include "agent/sqlite_statements.h"
#include "base/logging.h"
#include "base/settings.h"

TaskStore& task_store() { return agent_state().task_store; }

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

void create_table(sqlite3* db, const char* statement, const char* table) {
  if (exec_statement(db, statement)) {
    say_out(std::string("Table ") + table + " created successfully (or already existed).");
  }
}

// Runs `query` on the shared connection and hands every row to `on_row`
// under the status table's lock; false when the statement cannot be
// prepared.
bool for_each_row(const char* query, const std::function<void(const SqliteStatement&)>& on_row) {
  std::lock_guard<std::mutex> db_lock(task_store().sqlite_db_mutex);
  StatusOr<SqliteStatement> statement = SqliteStatement::prepare(task_store().sqlite_db.get(), query);
  if (!statement) {
    say_err("6666Failed to prepare statement: " + statement.message());
    return false;
  }
  std::lock_guard<std::mutex> lock(task_store().all_tasks_status_mutex);
  while (statement.value().step() == SQLITE_ROW) on_row(statement.value());
  return true;
}

bool restore_task_rows() {
  return for_each_row(
      "SELECT task_id, publisher, model, prompt, select_papers_num, processed_papers_num, chattype, status FROM "
      "agent_tasks_info",
      [](const SqliteStatement& row) {
        // Rows of numbers outside 1..1024 have no status element.
        const std::optional<size_t> slot = task_slot(row.column_int64(0));
        if (!slot) return;
        TaskDetail& task = task_store().all_tasks_status[*slot];
        task.publisher = row.column_text(1);
        task.model = row.column_text(2);
        task.prompt = row.column_text(3);
        task.status = row.column_text(7);
      });
}

bool restore_paper_rows() {
  return for_each_row("SELECT task_id, paper_key, paper_name FROM agent_task_detail", [](const SqliteStatement& row) {
    const std::optional<size_t> slot = task_slot(row.column_int64(0));
    if (!slot) return;
    task_store().all_tasks_status[*slot].paper_keys.push_back(row.column_text(1));
    task_store().all_tasks_status[*slot].paper_names.push_back(row.column_text(2));
  });
}

struct InterruptedTask {
  int64_t task_id = 0;
  bool per_file = false;
  int64_t papers = 0;
};

// One interrupted task: its open papers "Failed" with the reason, then its
// final counted status. The caller holds `sqlite_db_mutex` and the
// transaction.
void fail_interrupted_task(sqlite3* db, const InterruptedTask& task) {
  if (StatusOr<SqliteStatement> mark = SqliteStatement::prepare(
          db, "UPDATE agent_task_detail SET response_from_ai = ?, status = 'Failed' WHERE task_id = ? AND "
              "status = 'start';")) {
    mark.value().bind(1, kInterruptedReason);
    mark.value().bind(2, task.task_id);
    if (mark.value().step() != SQLITE_DONE) say_err("Execution failed: " + std::string(sqlite3_errmsg(db)));
  }
  int64_t answered = 0;
  if (StatusOr<SqliteStatement> count = SqliteStatement::prepare(
          db, "SELECT COUNT(*) FROM agent_task_detail WHERE task_id = ? AND status = 'Finished';")) {
    count.value().bind(1, task.task_id);
    if (count.value().step() == SQLITE_ROW) answered = count.value().column_int64(0);
  }
  // Every paper not answered failed; a collection is one unit.
  const int64_t units = task.per_file ? task.papers : 1;
  answered = std::min(answered, units);
  const int64_t failed = units - answered;
  const std::string status =
      failed == 0 ? std::string("Completed")
                  : task_progress_status(static_cast<int32_t>(answered), static_cast<int32_t>(failed),
                                         static_cast<int32_t>(units));
  write_task_status(db, static_cast<int32_t>(task.task_id), status);
  log_warn("agent task {} was interrupted by the end of the previous run: now \"{}\"", task.task_id, status);
}

// Tasks whose last status is not final were cut off by the end of the
// previous run. Their API key was never stored, so they cannot go on: each
// paper still open is marked failed with the reason, and the task gets its
// final counted status, all in one transaction.
void fail_interrupted_tasks() {
  std::lock_guard<std::mutex> db_lock(task_store().sqlite_db_mutex);
  sqlite3* db = task_store().sqlite_db.get();
  std::vector<InterruptedTask> interrupted;
  {
    StatusOr<SqliteStatement> statement =
        SqliteStatement::prepare(db, "SELECT task_id, chattype, select_papers_num, status FROM agent_tasks_info");
    if (!statement) {
      say_err("Failed to prepare statement: " + statement.message());
      return;
    }
    SqliteStatement& rows = statement.value();
    while (rows.step() == SQLITE_ROW) {
      if (is_final_task_status(rows.column_text(3))) continue;
      interrupted.push_back({rows.column_int64(0), rows.column_text(1) == "PerFile", rows.column_int64(2)});
    }
  }
  if (interrupted.empty()) return;

  const bool in_transaction = exec_statement(db, "BEGIN IMMEDIATE;");
  for (const InterruptedTask& task : interrupted) fail_interrupted_task(db, task);
  if (in_transaction) commit_or_rollback(db);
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

StatusOr<SqliteConnection> open_task_database() {
  const std::string path = local_llm_root_dir + "/agent.sqlite";
  sqlite3* opened = nullptr;
  const int code = sqlite3_open(path.c_str(), &opened);
  SqliteConnection db(opened);
  if (code != SQLITE_OK) {
    const std::string reason = db ? sqlite3_errmsg(db.get()) : "out of memory";
    say_err("Can't open database: " + reason);
    return Status::failure(reason);
  }
  say_out("Open database successfully");
  sqlite3_busy_timeout(db.get(), 5000);
  return db;
}

bool init_sqlite3() {
  const std::string path = local_llm_root_dir + "/agent.sqlite";
  StatusOr<SqliteConnection> db = open_task_database();
  if (!db) {
    // Without the task database start-up stops here and the full-text
    // indexes stay empty for this run: say so where the user can see it.
    log_error("cannot open task database {}: {}; the full-text indexes are not loaded, search stays empty",
              path, db.message());
    return false;
  }
  {
    std::lock_guard<std::mutex> db_lock(task_store().sqlite_db_mutex);
    task_store().sqlite_db = std::move(db).value();
    sqlite3* shared = task_store().sqlite_db.get();
    // Write-ahead logging (kept in the file once set): each recorded answer
    // is one append and one sync instead of a rollback journal's several,
    // and readers never wait for the writers of the agent workers.
    exec_statement(shared, "PRAGMA journal_mode=WAL;");
    create_table(shared, kCreateAgentTasksInfo, "agent_tasks_info");
    create_table(shared, kCreateAgentTaskDetail, "agent_task_detail");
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
// line printed when it cannot be prepared. The caller holds
// `sqlite_db_mutex`.
bool insert_paper_rows(sqlite3* db, int32_t task_id, const std::vector<AgentProcessingDoc>& rows,
                       const char* prepare_message) {
  StatusOr<SqliteStatement> prepared = SqliteStatement::prepare(db, kInsertPaperRow);
  if (!prepared) {
    say_err(prepare_message + prepared.message());
    return false;
  }
  SqliteStatement& statement = prepared.value();
  bool ok = true;
  for (const AgentProcessingDoc& row : rows) {
    statement.bind(1, task_id);
    statement.bind(2, row.key);
    statement.bind(3, row.name);
    statement.bind(4, row.path);
    if (statement.step() != SQLITE_DONE) {
      say_err("Execution failed: " + std::string(sqlite3_errmsg(db)));
      ok = false;
    }
    statement.reset();
  }
  return ok;
}

// Deletes the rows of an earlier task of the same number. The caller holds
// `sqlite_db_mutex` and the transaction.
bool remove_task_rows(sqlite3* db, int32_t task_id) {
  for (const char* sql :
       {"DELETE FROM agent_task_detail WHERE task_id = ?;", "DELETE FROM agent_tasks_info WHERE task_id = ?;"}) {
    StatusOr<SqliteStatement> removal = SqliteStatement::prepare(db, sql);
    if (removal) removal.value().bind(1, task_id);
    if (!removal || removal.value().step() != SQLITE_DONE) {
      say_err("Execution failed: " + std::string(sqlite3_errmsg(db)));
      return false;
    }
  }
  return true;
}

}  // namespace

bool persist_task_info(const AgentTaskData& task) {
  std::lock_guard<std::mutex> db_lock(task_store().sqlite_db_mutex);
  sqlite3* db = task_store().sqlite_db.get();
  if (!db) {
    say_err("sqlite_db is null!");
    return false;
  }
  StatusOr<SqliteStatement> prepared = SqliteStatement::prepare(
      db,
      "INSERT INTO agent_tasks_info (task_id, publisher, model, prompt, select_papers_num, processed_papers_num, "
      "chattype, status, create_time) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);");
  if (!prepared) {
    say_err("444444Failed to prepare statement: " + prepared.message());
    return false;
  }
  // One transaction for the task and its papers: a task of a hundred papers
  // is one write to disk instead of a hundred, and a crash keeps all or
  // none. A task of the same number is replaced whole: its rows go in the
  // same transaction.
  const bool in_transaction = exec_statement(db, "BEGIN IMMEDIATE;");
  bool ok = in_transaction && remove_task_rows(db, task.task_id);
  SqliteStatement& insert = prepared.value();
  insert.bind(1, task.task_id);
  insert.bind(2, task.publisher);
  insert.bind(3, task.model);
  insert.bind(4, task.prompt);
  insert.bind(5, static_cast<int64_t>(task.docs.size()));
  insert.bind(6, int32_t{0});
  insert.bind(7, task.chattype);
  insert.bind(8, "Waiting");
  insert.bind(9, local_time_text());
  if (ok && insert.step() != SQLITE_DONE) {
    say_err("Execution failed: " + std::string(sqlite3_errmsg(db)));
    ok = false;
  }

  if (ok && task.chattype == "Collection") {
    if (!task.collection_key.empty()) {
      ok = insert_paper_rows(db, task.task_id, {{task.collection_key, "Collection", task.collection_name}},
                             "55555Failed to prepare statement: ");
    }
  } else if (ok && task.chattype == "PerFile") {
    ok = insert_paper_rows(db, task.task_id, task.docs, "Failed to prepare statement: ");
  }
  if (!in_transaction) return false;
  if (!ok) {
    // All or nothing: a task half written (or an old one half removed)
    // would show the wrong papers after a restart.
    exec_statement(db, "ROLLBACK;");
    return false;
  }
  return commit_or_rollback(db);
}

bool write_task_status(sqlite3* db, int32_t task_id, const std::string& status) {
  StatusOr<SqliteStatement> prepared =
      SqliteStatement::prepare(db, "UPDATE agent_tasks_info SET status = ? WHERE task_id = ?;");
  if (!prepared) {
    say_err("Failed to prepare statement: " + prepared.message());
    return false;
  }
  prepared.value().bind(1, status);
  prepared.value().bind(2, task_id);
  const bool done = prepared.value().step() == SQLITE_DONE;
  if (!done) say_err("Execution failed: " + std::string(sqlite3_errmsg(db)));
  return done;
}

void update_agent_tasks_status(int32_t task_id, const std::string& status) {
  std::lock_guard<std::mutex> db_lock(task_store().sqlite_db_mutex);
  if (sqlite3* db = task_store().sqlite_db.get()) write_task_status(db, task_id, status);
}

void set_status_in_memory_locked(AgentTaskData& task, const std::string& status) {
  // The number belongs to the task that replaced this one now.
  if (task.replaced) return;
  task.status = status;
  if (const std::optional<size_t> slot = task_slot(task.task_id)) {
    std::lock_guard<std::mutex> lock(task_store().all_tasks_status_mutex);
    task_store().all_tasks_status[*slot].status = status;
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

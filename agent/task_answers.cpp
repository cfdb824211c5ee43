/*
 * Stores provider answers in the task database and hands them out for syncing. record_task_result
 * counts one answer or failure under the task's mutex, then writes the detail row, the processed
 * count and the status in one transaction. unsynced_answers reads the "Finished" rows not yet
 * synced, and mark_answers_synced flags them once sent. Every database step holds
 * task_store().sqlite_db_mutex and does nothing when the database is closed.
 */
#include "agent/task_answers.h"

#include <mutex>

#include "agent/agent_messages.h"
#include "agent/agent_task.h"
#include "agent/sqlite_statements.h"
#include "agent/task_store.h"

namespace {

// Prepares `sql` on `db`, binds the arguments through `bind`, steps once and
// prints what happened; the number of changed rows, or -1.
template <class Bind>
int run_update(sqlite3* db, const char* sql, Bind bind) {
  StatusOr<SqliteStatement> statement = SqliteStatement::prepare(db, sql);
  if (!statement) {
    say_err("Failed to prepare statement: " + statement.message());
    return -1;
  }
  bind(statement.value());
  if (statement.value().step() != SQLITE_DONE) {
    say_err("Execution failed: " + std::string(sqlite3_errmsg(db)));
    return -1;
  }
  // sqlite3_changes reports the rows changed by this statement because the callers hold the
  // database mutex.
  return sqlite3_changes(db);
}

}  // namespace

bool record_task_result(AgentTaskData& task, size_t index, bool success, const std::string& text) {
  const bool collection = task.chattype == "Collection";
  std::string row_key;
  if (collection) {
    row_key = task.collection_key;
  } else if (task.chattype == "PerFile" && index < task.docs.size()) {
    row_key = task.docs[index].key;
  }
  const int32_t paper_count = static_cast<int32_t>(task.docs.size());
  // A collection is answered or failed as one.
  const int32_t units = task.chattype == "PerFile" ? paper_count : 1;

  // The task mutex is taken before the database mutex; keeping this order everywhere keeps the two
  // from deadlocking.
  std::lock_guard<std::mutex> lock(task.mutex);
  // A replaced task gets neither a count nor a write, and the call reports it as not completed.
  if (task.replaced) return false;
  if (success) {
    ++task.answered;
  } else {
    ++task.failed;
  }
  bool completed = false;
  std::string status;
  if (success && task.failed == 0) {
    // Example: PerFile with 3 papers, 2 answered and none failed gives "Finished(2/3)", and the
    // third answer gives "Completed". A collection with a key completes on its one answer.
    completed = task.answered == paper_count || (collection && !task.collection_key.empty());
    status = completed ? std::string("Completed")
                       : "Finished(" + std::to_string(task.answered) + "/" + std::to_string(paper_count) + ")";
  } else {
    status = task_progress_status(task.answered, task.failed, units);
  }

  {
    std::lock_guard<std::mutex> db_lock(task_store().sqlite_db_mutex);
    sqlite3* db = task_store().sqlite_db.get();
    if (db) {
      // The row, the count and the status reach the file together, in one
      // write: a restart never finds an answer without its status or the
      // reverse.
      const bool in_transaction = exec_statement(db, "BEGIN IMMEDIATE;");
      // A failed row keeps the reason where an answer would be; the answer
      // routes read only "Finished" rows, so it never passes for one.
      run_update(db,
                 "UPDATE agent_task_detail SET response_from_ai = ?, status = ? WHERE paper_key = ? AND task_id = ?;",
                 [&](SqliteStatement& s) {
                   s.bind(1, text);
                   s.bind(2, success ? "Finished" : "Failed");
                   s.bind(3, row_key);
                   s.bind(4, task.task_id);
                 });
      // Only a success moves the processed count, and a collection records all of its papers at
      // once.
      if (success) {
        const int changed =
            run_update(db, "UPDATE agent_tasks_info SET processed_papers_num = ? WHERE task_id = ?;",
                       [&](SqliteStatement& s) {
                         s.bind(1, collection ? paper_count : task.answered);
                         s.bind(2, task.task_id);
                       });
        if (changed >= 0) say_out("Update successful. Rows modified: " + std::to_string(changed));
      }
      write_task_status(db, task.task_id, status);
      // When BEGIN fails, the updates still run and no COMMIT is sent.
      if (in_transaction) commit_or_rollback(db);
    }
  }
  // Still under the task mutex, so the status in memory matches the one just written.
  set_status_in_memory_locked(task, status);
  return completed;
}

std::optional<std::vector<StoredAnswer>> unsynced_answers(std::optional<int64_t> task_id) {
  std::lock_guard<std::mutex> db_lock(task_store().sqlite_db_mutex);
  sqlite3* db = task_store().sqlite_db.get();
  if (!db) return std::nullopt;
  // The per-task query leaves out the task_id column, so column and bind positions shift. With a
  // task id the binds are 1 = id, 2 = "Finished", 3 = 0; without one they are 1 = "Finished", 2 =
  // 0.
  const char* sql = task_id ? "SELECT id, paper_key, paper_path, response_from_ai FROM agent_task_detail WHERE "
                              "task_id = ? AND status = ? AND is_response_sync = ?"
                            : "SELECT id, task_id, paper_key, paper_path, response_from_ai FROM agent_task_detail "
                              "WHERE status = ? AND is_response_sync = ?";
  StatusOr<SqliteStatement> prepared = SqliteStatement::prepare(db, sql);
  if (!prepared) {
    say_err("Failed to prepare statement: " + prepared.message());
    return std::nullopt;
  }
  SqliteStatement& statement = prepared.value();
  int next = 1;
  if (task_id) statement.bind(next++, *task_id);
  statement.bind(next++, "Finished");
  statement.bind(next, int32_t{0});

  std::vector<StoredAnswer> answers;
  for (;;) {
    const int step = statement.step();
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) {
      say_err("Error during statement execution: " + std::string(sqlite3_errmsg(db)));
      // A step error ends the loop but still returns the rows read so far. Only a closed database
      // or a failed prepare gives nullopt.
      break;
    }
    StoredAnswer row;
    int column = 0;
    row.id = statement.column_int64(column++);
    row.task_id = task_id ? *task_id : statement.column_int64(column++);
    row.paper_key = statement.column_text(column++);
    row.paper_path = statement.column_text(column++);
    row.response_from_ai = statement.column_text(column);
    if (!row.response_from_ai.empty()) answers.push_back(std::move(row));
  }
  return answers;
}

bool mark_answers_synced(const std::vector<int64_t>& ids) {
  std::lock_guard<std::mutex> db_lock(task_store().sqlite_db_mutex);
  sqlite3* db = task_store().sqlite_db.get();
  if (!db) {
    say_err("Prepare failed: the task database is not open");
    return false;
  }
  const bool in_transaction = exec_statement(db, "BEGIN TRANSACTION;");
  {
    StatusOr<SqliteStatement> prepared =
        SqliteStatement::prepare(db, "UPDATE agent_task_detail SET is_response_sync = ? WHERE id = ?;");
    if (!prepared) {
      say_err("Prepare failed: " + prepared.message());
      if (in_transaction) exec_statement(db, "ROLLBACK;");
      return false;
    }
    SqliteStatement& statement = prepared.value();
    for (int64_t id : ids) {
      statement.bind(1, int32_t{1});
      statement.bind(2, id);
      // A failed update is reported and the loop moves on; it does not change the result.
      if (statement.step() != SQLITE_DONE) say_err("Update failed: " + std::string(sqlite3_errmsg(db)));
      statement.reset();
    }
  }
  // True when the commit succeeds or when no transaction was opened. An empty id list commits an
  // empty transaction.
  return !in_transaction || commit_or_rollback(db);
}

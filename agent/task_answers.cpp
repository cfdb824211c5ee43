#include "agent/task_answers.h"

#include <memory>

#include "agent/agent_messages.h"
#include "agent/agent_task.h"
#include "agent/sqlite_statements.h"
#include "agent/task_store.h"

namespace {

// Prepares `sql` on `db`, binds the arguments through `bind`, steps once and
// prints what happened; the number of changed rows, or -1.
template <class Bind>
int run_update(sqlite3* db, const char* sql, Bind bind) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    say_err("Failed to prepare statement: " + std::string(sqlite3_errmsg(db)));
    return -1;
  }
  bind(statement);
  int changed = -1;
  if (sqlite3_step(statement) == SQLITE_DONE) {
    changed = sqlite3_changes(db);
  } else {
    say_err("Execution failed: " + std::string(sqlite3_errmsg(db)));
  }
  sqlite3_finalize(statement);
  return changed;
}

struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};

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

  std::lock_guard<std::mutex> lock(task.mutex);
  if (task.replaced) return false;
  if (success) {
    ++task.answered;
  } else {
    ++task.failed;
  }
  bool completed = false;
  std::string status;
  if (success && task.failed == 0) {
    completed = task.answered == paper_count || (collection && !task.collection_key.empty());
    status = completed ? std::string("Completed")
                       : "Finished(" + std::to_string(task.answered) + "/" + std::to_string(paper_count) + ")";
  } else {
    status = task_progress_status(task.answered, task.failed, units);
  }

  std::string error;
  std::unique_ptr<sqlite3, ConnectionCloser> db(open_task_database(error));
  if (!db) {
    set_task_status_locked(task, status);
    return completed;
  }
  // The row, the count and the status reach the file together, in one
  // write: a restart never finds an answer without its status or the
  // reverse.
  const bool in_transaction = exec_statement(db.get(), "BEGIN IMMEDIATE;");
  // A failed row keeps the reason where an answer would be; the answer
  // routes read only "Finished" rows, so it never passes for one.
  run_update(db.get(), "UPDATE agent_task_detail SET response_from_ai = ?, status = ? WHERE paper_key = ? AND task_id = ?;",
             [&](sqlite3_stmt* s) {
               bind_text(s, 1, text);
               bind_text(s, 2, success ? "Finished" : "Failed");
               bind_text(s, 3, row_key);
               sqlite3_bind_int(s, 4, task.task_id);
             });
  if (success) {
    const int changed = run_update(db.get(), "UPDATE agent_tasks_info SET processed_papers_num = ? WHERE task_id = ?;",
                                   [&](sqlite3_stmt* s) {
                                     sqlite3_bind_int(s, 1, collection ? paper_count : task.answered);
                                     sqlite3_bind_int(s, 2, task.task_id);
                                   });
    if (changed >= 0) say_out("Update successful. Rows modified: " + std::to_string(changed));
  }
  write_task_status(db.get(), task.task_id, status);
  if (in_transaction) commit_or_rollback(db.get());
  set_status_in_memory_locked(task, status);
  return completed;
}

std::optional<std::vector<StoredAnswer>> unsynced_answers(std::optional<int64_t> task_id) {
  std::lock_guard<std::mutex> db_lock(sqlite_db_mutex);
  if (!sqlite_db) return std::nullopt;
  const char* sql = task_id ? "SELECT id, paper_key, paper_path, response_from_ai FROM agent_task_detail WHERE "
                              "task_id = ? AND status = ? AND is_response_sync = ?"
                            : "SELECT id, task_id, paper_key, paper_path, response_from_ai FROM agent_task_detail "
                              "WHERE status = ? AND is_response_sync = ?";
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(sqlite_db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    say_err("Failed to prepare statement: " + std::string(sqlite3_errmsg(sqlite_db)));
    return std::nullopt;
  }
  int next = 1;
  if (task_id) sqlite3_bind_int64(statement, next++, *task_id);
  bind_text(statement, next++, "Finished");
  sqlite3_bind_int(statement, next, 0);

  std::vector<StoredAnswer> answers;
  for (;;) {
    const int step = sqlite3_step(statement);
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) {
      say_err("Error during statement execution: " + std::string(sqlite3_errmsg(sqlite_db)));
      break;
    }
    StoredAnswer row;
    int column = 0;
    row.id = sqlite3_column_int64(statement, column++);
    row.task_id = task_id ? *task_id : sqlite3_column_int64(statement, column++);
    row.paper_key = column_text(statement, column++);
    row.paper_path = column_text(statement, column++);
    row.response_from_ai = column_text(statement, column);
    if (!row.response_from_ai.empty()) answers.push_back(std::move(row));
  }
  sqlite3_finalize(statement);
  return answers;
}

bool mark_answers_synced(const std::vector<int64_t>& ids) {
  std::lock_guard<std::mutex> db_lock(sqlite_db_mutex);
  if (!sqlite_db) {
    say_err("Prepare failed: the task database is not open");
    return false;
  }
  const bool in_transaction = exec_statement(sqlite_db, "BEGIN TRANSACTION;");
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(sqlite_db, "UPDATE agent_task_detail SET is_response_sync = ? WHERE id = ?;", -1, &statement,
                         nullptr) != SQLITE_OK) {
    say_err("Prepare failed: " + std::string(sqlite3_errmsg(sqlite_db)));
    if (in_transaction) exec_statement(sqlite_db, "ROLLBACK;");
    return false;
  }
  for (int64_t id : ids) {
    sqlite3_bind_int(statement, 1, 1);
    sqlite3_bind_int64(statement, 2, id);
    if (sqlite3_step(statement) != SQLITE_DONE) say_err("Update failed: " + std::string(sqlite3_errmsg(sqlite_db)));
    sqlite3_reset(statement);
  }
  sqlite3_finalize(statement);
  return !in_transaction || commit_or_rollback(sqlite_db);
}

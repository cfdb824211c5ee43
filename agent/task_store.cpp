#include "agent/task_store.h"

#include <cstdio>
#include <functional>

#include "base/settings.h"
#include "base/logging.h"

sqlite3* sqlite_db = nullptr;
std::array<TaskDetail, kMaxAgentTasks> all_tasks_status;
std::mutex all_tasks_status_mutex;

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

std::string column_text(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text ? reinterpret_cast<const char*>(text) : "";
}

// Task rows of numbers outside 1..1024 have no status slot and are skipped.
bool task_slot(int64_t task_id, size_t& slot) {
  if (task_id < 1 || task_id > kMaxAgentTasks) return false;
  slot = static_cast<size_t>(task_id - 1);
  return true;
}

// Runs `query` and hands every row to `on_row` under the status table's
// lock; false when the statement cannot be prepared.
bool for_each_row(const char* query, const std::function<void(sqlite3_stmt*)>& on_row) {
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
        size_t slot = 0;
        if (!task_slot(sqlite3_column_int64(row, 0), slot)) return;
        TaskDetail& task = all_tasks_status[slot];
        task.publisher = column_text(row, 1);
        task.model = column_text(row, 2);
        task.prompt = column_text(row, 3);
        task.status = column_text(row, 7);
      });
}

bool restore_paper_rows() {
  return for_each_row("SELECT task_id, paper_key, paper_name FROM agent_task_detail", [](sqlite3_stmt* row) {
    size_t slot = 0;
    if (!task_slot(sqlite3_column_int64(row, 0), slot)) return;
    all_tasks_status[slot].paper_keys.push_back(column_text(row, 1));
    all_tasks_status[slot].paper_names.push_back(column_text(row, 2));
  });
}

}  // namespace

bool init_sqlite3() {
  const std::string path = local_llm_root_dir + "/agent.sqlite";
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    const std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    std::fprintf(stderr, "Can't open database: %s\n", message.c_str());
    // Without the task database start-up stops here and the full-text
    // indexes stay empty for this run: say so where the user can see it.
    log_error("cannot open task database {}: {}; the full-text indexes are not loaded, search stays empty",
              path, message);
    sqlite3_close(db);
    return false;
  }
  std::fprintf(stdout, "Open database successfully\n");
  std::fflush(stdout);
  sqlite3_busy_timeout(db, 5000);
  sqlite_db = db;

  create_table(kCreateAgentTasksInfo, "agent_tasks_info");
  create_table(kCreateAgentTaskDetail, "agent_task_detail");

  if (!restore_task_rows() || !restore_paper_rows()) {
    log_error("cannot read the task tables of {}; the full-text indexes are not loaded, search stays empty", path);
    return false;
  }
  log_info("task database {} opened", path);
  return true;
}

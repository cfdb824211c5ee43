// Owning wrappers over SQLite's C interface for the task store's files: a
// connection closed by its owner, and a prepared statement finalized by its
// owner, so no path (an early return, an exception) leaves one behind.
//
// Thread safety: as the connection they are used on (the task store's one
// connection is used only under `sqlite_db_mutex`, agent/task_store.h).
// Lifetime: a statement must not outlive its connection.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "agent/agent_messages.h"
#include "base/status.h"

struct SqliteConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using SqliteConnection = std::unique_ptr<sqlite3, SqliteConnectionCloser>;

class SqliteStatement {
 public:
  // Prepares `sql` on `db`; the failure carries SQLite's message.
  static StatusOr<SqliteStatement> prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
      sqlite3_finalize(statement);
      return Status::failure(sqlite3_errmsg(db));
    }
    return SqliteStatement(statement);
  }

  SqliteStatement(SqliteStatement&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}
  SqliteStatement& operator=(SqliteStatement&& other) noexcept {
    std::swap(statement_, other.statement_);
    return *this;
  }
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement() { sqlite3_finalize(statement_); }

  sqlite3_stmt* get() const { return statement_; }

  void bind(int index, const std::string& text) {
    sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void bind(int index, const char* text) { bind(index, std::string(text)); }
  void bind(int index, int32_t number) { sqlite3_bind_int(statement_, index, number); }
  void bind(int index, int64_t number) { sqlite3_bind_int64(statement_, index, number); }

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(statement_); }
  // Ready to run again with new bindings.
  void reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }

  int64_t column_int64(int column) const { return sqlite3_column_int64(statement_, column); }
  std::string column_text(int column) const {
    const unsigned char* text = sqlite3_column_text(statement_, column);
    if (!text) return "";
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
  }

 private:
  explicit SqliteStatement(sqlite3_stmt* statement) : statement_(statement) {}
  sqlite3_stmt* statement_ = nullptr;
};

// Runs `sql` (no rows expected); prints "SQL error: <message>" on failure.
inline bool exec_statement(sqlite3* db, const char* sql) {
  char* error = nullptr;
  const bool ok = sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK;
  if (!ok) say_err(std::string("SQL error: ") + (error ? error : sqlite3_errmsg(db)));
  sqlite3_free(error);
  return ok;
}

// Ends the open transaction: COMMIT, or ROLLBACK when the commit fails (a
// busy database would otherwise leave the transaction open on the shared
// connection and swallow every later statement). False when rolled back.
inline bool commit_or_rollback(sqlite3* db) {
  if (exec_statement(db, "COMMIT;")) return true;
  exec_statement(db, "ROLLBACK;");
  return false;
}

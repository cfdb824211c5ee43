// Small helpers over SQLite's C interface shared by the task store's files.
// Thread safety: as the connection they are given (callers hold
// `sqlite_db_mutex` for the shared one).
#pragma once

#include <sqlite3.h>

#include <string>

#include "agent/agent_messages.h"

inline void bind_text(sqlite3_stmt* statement, int index, const std::string& text) {
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

inline std::string column_text(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  if (!text) return "";
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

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

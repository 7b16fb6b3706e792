/*
 * Turns failing SQLite result codes into exceptions and puts raw handles under their owners.
 * Opening, preparing and execSql hand a result other than SQLITE_OK to throwSqliteError, which
 * takes its text from sqliteErrorText. A Savepoint works through execSql, except in its
 * destructor, which ignores failures.
 */
#include "core/sqlite.hpp"

namespace tarnwick {

std::string sqliteErrorText(int code, sqlite3* db, std::string_view operation) {
  std::string text = "SQLite error in ";
  text += operation;
  text += ": ";
  text += sqlite3_errstr(code);
  if (db != nullptr) {
    const char* message = sqlite3_errmsg(db);
    // The connection's message often just repeats the code's description, as "database is locked"
    // for SQLITE_BUSY; a repeat is left out.
    if (message != nullptr && std::string_view(message) != sqlite3_errstr(code)) {
      text += ": ";
      text += message;
    }
  }
  return text;
}

void throwSqliteError(int code, sqlite3* db, std::string_view operation) {
  throw SqliteError(code, sqliteErrorText(code, db, operation));
}

Db Db::open(const std::string& path) {
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Db db(handle);  // closes the handle SQLite gives even when the open failed
  if (rc != SQLITE_OK) throwSqliteError(rc, handle, "open " + path);
  return db;
}

Stmt Stmt::prepare(Db& db, std::string_view sql) {
  sqlite3_stmt* handle = nullptr;
  int rc = sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &handle, nullptr);
  Stmt stmt(handle);
  if (rc != SQLITE_OK) throwSqliteError(rc, db.get(), "prepare");
  return stmt;
}

void execSql(Db& db, const char* sql) {
  int rc = sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throwSqliteError(rc, db.get(), sql);
}

Savepoint::Savepoint(Db& db, std::string_view name) : db_(db), name_(name) {
  execSql(db_, ("SAVEPOINT " + name_ + ";").c_str());
}

Savepoint::~Savepoint() {
  // Non-zero autocommit means no transaction is open any more, so the savepoint is gone too.
  if (!open_ || sqlite3_get_autocommit(db_.get()) != 0) return;
  // Failures here leave nothing worse than the failed work they would undo; a destructor cannot report them.
  sqlite3_exec(db_.get(), ("ROLLBACK TO " + name_ + ";").c_str(), nullptr, nullptr, nullptr);
  // ROLLBACK TO undoes the work but keeps the savepoint on the stack; RELEASE takes it off.
  sqlite3_exec(db_.get(), ("RELEASE " + name_ + ";").c_str(), nullptr, nullptr, nullptr);
}

void Savepoint::release() {
  execSql(db_, ("RELEASE " + name_ + ";").c_str());
  // Reached only when RELEASE succeeded; after a failure the destructor still rolls back.
  open_ = false;
}

}  // namespace tarnwick

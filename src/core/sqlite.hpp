// Move-only owners of SQLite handles, and the one conversion of SQLite result codes into exceptions.
//
// A Db is used by one thread at a time (the system gives each open database its own worker thread); a
// Stmt and a Savepoint belong to their Db and must not outlive it. Failures throw SqliteError, whose text
// names the operation, SQLite's description of the result code and the connection's error message.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnwick {

class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& text) : std::runtime_error(text), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// The text of a failed SQLite call: "SQLite error in <operation>: <code description>[: <message>]".
// db may be null; then only the code's description is used.
std::string sqliteErrorText(int code, sqlite3* db, std::string_view operation);
[[noreturn]] void throwSqliteError(int code, sqlite3* db, std::string_view operation);

class Db {
 public:
  // Opens (creating when missing) the database file, read-write. Throws SqliteError.
  static Db open(const std::string& path);

  Db() = default;
  explicit Db(sqlite3* handle) noexcept : handle_(handle) {}

  sqlite3* get() const noexcept { return handle_.get(); }

 private:
  struct Close {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
  };
  std::unique_ptr<sqlite3, Close> handle_;
};

class Stmt {
 public:
  // Prepares the first statement of sql on db; get() is null when sql holds no statement (only blanks or
  // comments). Throws SqliteError.
  static Stmt prepare(Db& db, std::string_view sql);

  Stmt() = default;
  explicit Stmt(sqlite3_stmt* handle) noexcept : handle_(handle) {}

  sqlite3_stmt* get() const noexcept { return handle_.get(); }

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
  };
  std::unique_ptr<sqlite3_stmt, Finalize> handle_;
};

// Runs SQL without parameters or results (transaction control). Throws SqliteError.
void execSql(Db& db, const char* sql);

// A savepoint named `name` (an SQL identifier): all-or-nothing work on db. Inside an open transaction it
// undoes only its own statements when rolled back; outside one it is a transaction of its own. The
// constructor opens it, release() keeps the work, and the destructor rolls the work back when release()
// was not reached (nothing is left to undo when SQLite has already rolled the whole transaction back).
// The constructor and release() throw SqliteError.
class Savepoint {
 public:
  Savepoint(Db& db, std::string_view name);
  ~Savepoint();
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;

  void release();

 private:
  Db& db_;
  std::string name_;
  bool open_ = true;
};

}  // namespace tarnwick

// Move-only owners of SQLite handles, and the one conversion of SQLite result codes into exceptions.
//
// A Db is used by one thread at a time (the system gives each open database its own worker thread); a
// Stmt belongs to its Db and must not outlive it. Failures throw SqliteError, whose text names the
// operation, SQLite's description of the result code and the connection's error message.
#pragma once

#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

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
  ~Db();
  Db(Db&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  sqlite3* get() const noexcept { return handle_; }

 private:
  sqlite3* handle_ = nullptr;
};

class Stmt {
 public:
  // Prepares the first statement of sql on db. Throws SqliteError.
  static Stmt prepare(Db& db, std::string_view sql);

  Stmt() = default;
  explicit Stmt(sqlite3_stmt* handle) noexcept : handle_(handle) {}
  ~Stmt();
  Stmt(Stmt&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  sqlite3_stmt* get() const noexcept { return handle_; }

 private:
  sqlite3_stmt* handle_ = nullptr;
};

}  // namespace tarnwick

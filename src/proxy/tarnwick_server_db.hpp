// The database workers: one thread per open database file, the only thread that touches that handle.
//
// `OpenDbs` is a map under a lock from a plain file name to that file's worker. The first job for a file
// opens it (printing "opening log db: " / "opening state db: " + the name, and for log databases creating
// table pageloads) and forks its worker; the open happens under the map's lock, so two first jobs from
// two threads open the file once. Jobs of one database run one at a time in the order queued.
//
// A worker takes every job waiting for it (at most kDbBatchJobs, for at most kDbBatchTime) and runs them
// in one transaction, so a burst of writes costs one commit; each job runs in a savepoint of its own, so
// a failing job is undone alone, printed as "db job error: " + its text, and the others are kept. A job
// may open savepoints of its own but never BEGIN or COMMIT. The transaction is short (the bounds above),
// so other programs can read and write the file meanwhile. A kill -9 loses at most the batch in progress
// and the jobs queued behind it.
//
// `runOnLogDb` / `runOnStateDb` may be called from any thread; they queue and return at once. They throw
// what opening the database throws (nothing is queued then, and a later call tries again), and
// InternalError once the map is closed. `closeDatabases` runs on the main thread at shutdown.
//
// A caller that needs a job's result uses `awaitDbJob`, which queues a job that fills a blocking cell
// with either the result or the failure, so the caller never waits for ever.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/concurrency.hpp"
#include "core/util_types.hpp"

namespace tarnwick {

// A batch ends when no job is waiting, after this many jobs, or once it has run this long.
inline constexpr size_t kDbBatchJobs = 1000;
inline constexpr std::chrono::milliseconds kDbBatchTime{50};

class DbWorker;

class OpenDbs {
 public:
  enum class Kind { log, state };
  explicit OpenDbs(Kind kind) : kind_(kind) {}
  OpenDbs(const OpenDbs&) = delete;
  OpenDbs& operator=(const OpenDbs&) = delete;

  // Queues the job for the worker of fileName, opening the database first when it is not open yet.
  void run(const std::string& fileName, DbJob job);

  // Closing, in two steps so that the workers of several maps drain side by side: closeBegin refuses
  // later jobs and lets every worker run what is queued, then end; closeWait waits for them until the
  // deadline, then drops what is still queued, and gives the number of jobs dropped. A worker closes
  // its database when it ends.
  void closeBegin();
  size_t closeWait(std::chrono::steady_clock::time_point deadline);

  // Jobs queued and not yet started, on all of this map's databases.
  size_t queuedJobs() const;

 private:
  struct Workers {
    std::map<std::string, std::shared_ptr<DbWorker>> byFile;
    bool closed = false;
  };
  std::shared_ptr<DbWorker> openWorker(const std::string& fileName);

  Kind kind_;
  mutable Cell<Workers> workers_;
};

// Runs every queued job of both maps to the end and closes their databases, waiting at most `limit`;
// when the limit passes first, drops what is still queued and prints
// "Dropped N database jobs that did not run within LIMIT s of shutting down." (LIMIT in seconds).
void closeDatabases(OpenDbs& logDbs, OpenDbs& stateDbs, std::chrono::milliseconds limit);

// The database file is getFilePath("sqlite3 log", fileName).
void runOnLogDb(OpenDbs& openLogDbs, const std::string& fileName, DbJob job);
// The database file is getFilePath("state", fileName).
void runOnStateDb(OpenDbs& openStateDbs, const std::string& fileName, DbJob job);

// The statement that makes the page-load table of a new log database.
inline constexpr const char* kPageloadsCreateSql =
    "CREATE TABLE IF NOT EXISTS pageloads(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time TEXT NOT "
    "NULL, statusbefore TEXT NOT NULL, statusafter TEXT, statebefore TEXT, stateafter TEXT, sessionid TEXT "
    "NOT NULL, requestedurl TEXT NOT NULL, parameters TEXT, retrievedurl TEXT, pagetext TEXT);";

// Runs f(Db&) through queue (a function that queues one DbJob, e.g. a session runner bound to its
// context) and waits for it on the calling thread: gives f's result or rethrows f's failure. A failure of
// queue itself passes on before anything waits.
template <typename Queue, typename F>
auto awaitDbJob(Queue&& queue, F f) -> std::invoke_result_t<F&, Db&> {
  using R = std::invoke_result_t<F&, Db&>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  using Outcome = std::variant<Value, std::exception_ptr>;
  auto cell = std::make_shared<BlockingCell<Outcome>>();
  queue(DbJob([cell, f = std::move(f)](Db& db) mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        f(db);
        cell->put(Outcome(std::in_place_index<0>));
      } else {
        cell->put(Outcome(std::in_place_index<0>, f(db)));
      }
    } catch (...) {
      cell->put(Outcome(std::in_place_index<1>, std::current_exception()));
    }
  }));
  auto outcome = cell->take();
  if (auto* failure = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*failure);
  if constexpr (!std::is_void_v<R>) return std::move(std::get<Value>(outcome));
}

// awaitDbJob on one of a session's runners (logDb or stateDb) with the request context.
template <typename F>
auto awaitDbJob(const DbRunner& runner, const RefType& ref, F f) -> std::invoke_result_t<F&, Db&> {
  return awaitDbJob([&](DbJob job) { runner(ref, std::move(job)); }, std::move(f));
}

}  // namespace tarnwick

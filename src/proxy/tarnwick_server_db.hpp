// The database workers: one thread per open database file, the only thread that touches that handle.
//
// `OpenDbs` is a map under a lock from a plain file name to the job channel of that file's worker. The
// first job for a file opens it (printing "opening log db: " / "opening state db: " + the name, and for
// log databases creating table pageloads) and forks its worker; the open happens under the map's lock,
// so two first jobs from two threads open the file once. Jobs of one database run one at a time in the
// order queued. A failing job is printed as "db job error: " + its text and the worker goes on.
//
// `runOnLogDb` / `runOnStateDb` may be called from any thread; they queue and return at once. They throw
// what opening the database throws (nothing is queued then, and a later call tries again).
//
// A caller that needs a job's result uses `awaitDbJob`, which queues a job that fills a blocking cell
// with either the result or the failure, so the caller never waits for ever.
#pragma once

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

using DbJobChan = Channel<DbJob>;

class OpenDbs {
 public:
  enum class Kind { log, state };
  explicit OpenDbs(Kind kind) : kind_(kind) {}
  OpenDbs(const OpenDbs&) = delete;
  OpenDbs& operator=(const OpenDbs&) = delete;

  // Queues the job for the worker of fileName, opening the database first when it is not open yet.
  void run(const std::string& fileName, DbJob job);

 private:
  std::shared_ptr<DbJobChan> openWorker(const std::string& fileName);

  Kind kind_;
  Cell<std::map<std::string, std::shared_ptr<DbJobChan>>> workers_;
};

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

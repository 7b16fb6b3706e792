#include "proxy/tarnwick_server_db.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "core/console.hpp"
#include "core/sqlite.hpp"
#include "core/util.hpp"

namespace tarnwick {

// One database's queue of jobs and the thread that runs them, in batches, until it is closed.
class DbWorker : public std::enable_shared_from_this<DbWorker> {
 public:
  // Forks the thread, which owns db and closes it when it ends.
  void start(Db db) {
    std::thread([self = shared_from_this(), db = std::move(db)]() mutable {
      self->main(std::move(db));
    }).detach();
  }

  // Gives false (nothing queued) once closing has begun.
  bool put(DbJob job) {
    {
      std::lock_guard lock(mutex_);
      if (closing_) return false;
      jobs_.push_back(std::move(job));
    }
    changed_.notify_all();
    return true;
  }

  void closeBegin() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
  }

  // True once the thread has ended and closed the database.
  bool waitEnded(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return ended_; });
  }

  // Takes every queued job away, so none of them runs; gives their number.
  size_t dropQueued() {
    std::lock_guard lock(mutex_);
    size_t dropped = jobs_.size();
    jobs_.clear();
    return dropped;
  }

  size_t queued() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
  }

 private:
  void main(Db db) {
    while (std::optional<DbJob> job = next(true)) runBatch(db, std::move(*job));
    db = Db();  // closed before the end is announced
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }

  // The next job; waiting for one when `wait`. None when the queue is empty and closing has begun (or,
  // without `wait`, when it is empty at all).
  std::optional<DbJob> next(bool wait) {
    std::unique_lock lock(mutex_);
    if (wait) changed_.wait(lock, [&] { return !jobs_.empty() || closing_; });
    if (jobs_.empty()) return std::nullopt;
    DbJob job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }

  // Runs `first` and whatever else is waiting (within the batch bounds) in one transaction.
  void runBatch(Db& db, DbJob first) {
    bool inTransaction = beginBatch(db);
    auto started = std::chrono::steady_clock::now();
    size_t count = 0;
    std::optional<DbJob> job = std::move(first);
    do {
      if (!runJob(db, *job) && inTransaction && sqlite3_get_autocommit(db.get()) != 0) {
        // SQLite ended the whole transaction after the failure (I/O error, full disk, no memory).
        consoleLine("db batch rolled back: " + std::to_string(count) + " earlier jobs of the batch undone");
        inTransaction = beginBatch(db);
      }
      ++count;
    } while (count < kDbBatchJobs && std::chrono::steady_clock::now() - started < kDbBatchTime &&
             (job = next(false)));
    if (inTransaction) commitBatch(db, count);
  }

  // BEGIN IMMEDIATE takes the write lock at once (waiting for another program's lock up to the busy
  // timeout), so no later write of the batch can meet a lock it cannot wait for. Without the lock the
  // batch runs anyway, each job then a transaction of its own.
  static bool beginBatch(Db& db) {
    try {
      execSql(db, "BEGIN IMMEDIATE;");
      return true;
    } catch (const SqliteError& e) {
      consoleLine("db batch error: " + std::string(e.what()));
      return false;
    }
  }

  // A busy COMMIT (another program reading the file) keeps the transaction; it is tried again.
  static void commitBatch(Db& db, size_t count) {
    for (int attempt = 1;; ++attempt) {
      int rc = sqlite3_exec(db.get(), "COMMIT;", nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) return;
      if ((rc & 0xff) == SQLITE_BUSY && attempt < 3) continue;
      consoleLine("db batch error: " + sqliteErrorText(rc, db.get(), "COMMIT") + " (" +
                  std::to_string(count) + " jobs lost)");
      if (sqlite3_get_autocommit(db.get()) == 0)
        sqlite3_exec(db.get(), "ROLLBACK;", nullptr, nullptr, nullptr);
      return;
    }
  }

  // Gives whether the job succeeded; a failed job's statements are undone.
  static bool runJob(Db& db, DbJob& job) {
    try {
      Savepoint own(db, "db_job");
      job(db);
      own.release();
      return true;
    } catch (...) {
      consoleLine("db job error: " + currentExceptionText());
      return false;
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<DbJob> jobs_;
  bool closing_ = false;
  bool ended_ = false;
};

void OpenDbs::run(const std::string& fileName, DbJob job) {
  std::shared_ptr<DbWorker> worker = workers_.modify([&](Workers& workers) {
    if (workers.closed) throw InternalError("The databases are closed: the program is shutting down");
    auto found = workers.byFile.find(fileName);
    if (found != workers.byFile.end()) return found->second;
    std::shared_ptr<DbWorker> opened = openWorker(fileName);
    workers.byFile.emplace(fileName, opened);
    return opened;
  });
  if (!worker->put(std::move(job)))
    throw InternalError("The databases are closed: the program is shutting down");
}

// Called under the map's lock: opens the file and forks its worker.
std::shared_ptr<DbWorker> OpenDbs::openWorker(const std::string& fileName) {
  bool log = kind_ == Kind::log;
  consoleLine((log ? "opening log db: " : "opening state db: ") + fileName);
  Db db = openSqliteDb(log ? "sqlite3 log" : "state", fileName);
  if (log) doQuery(db, kPageloadsCreateSql, {});
  auto worker = std::make_shared<DbWorker>();
  worker->start(std::move(db));
  return worker;
}

void OpenDbs::closeBegin() {
  workers_.modify([](Workers& workers) {
    workers.closed = true;
    for (auto& [name, worker] : workers.byFile) worker->closeBegin();
  });
}

size_t OpenDbs::closeWait(std::chrono::steady_clock::time_point deadline) {
  auto workers = workers_.modify([](Workers& w) { return w.byFile; });
  size_t dropped = 0;
  for (auto& [name, worker] : workers) {
    if (worker->waitEnded(deadline)) continue;
    dropped += worker->dropQueued();
    // The job in progress and the commit of what ran are given a moment more.
    worker->waitEnded(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  }
  return dropped;
}

size_t OpenDbs::queuedJobs() const {
  auto workers = workers_.modify([](Workers& w) { return w.byFile; });
  size_t queued = 0;
  for (auto& [name, worker] : workers) queued += worker->queued();
  return queued;
}

void closeDatabases(OpenDbs& logDbs, OpenDbs& stateDbs, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  logDbs.closeBegin();
  stateDbs.closeBegin();
  size_t dropped = logDbs.closeWait(deadline) + stateDbs.closeWait(deadline);
  if (dropped == 0) return;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g", std::chrono::duration<double>(limit).count());
  consoleLine("Dropped " + std::to_string(dropped) + " database jobs that did not run within " + seconds +
              " s of shutting down.");
}

void runOnLogDb(OpenDbs& openLogDbs, const std::string& fileName, DbJob job) {
  openLogDbs.run(fileName, std::move(job));
}

void runOnStateDb(OpenDbs& openStateDbs, const std::string& fileName, DbJob job) {
  openStateDbs.run(fileName, std::move(job));
}

}  // namespace tarnwick

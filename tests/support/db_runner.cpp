/*
 * Runs database jobs for tests on background threads, with one thread and one open database for
 * each file name. A runner picks the file from the reference it is given, and the worker for that
 * file is created on first use and queues the job. Draining queues a marker job and waits for it,
 * which relies on jobs being taken in the order they were put. Exceptions from jobs are only
 * counted. The query functions at the end work apart from the workers, through connections of
 * their own.
 */
#include "support/db_runner.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/sqlite.hpp"
#include "core/util.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::test {

// Opening and the first statements run on the calling thread, so their errors reach the creator
// and no thread is started.
TestDbWorker::TestDbWorker(const std::string& directoryType, const std::string& fileName,
                           const std::vector<std::string>& openStatements)
    : path_(getFilePath(directoryType, fileName)) {
  Db db = openSqliteDb(directoryType, fileName);
  for (const std::string& sql : openStatements) doQuery_(db, sql, {});
  worker_ = std::thread([this, db = std::move(db)]() mutable { loop(std::move(db)); });
}

TestDbWorker::~TestDbWorker() {
  // The empty optional ends the loop. The join must follow before the members the thread uses are
  // destroyed.
  jobs_.put(std::nullopt);
  worker_.join();
}

void TestDbWorker::loop(Db db) {
  while (std::optional<DbJob> job = jobs_.take()) {
    try {
      (*job)(db);
    } catch (...) {
      // The exception is dropped and the next job gets the same connection.
      ++failures_;
    }
  }
}

void TestDbWorker::run(DbJob job) { jobs_.put(std::move(job)); }

bool TestDbWorker::drain(std::chrono::milliseconds timeout) {
  // Shared with the job, which may still be queued and write to the cell after a timeout has ended
  // this call.
  auto done = std::make_shared<BlockingCell<bool>>();
  run([done](Db&) { done->put(true); });
  return done->readFor(timeout).has_value();
}

TestDbWorkers::TestDbWorkers(std::string directoryType, std::vector<std::string> openStatements)
    : directoryType_(std::move(directoryType)),
      openStatements_(std::move(openStatements)),
      open_(std::make_shared<Cell<std::vector<std::pair<std::string, std::shared_ptr<TestDbWorker>>>>>()) {}

TestDbWorker& TestDbWorkers::worker(const std::string& fileName) {
  // The list keeps its own share of each worker and drops none here, so the returned reference
  // stays valid after the temporary pointer is gone.
  return *open_->modify([&](auto& open) {
    for (auto& [name, worker] : open)
      if (name == fileName) return worker;
    open.emplace_back(fileName, std::make_shared<TestDbWorker>(directoryType_, fileName, openStatements_));
    return open.back().second;
  });
}

DbRunner TestDbWorkers::runner(std::function<std::string(const RefType&)> fileName) {
  // Captures this, so the runner must not be used after the TestDbWorkers object is gone.
  return [this, fileName = std::move(fileName)](const RefType& ref, DbJob job) {
    worker(fileName(ref)).run(std::move(job));
  };
}

bool TestDbWorkers::drainAll(std::chrono::milliseconds timeout) {
  auto open = open_->read();
  // The timeout applies to each worker in turn: three workers at 1 second may take 3.
  for (auto& [name, worker] : open)
    if (!worker->drain(timeout)) return false;
  return true;
}

int TestDbWorkers::failures() const {
  int count = 0;
  for (auto& [name, worker] : open_->read()) count += worker->failures();
  return count;
}

std::vector<std::vector<std::optional<std::string>>> queryFile(const std::string& path,
                                                               const std::string& sql) {
  Db db = Db::open(path);
  return doQuery(db, sql, {});
}

std::vector<std::vector<std::optional<std::string>>> queryCopyWhen(
    const std::filesystem::path& path, const std::string& sql,
    const std::function<bool(const std::vector<std::vector<std::optional<std::string>>>&)>& done) {
  // Querying a copy takes no SQLite lock on the original file.
  TempDir copy;
  const std::string copied = (copy.path() / "copy.sqlite3").string();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::vector<std::optional<std::string>>> rows;
  do {
    std::error_code failed;
    if (!std::filesystem::exists(path)) {
      // A missing file counts as an empty result, which done may accept.
      rows.clear();
      if (done(rows)) return rows;
    } else if (std::filesystem::copy_file(path, copied, std::filesystem::copy_options::overwrite_existing,
                                          failed)) {
      try {
        rows = queryFile(copied, sql);
        if (done(rows)) return rows;
      } catch (const std::exception&) {
        // copied halfway through a write: try again
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  // Time ran out: these are the last rows read, which done has not accepted.
  return rows;
}

}  // namespace tarnwick::test

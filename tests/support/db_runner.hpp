// Test stand-ins for the database runners of a game session: one worker thread per database file, which
// opens the real SQLite file (openSqliteDb, below the base directory TARNWICK_DIRECTORY) and runs every
// queued job on it, one at a time in the order queued. drain() waits until the jobs queued so far have
// run, so a test can read the file back with plain SQL afterwards.
//
// Every method may be called from any thread. A job that throws is counted (failures()) and the worker
// goes on. The destructor runs what is still queued and joins the workers.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/concurrency.hpp"
#include "core/util_types.hpp"

namespace tarnwick::test {

// One database file and its worker.
class TestDbWorker {
 public:
  // Opens getFilePath(directoryType, fileName) and runs the statements on it first.
  TestDbWorker(const std::string& directoryType, const std::string& fileName,
               const std::vector<std::string>& openStatements = {});
  ~TestDbWorker();
  TestDbWorker(const TestDbWorker&) = delete;
  TestDbWorker& operator=(const TestDbWorker&) = delete;

  void run(DbJob job);
  // True once every job queued before the call has run; false when the timeout passes first.
  bool drain(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  int failures() const { return failures_.load(); }
  const std::string& path() const { return path_; }

 private:
  void loop(Db db);

  std::string path_;
  Channel<std::optional<DbJob>> jobs_;
  std::atomic<int> failures_{0};
  std::thread worker_;
};

// Workers opened on first use by file name, like the proxy's map of open databases.
class TestDbWorkers {
 public:
  // The statements are run on each file when it is opened.
  explicit TestDbWorkers(std::string directoryType, std::vector<std::string> openStatements = {});

  // A session runner: fileName(ref) names the database of the context.
  DbRunner runner(std::function<std::string(const RefType&)> fileName);
  TestDbWorker& worker(const std::string& fileName);
  // Drains every open worker.
  bool drainAll(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  int failures() const;

 private:
  std::string directoryType_;
  std::vector<std::string> openStatements_;
  std::shared_ptr<Cell<std::vector<std::pair<std::string, std::shared_ptr<TestDbWorker>>>>> open_;
};

// Rows of a plain SQL query on a database file, each column as text (NULL gives none).
std::vector<std::vector<std::optional<std::string>>> queryFile(const std::string& path,
                                                               const std::string& sql);

// Rows of a query on a copy of a database file that a running proxy writes (reading its own file could
// hold a lock under the proxy's writes), once `done` accepts them or after ten seconds; then the last
// rows read. A file that does not exist yet holds no rows; a copy taken halfway through a write does not
// count.
std::vector<std::vector<std::optional<std::string>>> queryCopyWhen(
    const std::filesystem::path& path, const std::string& sql,
    const std::function<bool(const std::vector<std::vector<std::optional<std::string>>>&)>& done);

}  // namespace tarnwick::test

#include "support/db_runner.hpp"

#include <stdexcept>

#include "core/sqlite.hpp"
#include "core/util.hpp"

namespace tarnwick::test {

TestDbWorker::TestDbWorker(const std::string& directoryType, const std::string& fileName,
                           const std::vector<std::string>& openStatements)
    : path_(getFilePath(directoryType, fileName)) {
  Db db = openSqliteDb(directoryType, fileName);
  for (const std::string& sql : openStatements) doQuery_(db, sql, {});
  worker_ = std::thread([this, db = std::move(db)]() mutable { loop(std::move(db)); });
}

TestDbWorker::~TestDbWorker() {
  jobs_.put(std::nullopt);
  worker_.join();
}

void TestDbWorker::loop(Db db) {
  while (std::optional<DbJob> job = jobs_.take()) {
    try {
      (*job)(db);
    } catch (...) {
      ++failures_;
    }
  }
}

void TestDbWorker::run(DbJob job) { jobs_.put(std::move(job)); }

bool TestDbWorker::drain(std::chrono::milliseconds timeout) {
  auto done = std::make_shared<BlockingCell<bool>>();
  run([done](Db&) { done->put(true); });
  return done->readFor(timeout).has_value();
}

TestDbWorkers::TestDbWorkers(std::string directoryType, std::vector<std::string> openStatements)
    : directoryType_(std::move(directoryType)),
      openStatements_(std::move(openStatements)),
      open_(std::make_shared<Cell<std::vector<std::pair<std::string, std::shared_ptr<TestDbWorker>>>>>()) {}

TestDbWorker& TestDbWorkers::worker(const std::string& fileName) {
  return *open_->modify([&](auto& open) {
    for (auto& [name, worker] : open)
      if (name == fileName) return worker;
    open.emplace_back(fileName, std::make_shared<TestDbWorker>(directoryType_, fileName, openStatements_));
    return open.back().second;
  });
}

DbRunner TestDbWorkers::runner(std::function<std::string(const RefType&)> fileName) {
  return [this, fileName = std::move(fileName)](const RefType& ref, DbJob job) {
    worker(fileName(ref)).run(std::move(job));
  };
}

bool TestDbWorkers::drainAll(std::chrono::milliseconds timeout) {
  auto open = open_->read();
  for (auto& [name, worker] : open)
    if (!worker->drain(timeout)) return false;
  return true;
}

int TestDbWorkers::failures() const {
  int count = 0;
  for (auto& [name, worker] : open_->read()) count += worker->failures();
  return count;
}

std::vector<std::vector<std::optional<std::string>>> queryFile(const std::string& path, const std::string& sql) {
  Db db = Db::open(path);
  return doQuery(db, sql, {});
}

}  // namespace tarnwick::test

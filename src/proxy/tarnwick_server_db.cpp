#include "proxy/tarnwick_server_db.hpp"

#include <thread>

#include "core/console.hpp"
#include "core/sqlite.hpp"
#include "core/util.hpp"

namespace tarnwick {

namespace {

// Runs every job of the channel in turn on the database, for the life of the process.
void dbWorker(Db db, std::shared_ptr<DbJobChan> jobs) {
  while (true) {
    DbJob job = jobs->take();
    try {
      job(db);
    } catch (...) {
      consoleLine("db job error: " + currentExceptionText());
    }
  }
}

}  // namespace

void OpenDbs::run(const std::string& fileName, DbJob job) {
  std::shared_ptr<DbJobChan> jobs = workers_.modify([&](auto& workers) {
    auto found = workers.find(fileName);
    if (found != workers.end()) return found->second;
    std::shared_ptr<DbJobChan> opened = openWorker(fileName);
    workers.emplace(fileName, opened);
    return opened;
  });
  jobs->put(std::move(job));
}

// Called under the map's lock: opens the file and forks its worker.
std::shared_ptr<DbJobChan> OpenDbs::openWorker(const std::string& fileName) {
  bool log = kind_ == Kind::log;
  consoleLine((log ? "opening log db: " : "opening state db: ") + fileName);
  Db db = openSqliteDb(log ? "sqlite3 log" : "state", fileName);
  if (log) doQuery(db, kPageloadsCreateSql, {});
  auto jobs = std::make_shared<DbJobChan>();
  std::thread(dbWorker, std::move(db), jobs).detach();
  return jobs;
}

void runOnLogDb(OpenDbs& openLogDbs, const std::string& fileName, DbJob job) {
  openLogDbs.run(fileName, std::move(job));
}

void runOnStateDb(OpenDbs& openStateDbs, const std::string& fileName, DbJob job) {
  openStateDbs.run(fileName, std::move(job));
}

}  // namespace tarnwick

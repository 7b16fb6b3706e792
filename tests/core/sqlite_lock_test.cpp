#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "core/sqlite.hpp"
#include "core/util.hpp"
#include "support/base_dir.hpp"

namespace tarnwick {
namespace {

// A second program holding a write lock for a moment (a tool the player opened on the file) must not
// cost the proxy its row: the statement waits for the lock.
TEST(OpenSqliteDb, WaitsForAnotherConnectionsLockInsteadOfFailing) {
  test::ScopedBaseDir base;
  Db ours = openSqliteDb("sqlite3 log", "lock.sqlite3");
  doQuery_(ours, "CREATE TABLE t(x TEXT);", {});

  Db other = Db::open(getFilePath("sqlite3 log", "lock.sqlite3"));
  ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other.get(), "COMMIT;", nullptr, nullptr, nullptr);
  });
  EXPECT_NO_THROW(doQuery_(ours, "INSERT INTO t VALUES(?);", {std::string("row")}));
  release.join();
  EXPECT_EQ(doQuery(ours, "SELECT x FROM t;", {}), (std::vector<DbRow>{{std::string("row")}}));
}

}  // namespace
}  // namespace tarnwick

// The database workers and the session database runners, on real SQLite files below a temp base
// directory.
#include "proxy/tarnwick_server_db.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "core/sqlite.hpp"
#include "core/util.hpp"
#include "proxy/tarnwick_server.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::test {
namespace {

using ::testing::HasSubstr;

class DbWorkersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TARNWICK_DIRECTORY")) old_ = old;
    ::setenv("TARNWICK_DIRECTORY", base_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_)
      ::setenv("TARNWICK_DIRECTORY", old_->c_str(), 1);
    else
      ::unsetenv("TARNWICK_DIRECTORY");
  }
  int countLines(const std::string& text, const std::string& line) {
    int n = 0;
    for (size_t at = 0; (at = text.find(line + "\n", at)) != std::string::npos; at += line.size()) ++n;
    return n;
  }

  TempDir base_;
  std::optional<std::string> old_;
};

TEST_F(DbWorkersTest, TwoFirstJobsFromTwoThreadsOpenTheLogDbOnce) {
  auto dbs = std::make_shared<OpenDbs>(OpenDbs::Kind::log);
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  std::vector<long long> counts(2, -1);
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      counts[i] = awaitDbJob([&](DbJob job) { runOnLogDb(*dbs, "Hero-3.ascension-log.sqlite3", std::move(job)); },
                             [](Db& db) {
                               auto rows = doQuery(db, "SELECT count(*) FROM pageloads;", {});
                               return std::stoll(*rows.at(0).at(0));
                             });
    });
  for (auto& t : threads) t.join();
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(countLines(console, "opening log db: Hero-3.ascension-log.sqlite3"), 1) << console;
  EXPECT_EQ(counts, (std::vector<long long>{0, 0}));
  EXPECT_TRUE(std::filesystem::exists(base_.path() / "logs/raw/Hero-3.ascension-log.sqlite3"));
  // The table has the columns of a page-load row.
  auto columns = awaitDbJob([&](DbJob job) { runOnLogDb(*dbs, "Hero-3.ascension-log.sqlite3", std::move(job)); },
                            [](Db& db) { return doQuery(db, "SELECT name FROM pragma_table_info('pageloads');", {}); });
  std::vector<std::string> names;
  for (const auto& row : columns) names.push_back(*row.at(0));
  EXPECT_EQ(names, (std::vector<std::string>{"idx", "time", "statusbefore", "statusafter", "statebefore",
                                             "stateafter", "sessionid", "requestedurl", "parameters",
                                             "retrievedurl", "pagetext"}));
}

TEST_F(DbWorkersTest, StateDbsOpenBelowStateWithoutATable) {
  OpenDbs dbs(OpenDbs::Kind::state);
  testing::internal::CaptureStdout();
  auto tables = awaitDbJob([&](DbJob job) { runOnStateDb(dbs, "character-Hero.state.sqlite3", std::move(job)); },
                           [](Db& db) { return doQuery(db, "SELECT name FROM sqlite_master;", {}); });
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(console, "opening state db: character-Hero.state.sqlite3\n");
  EXPECT_TRUE(tables.empty());
  EXPECT_TRUE(std::filesystem::exists(base_.path() / "state/character-Hero.state.sqlite3"));
}

TEST_F(DbWorkersTest, AFailingJobIsReportedAndLaterJobsStillRunInOrder) {
  OpenDbs dbs(OpenDbs::Kind::state);
  auto queue = [&](DbJob job) { runOnStateDb(dbs, "character-X.state.sqlite3", std::move(job)); };
  testing::internal::CaptureStdout();
  auto order = std::make_shared<Cell<std::vector<int>>>();
  queue([order](Db&) { order->modify([](auto& v) { v.push_back(1); }); });
  queue([](Db&) { throw InternalError("job broke"); });
  queue([order](Db&) { order->modify([](auto& v) { v.push_back(3); }); });
  // A waiting caller gets the failure of its own job instead of waiting for ever.
  EXPECT_THROW(awaitDbJob(queue, [](Db& db) { doQuery_(db, "NOT SQL", {}); }), SqliteError);
  EXPECT_EQ(awaitDbJob(queue, [](Db&) { return 42; }), 42);
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(order->read(), (std::vector<int>{1, 3}));
  EXPECT_THAT(console, HasSubstr("db job error: InternalError \"job broke\"\n"));
  EXPECT_THAT(console, HasSubstr("  for query: NOT SQL\n"));
}

TEST_F(DbWorkersTest, AFileThatCannotBeOpenedFailsTheCallAndIsTriedAgainLater) {
  OpenDbs dbs(OpenDbs::Kind::state);
  std::filesystem::create_directories(base_.path() / "state/blocked.sqlite3");  // a directory, not a file
  testing::internal::CaptureStdout();
  EXPECT_ANY_THROW(runOnStateDb(dbs, "blocked.sqlite3", [](Db&) {}));
  std::filesystem::remove(base_.path() / "state/blocked.sqlite3");
  EXPECT_EQ(awaitDbJob([&](DbJob job) { runOnStateDb(dbs, "blocked.sqlite3", std::move(job)); },
                       [](Db&) { return 1; }),
            1);
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(countLines(console, "opening state db: blocked.sqlite3"), 2);
}

std::string statusText(const std::string& name, long long ascensions) {
  return R"({"status":{"name":")" + name + R"(","ascensions":")" + std::to_string(ascensions) +
         R"(","turnsplayed":"10","daysthisrun":"2","pwd":"x"}})";
}

TEST_F(DbWorkersTest, SessionRunnersNameTheCharactersFiles) {
  auto logDbs = std::make_shared<OpenDbs>(OpenDbs::Kind::log);
  auto stateDbs = std::make_shared<OpenDbs>(OpenDbs::Kind::state);
  auto info = std::make_shared<Cell<std::optional<std::string>>>(statusText("Hero Name", 4));
  DbRunner logDb = sessionLogDb(logDbs, info);
  DbRunner stateDb = sessionStateDb(stateDbs, info);
  RefType ref;
  testing::internal::CaptureStdout();
  EXPECT_EQ(awaitDbJob(logDb, ref, [](Db&) { return 1; }), 1);
  EXPECT_EQ(awaitDbJob(stateDb, ref, [](Db&) { return 2; }), 2);
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(console,
            "opening log db: Hero Name-5.ascension-log.sqlite3\nopening state db: character-Hero Name.state.sqlite3\n");
  EXPECT_TRUE(std::filesystem::exists(base_.path() / "logs/raw/Hero Name-5.ascension-log.sqlite3"));
  EXPECT_TRUE(std::filesystem::exists(base_.path() / "state/character-Hero Name.state.sqlite3"));
}

TEST_F(DbWorkersTest, SessionRunnersFailInTheCallersThreadWithoutCharacterInfoOrWithAPathInTheName) {
  struct Case {
    std::optional<std::string> info;
    std::string why;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "no character info"},
      {statusText("../evil", 1), "slash"},
      {statusText("a\\\\b", 1), "backslash"},
      {statusText("a\\u0000b", 1), "NUL"},
      {std::string("not json"), "unreadable status"},
  };
  for (const Case& c : cases) {
    auto logDbs = std::make_shared<OpenDbs>(OpenDbs::Kind::log);
    auto stateDbs = std::make_shared<OpenDbs>(OpenDbs::Kind::state);
    auto info = std::make_shared<Cell<std::optional<std::string>>>(c.info);
    auto ran = std::make_shared<std::atomic<int>>(0);
    RefType ref;
    testing::internal::CaptureStdout();
    EXPECT_ANY_THROW(sessionLogDb(logDbs, info)(ref, [ran](Db&) { ++*ran; })) << c.why;
    EXPECT_ANY_THROW(sessionStateDb(stateDbs, info)(ref, [ran](Db&) { ++*ran; })) << c.why;
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(console, "") << c.why;  // nothing was opened
    EXPECT_EQ(ran->load(), 0) << c.why;
  }
  try {
    auto info = std::make_shared<Cell<std::optional<std::string>>>(statusText("a/b", 1));
    sessionStateDb(std::make_shared<OpenDbs>(OpenDbs::Kind::state), info)(RefType{}, [](Db&) {});
    FAIL();
  } catch (const UserError& e) {
    EXPECT_EQ(e.textForm(), "user error (Refusing a character name with a path separator: \"a/b\")");
  }
}

}  // namespace
}  // namespace tarnwick::test

// The database workers and the session database runners, on real SQLite files below a temp base
// directory.
#include "proxy/tarnwick_server_db.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/sqlite.hpp"
#include "core/util.hpp"
#include "proxy/tarnwick_server.hpp"
#include "support/db_runner.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The base directory is passed through the process environment, so it is set before a test starts
// a thread and restored after its body ends. Each test has its own TempDir and therefore starts
// without database files.
class DbWorkersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is copied into a string because the pointer from getenv may become invalid
    // with the following setenv.
    if (const char* old = std::getenv("TARNWICK_DIRECTORY")) old_ = old;
    ::setenv("TARNWICK_DIRECTORY", base_.path().c_str(), 1);
  }
  // A variable that was absent is removed again, because an empty value is not the same as an
  // unset one.
  void TearDown() override {
    if (old_)
      ::setenv("TARNWICK_DIRECTORY", old_->c_str(), 1);
    else
      ::unsetenv("TARNWICK_DIRECTORY");
  }
  // Counts where the text is followed by a newline; the start of the line is not checked, so a
  // longer line with this ending counts too. The text must not be empty, or the search position
  // would not advance.
  int countLines(const std::string& text, const std::string& line) {
    int n = 0;
    // After a hit the position moves to the newline behind it. For "a\na\n" and "a" the hits are
    // at 0 and 2, the next search starts at 3 and finds nothing, so the count is 2.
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
  // The counts start at -1, so a job that did not deliver its result differs from an empty table's
  // 0. Each thread writes its own element, which needs no lock.
  std::vector<long long> counts(2, -1);
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      // The call blocks this thread until its job has run, so both threads may reach the unopened
      // database at about the same time. The losing one has to use the database the other one
      // opens.
      counts[i] =
          awaitDbJob([&](DbJob job) { runOnLogDb(*dbs, "Hero-3.ascension-log.sqlite3", std::move(job)); },
                     [](Db& db) {
                       auto rows = doQuery(db, "SELECT count(*) FROM pageloads;", {});
                       return std::stoll(*rows.at(0).at(0));
                     });
    });
  // Both threads are joined before the capture ends and before the counts are read, so no output
  // or result is still on its way.
  for (auto& t : threads) t.join();
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(countLines(console, "opening log db: Hero-3.ascension-log.sqlite3"), 1) << console;
  EXPECT_EQ(counts, (std::vector<long long>{0, 0}));
  // The test creates no directory below the base, so opening the database has to make logs/raw as
  // well.
  EXPECT_TRUE(std::filesystem::exists(base_.path() / "logs/raw/Hero-3.ascension-log.sqlite3"));
  // The table has the columns of a page-load row.
  auto columns =
      awaitDbJob([&](DbJob job) { runOnLogDb(*dbs, "Hero-3.ascension-log.sqlite3", std::move(job)); },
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
  auto tables =
      awaitDbJob([&](DbJob job) { runOnStateDb(dbs, "character-Hero.state.sqlite3", std::move(job)); },
                 [](Db& db) { return doQuery(db, "SELECT name FROM sqlite_master;", {}); });
  std::string console = testing::internal::GetCapturedStdout();
  // The whole output is compared, so a second opening or an error line would fail the test too.
  EXPECT_EQ(console, "opening state db: character-Hero.state.sqlite3\n");
  // sqlite_master lists a database's tables and indexes. A log database gets its pageloads table
  // on opening, while a state database is left empty.
  EXPECT_TRUE(tables.empty());
  EXPECT_TRUE(std::filesystem::exists(base_.path() / "state/character-Hero.state.sqlite3"));
}

TEST_F(DbWorkersTest, AFailingJobIsReportedAndLaterJobsStillRunInOrder) {
  OpenDbs dbs(OpenDbs::Kind::state);
  auto queue = [&](DbJob job) { runOnStateDb(dbs, "character-X.state.sqlite3", std::move(job)); };
  testing::internal::CaptureStdout();
  auto order = std::make_shared<Cell<std::vector<int>>>();
  // The jobs note their numbers in a shared cell, and the one between them throws. The final {1,
  // 3} shows both that the worker went on and that the order was kept.
  queue([order](Db&) { order->modify([](auto& v) { v.push_back(1); }); });
  queue([](Db&) { throw InternalError("job broke"); });
  queue([order](Db&) { order->modify([](auto& v) { v.push_back(3); }); });
  // A waiting caller gets the failure of its own job instead of waiting for ever.
  EXPECT_THROW(awaitDbJob(queue, [](Db& db) { doQuery_(db, "NOT SQL", {}); }), SqliteError);
  // This job is queued last and waited for, so by the time it returns the earlier ones have run
  // and their output can be checked.
  EXPECT_EQ(awaitDbJob(queue, [](Db&) { return 42; }), 42);
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(order->read(), (std::vector<int>{1, 3}));
  EXPECT_THAT(console, HasSubstr("db job error: InternalError \"job broke\"\n"));
  // A failed statement is reported with its query text, even though the waiting caller also
  // received the exception.
  EXPECT_THAT(console, HasSubstr("  for query: NOT SQL\n"));
}

TEST_F(DbWorkersTest, AFileThatCannotBeOpenedFailsTheCallAndIsTriedAgainLater) {
  OpenDbs dbs(OpenDbs::Kind::state);
  // SQLite cannot open a directory as a database file, so this makes the opening fail without
  // changing permissions.
  std::filesystem::create_directories(base_.path() / "state/blocked.sqlite3");  // a directory, not a file
  testing::internal::CaptureStdout();
  // The exception comes from runOnStateDb itself, in the calling thread; a failure inside a job
  // would be printed by the worker instead.
  EXPECT_ANY_THROW(runOnStateDb(dbs, "blocked.sqlite3", [](Db&) {}));
  std::filesystem::remove(base_.path() / "state/blocked.sqlite3");
  EXPECT_EQ(awaitDbJob([&](DbJob job) { runOnStateDb(dbs, "blocked.sqlite3", std::move(job)); },
                       [](Db&) { return 1; }),
            1);
  std::string console = testing::internal::GetCapturedStdout();
  // Two lines mean that the failed attempt was announced as well and that no broken entry was kept
  // for the name.
  EXPECT_EQ(countLines(console, "opening state db: blocked.sqlite3"), 2);
}

// Counts the commits of the worker's connection from then on (the hook stays until the database closes).
DbJob countCommits(std::shared_ptr<std::atomic<int>> commits) {
  // SQLite keeps just the bare counter pointer, and the job's shared_ptr lasts no longer than the
  // job. The caller must therefore hold its own copy until the database is closed.
  return [commits](Db& db) {
    // The comma expression counts and then returns 0; a non-zero result of a commit hook would
    // turn the commit into a rollback.
    sqlite3_commit_hook(
        db.get(), [](void* count) { return ++*static_cast<std::atomic<int>*>(count), 0; }, commits.get());
  };
}

// Holds the worker until the gate is opened (at most ten seconds), so the jobs queued meanwhile wait.
DbJob waitFor(std::shared_ptr<BlockingCell<bool>> gate) {
  // The result is ignored: when the gate stays shut, the job ends after the wait and the worker
  // goes on, so a broken test fails instead of hanging.
  return [gate](Db&) { gate->readFor(10s); };
}

// The value is bound to the placeholder, so it needs no quoting. The table t must exist by the
// time the job runs.
DbJob insert(const std::string& value) {
  return [value](Db& db) { doQuery_(db, "INSERT INTO t VALUES(?);", {value}); };
}

// An aggregate without GROUP BY gives exactly one row, so both at(0) calls find a value even for
// an empty table.
long long countRows(Db& db) { return std::stoll(*doQuery(db, "SELECT count(*) FROM t;", {}).at(0).at(0)); }

TEST_F(DbWorkersTest, JobsQueuedMeanwhileShareACommitAndAFailingJobIsUndoneAlone) {
  // No log database is opened here; the object exists because closeDatabases takes both kinds.
  OpenDbs logs(OpenDbs::Kind::log);
  OpenDbs dbs(OpenDbs::Kind::state);
  auto queue = [&](DbJob job) { runOnStateDb(dbs, "character-B.state.sqlite3", std::move(job)); };
  testing::internal::CaptureStdout();
  // This job is waited for, so the table exists before the inserts are queued.
  awaitDbJob(queue, [](Db& db) { doQuery_(db, "CREATE TABLE t(x TEXT NOT NULL);", {}); });
  auto commits = std::make_shared<std::atomic<int>>(0);
  auto gate = std::make_shared<BlockingCell<bool>>();
  queue(countCommits(commits));
  // The gate job stands behind the hook and in front of the inserts, so they pile up and can be
  // taken in batches once the gate opens.
  queue(waitFor(gate));
  for (int i = 0; i < 300; ++i) {
    queue(insert("row" + std::to_string(i)));
    // This job does one valid insert and then throws, in the midst of good jobs. Its row must go
    // while those before and after it in the same batch stay.
    if (i == 100)  // its first statement is undone with it
      queue([](Db& db) {
        doQuery_(db, "INSERT INTO t VALUES('half');", {});
        throw InternalError("job broke halfway");
      });
    // The column is NOT NULL, so here the statement itself fails, as opposed to the job's own code
    // above.
    if (i == 200) queue([](Db& db) { doQuery_(db, "INSERT INTO t VALUES(NULL);", {}); });
  }
  // Commits made up to now are subtracted below, so the limit applies to the work that waited
  // behind the gate.
  int before = commits->load();
  gate->put(true);
  // The count is queued behind the inserts and so sees their result: 300 rows from the loop, none
  // from the two failing jobs.
  EXPECT_EQ(awaitDbJob(queue, countRows), 300);
  // One commit per job would make more than 300; a batch is bounded in jobs and time, so a few.
  EXPECT_LT(commits->load() - before, 20);
  EXPECT_EQ(awaitDbJob(queue, [](Db& db) { return doQuery(db, "SELECT x FROM t WHERE x = 'half';", {}); }),
            std::vector<DbRow>{});
  // The file is read through a separate query below, so the worker has to finish and close it
  // first.
  closeDatabases(logs, dbs, 10s);
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_THAT(console, HasSubstr("db job error: InternalError \"job broke halfway\"\n"));
  EXPECT_THAT(console, HasSubstr("NOT NULL constraint failed: t.x\n"));
  // Every row the worker kept is in the file once it is closed.
  EXPECT_EQ(queryFile((base_.path() / "state/character-B.state.sqlite3").string(),
                      "SELECT count(*) FROM t WHERE x LIKE 'row%';"),
            (std::vector<DbRow>{{std::string("300")}}));
}

TEST_F(DbWorkersTest, ClosingRunsEveryQueuedJobClosesTheFilesAndRefusesLaterJobs) {
  OpenDbs logs(OpenDbs::Kind::log);
  OpenDbs states(OpenDbs::Kind::state);
  auto onLog = [&](DbJob job) { runOnLogDb(logs, "Hero-1.ascension-log.sqlite3", std::move(job)); };
  auto onState = [&](DbJob job) { runOnStateDb(states, "character-Hero.state.sqlite3", std::move(job)); };
  testing::internal::CaptureStdout();
  onLog([](Db& db) { doQuery_(db, "CREATE TABLE t(x TEXT);", {}); });
  onState([](Db& db) { doQuery_(db, "CREATE TABLE t(x TEXT);", {}); });
  // One gate serves both workers: a read leaves the value in the cell, so a single put frees the
  // two of them.
  auto gate = std::make_shared<BlockingCell<bool>>();
  onLog(waitFor(gate));
  onState(waitFor(gate));
  for (int i = 0; i < 2000; ++i) {
    onLog(insert(std::to_string(i)));
    onState(insert(std::to_string(i)));
  }
  // Both workers are held, so the queue is known to be long. The bound lies well below the 2000
  // inserts, so it does not depend on jobs that have already left the queue.
  EXPECT_GT(logs.queuedJobs(), 1000u);
  // closeDatabases blocks this thread, so the gate is opened from another one. The delay lets the
  // closing begin while the queues are still full.
  std::thread opener([&] {
    std::this_thread::sleep_for(200ms);
    gate->put(true);
  });
  closeDatabases(logs, states, 10s);
  opener.join();
  EXPECT_EQ(logs.queuedJobs() + states.queuedJobs(), 0u);
  // A refused job fails in the caller's thread, so the caller learns that it will not run.
  EXPECT_THROW(onLog([](Db&) {}), InternalError);
  // A name that was not open before is refused too, and before the file is touched: the output
  // below has no opening line for it.
  EXPECT_THROW(runOnStateDb(states, "character-New.state.sqlite3", [](Db&) {}), InternalError);
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_THAT(console, Not(HasSubstr("Dropped")));
  EXPECT_THAT(console, Not(HasSubstr("opening state db: character-New")));
  // Each file must hold the 2000 rows that were queued before the closing, none lost and none
  // doubled.
  for (const char* file : {"logs/raw/Hero-1.ascension-log.sqlite3", "state/character-Hero.state.sqlite3"})
    EXPECT_EQ(queryFile((base_.path() / file).string(), "SELECT count(*) FROM t;"),
              (std::vector<DbRow>{{std::string("2000")}}))
        << file;
  // A closed database is the file alone, no journal beside it.
  EXPECT_EQ(fileNamesIn(base_.path() / "logs/raw"), std::vector<std::string>{"Hero-1.ascension-log.sqlite3"});
  EXPECT_EQ(fileNamesIn(base_.path() / "state"), std::vector<std::string>{"character-Hero.state.sqlite3"});
}

TEST_F(DbWorkersTest, ClosingDropsWhatIsStillQueuedWhenTheLimitPassesAndSaysHowMany) {
  OpenDbs logs(OpenDbs::Kind::log);
  OpenDbs states(OpenDbs::Kind::state);
  auto ran = std::make_shared<std::atomic<int>>(0);
  testing::internal::CaptureStdout();
  auto slowStarted = std::make_shared<BlockingCell<bool>>();
  // The job sleeps for 1500 ms against a closing limit of 200 ms, so the jobs behind it cannot
  // start in time.
  runOnStateDb(states, "character-Slow.state.sqlite3", [slowStarted](Db&) {
    slowStarted->put(true);
    std::this_thread::sleep_for(1500ms);
  });
  for (int i = 0; i < 7; ++i) runOnStateDb(states, "character-Slow.state.sqlite3", [ran](Db&) { ++*ran; });
  // The log job is waited for, so it has run before the closing starts and is not among the
  // dropped ones.
  awaitDbJob([&](DbJob job) { runOnLogDb(logs, "Slow-1.ascension-log.sqlite3", std::move(job)); },
             [ran](Db&) { ++*ran; });
  // The slow job must be running and no longer queued when the closing starts; otherwise it could
  // be counted as dropped too and the message would say 8.
  ASSERT_TRUE(slowStarted->readFor(10s));
  auto started = std::chrono::steady_clock::now();
  closeDatabases(logs, states, 200ms);
  // The bound is loose for the sake of slow machines; it shows that the closing ends instead of
  // waiting without limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  std::this_thread::sleep_for(1500ms);  // the slow job has ended; the dropped ones never run
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_THAT(console,
              HasSubstr("Dropped 7 database jobs that did not run within 0.2 s of shutting down.\n"));
  // Had the seven queued jobs run after the slow one, the count would be 8.
  EXPECT_EQ(ran->load(), 1);  // only the log database's job
}

// The name is put into the JSON text unescaped, so a caller can pass JSON escapes and have the
// parser decode them. The numbers are written as JSON strings.
std::string statusText(const std::string& name, long long ascensions) {
  return R"({"status":{"name":")" + name + R"(","ascensions":")" + std::to_string(ascensions) +
         R"(","turnsplayed":"10","daysthisrun":"2","pwd":"x"}})";
}

TEST_F(DbWorkersTest, SessionRunnersNameTheCharactersFiles) {
  auto logDbs = std::make_shared<OpenDbs>(OpenDbs::Kind::log);
  auto stateDbs = std::make_shared<OpenDbs>(OpenDbs::Kind::state);
  // The log file carries the number of ascensions plus one, so 4 gives "Hero Name-5". The state
  // file carries the name alone and so stays the same across ascensions.
  auto info = std::make_shared<Cell<std::optional<std::string>>>(statusText("Hero Name", 4));
  DbRunner logDb = sessionLogDb(logDbs, info);
  DbRunner stateDb = sessionStateDb(stateDbs, info);
  RefType ref;
  testing::internal::CaptureStdout();
  EXPECT_EQ(awaitDbJob(logDb, ref, [](Db&) { return 1; }), 1);
  EXPECT_EQ(awaitDbJob(stateDb, ref, [](Db&) { return 2; }), 2);
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(console,
            "opening log db: Hero Name-5.ascension-log.sqlite3\nopening state db: character-Hero "
            "Name.state.sqlite3\n");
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
    // The runner is made and called inside the check, on this thread. The name is worked out
    // before a job is queued, so the error reaches the caller and the job does not run.
    EXPECT_ANY_THROW(sessionLogDb(logDbs, info)(ref, [ran](Db&) { ++*ran; })) << c.why;
    EXPECT_ANY_THROW(sessionStateDb(stateDbs, info)(ref, [ran](Db&) { ++*ran; })) << c.why;
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(console, "") << c.why;  // nothing was opened
    EXPECT_EQ(ran->load(), 0) << c.why;
  }
  // The loop accepts whatever exception comes; this part pins the type and the exact text for a
  // path separator. An exception of another type would leave the test body and fail it.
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

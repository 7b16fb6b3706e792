// A normal shutdown of the built binary keeps every acknowledged database write: state writes of the
// scripts of answered pages and their page-load rows, queued behind another program's lock on the files
// when the shutdown comes, are all in the files after the process has ended, with no journal beside them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <thread>

#include "core/sqlite.hpp"
#include "core/util.hpp"
#include "proxy/tarnwick_server_fixture.hpp"
#include "support/db_runner.hpp"
#include "support/fake_session.hpp"
#include "support/process_runner.hpp"
#include "support/test_server.hpp"

namespace tarnwick::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Fifty session values per page, named after the page; the session set refreshes no server copy.
const char* kWritingScript = R"(return function(a)
  for i = 1, 50 do set_state("session", a.path .. "/" .. i, "v" .. i) end
  return a.text
end)";

constexpr int kPages = 20;

// Holds an exclusive lock on a database file, as a tool the player opened on it might.
class ForeignLock {
 public:
  explicit ForeignLock(const std::filesystem::path& file) : db_(Db::open(file.string())) {
    execSql(db_, "BEGIN EXCLUSIVE;");
  }
  void release() { execSql(db_, "COMMIT;"); }

 private:
  Db db_;
};

TEST(ShutdownDrain, EveryAcknowledgedWriteIsInTheFilesAndNoJournalIsLeft) {
  TestServer game;
  game.onRequest([](const RecordedRequest& r) {
    return Answer::text(r.path() == "/api.php" ? FakeSession::statusJson("Tester", 100, 2, 5)
                                               : "<html>page of " + r.path() + "</html>");
  });
  ProcessOptions options;
  options.env = {{"TARNWICK_SERVER", game.baseUrl() + "/"}};
  TarnwickProcess proxy(TARNWICK_BINARY, options);
  for (const auto& script :
       std::filesystem::directory_iterator(std::string(TARNWICK_SOURCE_DIR) + "/scripts"))
    std::filesystem::copy_file(script.path(), proxy.workDir().path() / "scripts" / script.path().filename(),
                               std::filesystem::copy_options::overwrite_existing);
  proxy.workDir().write("scripts/process-page.lua", kWritingScript);
  auto page = [&](int n) {
    return sendRawRequest(proxy.port(), "GET /p" + std::to_string(n) +
                                            ".php HTTP/1.1\r\nHost: localhost\r\n"
                                            "Cookie: PHPSESSID=abc123\r\n\r\n");
  };
  const std::filesystem::path base = proxy.workDir().path() / "base";
  const std::filesystem::path logDb = base / "logs/raw/Tester-3.ascension-log.sqlite3";
  const std::filesystem::path stateDb = base / "state/character-Tester.state.sqlite3";
  ASSERT_THAT(page(0), HasSubstr("page of /p0.php"));
  ASSERT_EQ(
      queryCopyWhen(logDb, "SELECT idx FROM pageloads;", [](auto& rows) { return rows.size() == 1; }).size(),
      1u)
      << proxy.describe();

  // Both workers now wait for the lock; the pages are answered meanwhile and their writes queue up.
  ForeignLock logLock(logDb);
  ForeignLock stateLock(stateDb);
  for (int n = 1; n <= kPages; ++n) ASSERT_THAT(page(n), HasSubstr("page of /p")) << proxy.describe();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the logging threads queue their rows
  EXPECT_EQ(sendRawRequest(proxy.port(), "GET /tarnwick-shutdown?secretkey=" +
                                             proxy.shutdownKey().value_or("") + " HTTP/1.1\r\n\r\n"),
            kClosing);
  ASSERT_TRUE(proxy.waitForLine("Shutting down.")) << proxy.describe();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(proxy.running()) << "the process waits for its database queues";
  logLock.release();
  stateLock.release();
  EXPECT_EQ(proxy.waitForExit(), 0) << proxy.describe();
  std::vector<std::string> lines = proxy.lines();
  EXPECT_THAT(lines, Contains("Shutting down."));
  EXPECT_EQ(lines.back(), "Done! (main finished)");
  EXPECT_THAT(lines, Not(Contains(StartsWith("Dropped "))));

  EXPECT_EQ(queryFile(logDb.string(), "SELECT count(*) FROM pageloads;"),
            (std::vector<DbRow>{{std::to_string(kPages + 1)}}));
  std::string table = "session_3_5_" + md5hex("abc123");
  EXPECT_EQ(queryFile(stateDb.string(), "SELECT count(*) FROM " + table + ";"),
            (std::vector<DbRow>{{std::to_string(50 * (kPages + 1))}}));
  EXPECT_EQ(queryFile(stateDb.string(), "SELECT value FROM " + table + " WHERE name = '/p20.php/50';"),
            (std::vector<DbRow>{{std::string("v50")}}));
  EXPECT_EQ(fileNamesIn(logDb.parent_path()), std::vector<std::string>{logDb.filename()});
  EXPECT_EQ(fileNamesIn(stateDb.parent_path()), std::vector<std::string>{stateDb.filename()});
}

}  // namespace
}  // namespace tarnwick::test

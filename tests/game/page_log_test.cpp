/*
 * Checks how a page load becomes a row of the pageloads table in the log database. log_page_result
 * can fail in two phases: session state that cannot be read makes the call itself throw with
 * nothing queued, while a cookie without a usable session id or an absent snapshot is found later,
 * in the queued job, and is printed and counted there. Rows are therefore read after drain(),
 * which lets the queued writes finish. The tests of localTimeText and stateSnapshotText pin down
 * the text of the time and state columns, and ScopedZone fixes the zone that the time text depends
 * on.
 */
#include "game/page_log.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>

#include "core/util.hpp"
#include "support/session_test.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono;

using test::failureText;

// Sets TZ for one test and puts the old value back.
class ScopedZone {
 public:
  // The old value is copied before setenv runs, because the pointer from getenv may no longer be
  // valid once the variable changes.
  explicit ScopedZone(const char* zone) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    // The C library caches the zone, so tzset is called after each change of TZ, here and in the
    // destructor.
    tzset();
  }
  ~ScopedZone() {
    // An empty old_ means TZ was not set at all. Setting it to an empty string instead would not
    // be the same, so it is removed.
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Builds a UTC time from calendar parts. The fraction is cast explicitly because the clock's own
// duration may be coarser than nanoseconds, and that conversion is not implicit.
TimePoint utc(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = {}) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) +
         duration_cast<WallClock::duration>(frac);
}

TEST(LocalTimeText, FractionAndZone) {
  ScopedZone zone("UTC");
  // Trailing zeros of the fraction are dropped, and a zero fraction loses its point too: 500 ms
  // prints as .5, while 10 microseconds keep their leading zeros as .00001.
  EXPECT_EQ(localTimeText(utc(2012, 7, 7, 12, 0, 0, milliseconds(500))), "2012-07-07 12:00:00.5 UTC");
  EXPECT_EQ(localTimeText(utc(2012, 7, 7, 12, 0, 0)), "2012-07-07 12:00:00 UTC");
  EXPECT_EQ(localTimeText(utc(1999, 12, 31, 23, 59, 59, nanoseconds(123456789))),
            "1999-12-31 23:59:59.123456789 UTC");
  EXPECT_EQ(localTimeText(utc(2024, 1, 2, 3, 4, 5, microseconds(10))), "2024-01-02 03:04:05.00001 UTC");
}

TEST(LocalTimeText, LocalZoneAbbreviation) {
  // In this POSIX rule CET-1 means one hour ahead of UTC, with summer time from the last Sunday of
  // March to the last Sunday of October. Noon UTC thus becomes 13:00 in January and 14:00 in July.
  ScopedZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(localTimeText(utc(2012, 1, 7, 12, 0, 0)), "2012-01-07 13:00:00 CET");
  EXPECT_EQ(localTimeText(utc(2012, 7, 7, 12, 0, 0)), "2012-07-07 14:00:00 CEST");
}

TEST(StateSnapshotText, ThreeSetsInOrderTheirEntriesByName) {
  struct Case {
    StateMaps maps;
    const char* text;
  };
  // The request and session maps, first and second in StateMaps, must not show up in the text.
  // Names sort by byte value, so "Mid" comes before "alpha", and quotes, newlines and tabs are
  // written as escapes.
  const Case cases[] = {
      {{}, R"([("character",fromList []),("ascension",fromList []),("day",fromList [])])"},
      {{{{"r", "request value"}},
        {{"pwd", "session value"}},
        {{"zeta", "1"}, {"alpha", "2"}, {"Mid", "3"}},
        {{"b", "x\"y"}, {"a", ""}},
        {}},
       R"([("character",fromList [("Mid","3"),("alpha","2"),("zeta","1")]),)"
       R"(("ascension",fromList [("a",""),("b","x\"y")]),("day",fromList [])])"},
      {{{}, {}, {}, {}, {{"fight.x", "1"}, {"day\n", "\t"}}},
       R"([("character",fromList []),("ascension",fromList []),("day",fromList [("day\n","\t"),("fight.x","1")])])"},
  };
  for (const Case& c : cases) EXPECT_EQ(stateSnapshotText(c.maps), c.text);
}

class PageLog : public test::SessionTest {
 protected:
  // The two "hidden" values sit in the request and session sets, so a row that contained either
  // would not match the expected state text.
  PageLog() {
    load(StateMaps{{{"req", "hidden-r"}},
                   {{"character", "Tester"}, {"ascension number", "3"}, {"secret", "hidden-s"}},
                   {{"setting: run automation scripts", "no"}},
                   {},
                   {}});
  }
  std::optional<StateMaps> snapshot() const {
    auto loaded = session.loadedState();
    return loaded ? std::optional<StateMaps>(loaded->second) : std::nullopt;
  }
  // Logs one page with fixed values. The 250 ms in the time must come out as .25 in the row, and
  // both snapshots are taken from the same loaded state.
  void logOne(const RefType& r, std::optional<Params> params, std::string page = "<html>page</html>") {
    log_page_result(r, "{\"before\":1}", utc(2012, 7, 7, 12, 0, 0, milliseconds(250)), snapshot(),
                    mkUri("/fight.php?action=attack"), std::move(params), mkUri("http://game.test/fight.php"),
                    std::move(page), "{\"after\":2}", snapshot());
  }
  // Inserts are queued, so the queue is drained before the file is opened. Sorting by idx returns
  // the rows in the order they were inserted.
  std::vector<std::vector<std::optional<std::string>>> logRows(const std::string& columns) {
    EXPECT_TRUE(session.drain());
    return test::queryFile(session.logDbPath(), "SELECT " + columns + " FROM pageloads ORDER BY idx;");
  }
  // As a member, the zone is set before each test of this fixture and restored when the fixture is
  // destroyed.
  ScopedZone zone{"UTC"};
};

TEST_F(PageLog, RowHoldsTheTenValues) {
  logOne(ref(), Params{{"action", "fetch"}, {"format", "json"}});
  auto rows = logRows(
      "time, statusbefore, statusafter, statebefore, stateafter, sessionid, requestedurl, "
      "parameters, retrievedurl, pagetext");
  ASSERT_EQ(rows.size(), 1u);
  std::string state =
      "[(\"character\",fromList [(\"setting: run automation scripts\",\"no\")]),(\"ascension\",fromList []),"
      "(\"day\",fromList [])]";
  EXPECT_EQ(rows[0],
            (std::vector<std::optional<std::string>>{
                "2012-07-07 12:00:00.25 UTC", "{\"before\":1}", "{\"after\":2}", state, state, sessionId(),
                "/fight.php?action=attack", "[(\"action\",\"fetch\"),(\"format\",\"json\")]",
                "http://game.test/fight.php", "<html>page</html>"}));
}

TEST_F(PageLog, ParametersNullOrEmptyList) {
  logOne(ref(), std::nullopt);
  logOne(ref(), Params{});
  auto rows = logRows("parameters");
  ASSERT_EQ(rows.size(), 2u);
  // Absent parameters become SQL NULL, which keeps them apart from a present but empty list,
  // written as "[]".
  EXPECT_EQ(rows[0][0], std::nullopt);
  EXPECT_EQ(rows[1][0], "[]");
}

TEST_F(PageLog, RowsKeepTheOrderOfTheCalls) {
  for (int i = 0; i < 30; ++i) logOne(ref(), std::nullopt, "page " + std::to_string(i));
  auto rows = logRows("idx, pagetext");
  ASSERT_EQ(rows.size(), 30u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(rows[i][1], "page " + std::to_string(i));
}

TEST_F(PageLog, UnreadableStateOrMissingSessionValuesWriteNoRow) {
  std::string error;
  // The message is printed and the exception reaches the caller, so this failure happens in the
  // call and not in the job.
  std::string out = captured([&] { error = failureText([&] { logOne(session.ref(false), std::nullopt); }); });
  EXPECT_EQ(out, "State invalid while logging and trying to get session state\n");
  EXPECT_EQ(error, "InternalError \"Invalid state while trying to read\"");

  // A loaded state is not enough: without this session value the call fails as well, as it does
  // with no state.
  session.session().stateRef->modify([](auto& s) { s->second.session.erase("ascension number"); });
  EXPECT_NE(failureText([&] { logOne(ref(), std::nullopt); }), "no failure");
  session.session().stateRef->write(std::nullopt);
  EXPECT_NE(failureText([&] { logOne(ref(), std::nullopt); }), "no failure");
  // Nothing was queued: the log database was never opened.
  EXPECT_TRUE(session.drain());
  EXPECT_FALSE(std::filesystem::exists(session.logDbPath()));
}

TEST_F(PageLog, FailuresInsideTheJobAreReportedThere) {
  const std::string insert =
      "  for query: INSERT INTO pageloads(time, statusbefore, statusafter, statebefore, stateafter, "
      "sessionid, "
      "requestedurl, parameters, retrievedurl, pagetext) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?);\n";
  std::string out = captured([&] {
    // Two PHPSESSID cookies yield no session id. The call still returns normally, and the error
    // appears when the job runs, followed by the text of the query.
    logOne(session.ref(true, "PHPSESSID=a; PHPSESSID=b"), std::nullopt);
    EXPECT_TRUE(session.drain());
  });
  EXPECT_EQ(out, "db exception: InternalError \"No session id while logging\"\n" + insert);

  out = captured([&] {
    // Only the snapshot from before the page is absent; the one from after it is valid, and the
    // row is still refused.
    log_page_result(ref(), "s", WallClock::now(), std::nullopt, mkUri("/a"), std::nullopt, mkUri("/a"), "p",
                    "s", snapshot());
    EXPECT_TRUE(session.drain());
  });
  EXPECT_EQ(out, "db exception: InternalError \"Invalid state while logging\"\n" + insert);
  EXPECT_TRUE(logRows("idx").empty());
  EXPECT_EQ(session.logDbs().failures(), 2);
}

TEST_F(PageLog, NewAscensionStartsANewFile) {
  logOne(ref(), std::nullopt);
  // The path is kept now because logDbPath() names another file after the status changes. Each
  // file must end up with one row.
  std::string first = session.logDbPath();
  session.setStatus("Tester", 200, 3, 1);
  logOne(ref(), std::nullopt);
  EXPECT_NE(session.logDbPath(), first);
  EXPECT_EQ(logRows("idx").size(), 1u);
  EXPECT_EQ(test::queryFile(first, "SELECT idx FROM pageloads;").size(), 1u);
}

}  // namespace
}  // namespace tarnwick

/*
 * Checks that a named value set or unset in the store reaches three places: the loaded maps in
 * memory, a database table named after the set, and, for some changes, the copy on the game
 * server. Reads are answered from the loaded maps, so the tests compare memory and table rows
 * separately. Each test starts from the maps its fixture loads and takes fresh refs from the
 * shared session. Changes also record a turn count in the character table.
 */
#include "game/state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/util.hpp"
#include "support/session_test.hpp"

namespace tarnwick {
namespace {

using test::SessionTest;
using Rows = std::vector<std::pair<std::string, std::string>>;

using test::failureText;

class StateStore : public SessionTest {
 protected:
  StateStore() {
    // The second map is the session set, the third character and the fifth day. Loading fills
    // memory and writes no table, so these values are missing from the row checks below.
    load(StateMaps{{}, {{"character", "Tester"}}, {{"a", "1"}}, {}, {{"meat", "1"}, {"fight.x", "2"}}});
  }
  // The server-copy requests sent since the last clear.
  size_t serverCopyRequests() { return session.requests().size(); }
};

TEST_F(StateStore, TableNamesComeFromTheStatusAndSessionId) {
  RefType r = ref();
  EXPECT_EQ(getStateTableName(r, "character"), "character");
  EXPECT_EQ(getStateTableName(r, "ascension"), "ascension_3");
  EXPECT_EQ(getStateTableName(r, "day"), "day_3_5");
  EXPECT_EQ(getStateTableName(r, "session"), "session_3_5_" + sessionId());
  // Set names are case-sensitive, and "request" has no table although it can be read from memory.
  for (const char* set : {"request", "fight", "Day", ""})
    EXPECT_EQ(failureText([&] { getStateTableName(r, set); }),
              "InternalError \"Invalid state table type: " + std::string(set) + "\"");
  // The session table needs a session id; without one no table name is made.
  RefType noId = session.ref(true, "other=1");
  EXPECT_NE(failureText([&] { getStateTableName(noId, "session"); }), "no failure");
  // The day table's name is built without the session id, so it still works here.
  EXPECT_EQ(getStateTableName(noId, "day"), "day_3_5");
}

TEST_F(StateStore, ReadsServeMemoryAndCheckTheSet) {
  RefType r = ref();
  EXPECT_EQ(getState(r, "character", "a"), "1");
  EXPECT_EQ(getState(r, "day", "fight.x"), "2");
  EXPECT_EQ(getState(r, "ascension", "a"), std::nullopt);
  EXPECT_EQ(getState(r, "request", "a"), std::nullopt);
  EXPECT_EQ(failureText([&] { getState(r, "Day", "x"); }), "InternalError \"Invalid state table type: Day\"");
  EXPECT_EQ(failureText([&] { getState(session.ref(false), "day", "meat"); }),
            "InternalError \"Invalid state while trying to read\"");
  // Takes the loaded maps away; reading, setting and resetting must then all fail alike.
  session.session().stateRef->write(std::nullopt);
  EXPECT_EQ(failureText([&] { getState(r, "day", "meat"); }), "InternalError \"No state loaded\"");
  EXPECT_EQ(failureText([&] { setState(r, "day", "meat", "2"); }), "InternalError \"No state loaded\"");
  EXPECT_EQ(failureText([&] { uglyhack_resetFightState(r); }), "InternalError \"No state loaded\"");
}

TEST_F(StateStore, SetStateWritesMemoryTableAndTurnsMark) {
  RefType r = ref();
  setState(r, "day", "meat", "3");
  EXPECT_EQ(getState(r, "day", "meat"), "3");
  // One row, although memory also holds fight.x: a change writes its own name and not the whole
  // map.
  EXPECT_EQ(tableRows("day_3_5"), (Rows{{"meat", "3"}}));
  EXPECT_EQ(tableRows("character"), (Rows{{"turnsplayed last state change", "100"}}));
  // The mark is written to the database only.
  EXPECT_EQ(getState(r, "character", "turnsplayed last state change"), std::nullopt);

  // Moves the turn count from 100 to 104 while the table names stay at 3 and 5, so the mark alone
  // shows the new status.
  session.setStatus("Tester", 104, 2, 5);
  setState(r, "session", "seen", "yes \"quoted\"");
  unsetState(r, "day", "meat");
  EXPECT_EQ(getState(r, "day", "meat"), std::nullopt);
  EXPECT_EQ(tableRows("day_3_5"), Rows{});
  EXPECT_EQ(tableRows("session_3_5_" + sessionId()), (Rows{{"seen", "yes \"quoted\""}}));
  EXPECT_EQ(tableRows("character"), (Rows{{"turnsplayed last state change", "104"}}));
  EXPECT_EQ(session.stateDbs().failures(), 0);
}

TEST_F(StateStore, UnsetOfAnAbsentNameStillWritesAndNotes) {
  RefType r = ref();
  unsetState(r, "ascension", "never-set");
  EXPECT_TRUE(tableExists("ascension_3"));
  EXPECT_EQ(tableRows("ascension_3"), Rows{});
  EXPECT_EQ(tableRows("character"), (Rows{{"turnsplayed last state change", "100"}}));
}

// Which changes refresh the copy on the game server (a fetch and a store of "/actionbar.php").
TEST_F(StateStore, ServerCopyRefreshRules) {
  struct Case {
    const char* set;
    const char* name;
    bool unset;
    bool refreshes;
  };
  // The prefix that prevents a refresh is "fight." with its dot, so "fightx" in the day set still
  // refreshes. Session changes cause no refresh at all.
  const Case cases[] = {
      {"day", "fight.monster", false, false},
      {"day", "meat", false, true},
      {"day", "fight.x", true, false},
      {"day", "fightx", false, true},
      {"ascension", "k", false, true},
      {"character", "k", false, true},
      {"session", "k", false, false},
      {"session", "k", true, false},
      {"day", "meat", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.set) + " " + c.name + (c.unset ? " unset" : " set"));
    // Forgets the stored settings, so no case depends on what an earlier one stored.
    session.session().storedSettings->write(std::nullopt);
    session.clearRequests();
    if (c.unset)
      unsetState(ref(), c.set, c.name);
    else
      setState(ref(), c.set, c.name, std::string("v-") + c.name);
    EXPECT_EQ(serverCopyRequests(), c.refreshes ? 2u : 0u);
  }
}

TEST_F(StateStore, RequestSetChangesMemoryThenFailsAtTheTable) {
  RefType r = ref();
  EXPECT_EQ(failureText([&] { setState(r, "request", "k", "v"); }),
            "InternalError \"Invalid state table type: request\"");
  // Memory is changed before the table name is worked out, so the value stays readable after the
  // failure.
  EXPECT_EQ(getState(r, "request", "k"), "v");
  EXPECT_EQ(failureText([&] { setState(r, "fight", "k", "v"); }),
            "InternalError \"Invalid state table type: fight\"");
}

TEST_F(StateStore, ResetFightStateRemovesOnlyFightValues) {
  RefType r = ref();
  setState(r, "day", "fight.b", "1");
  // A name that is just the prefix counts as a fight value and must go too.
  setState(r, "day", "fight.", "empty suffix");
  setState(r, "day", "fightless", "kept");
  session.clearRequests();
  uglyhack_resetFightState(r);
  auto day = session.loadedState()->second.day;
  EXPECT_EQ(day, (StateMap{{"fightless", "kept"}, {"meat", "1"}}));
  // The loaded meat value was never written to the table, so it is kept in memory but has no row
  // here.
  EXPECT_EQ(tableRows("day_3_5"), (Rows{{"fightless", "kept"}}));
  EXPECT_EQ(serverCopyRequests(), 0u);
}

TEST_F(StateStore, ResetFightStateWithoutFightValuesWritesNothing) {
  load(StateMaps{{}, {}, {}, {}, {{"meat", "1"}}});
  uglyhack_resetFightState(ref());
  // Drained first, so that a write still under way could not slip past the file check.
  EXPECT_TRUE(session.drain());
  EXPECT_FALSE(std::filesystem::exists(session.stateDbPath()));
  EXPECT_EQ(serverCopyRequests(), 0u);
}

TEST_F(StateStore, ConcurrentWritersKeepEveryChange) {
  constexpr int kThreads = 8, kEach = 12;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      RefType r = ref();
      for (int i = 0; i < kEach; ++i)
        setState(r, "session", "t" + std::to_string(t) + "-" + std::to_string(i), "v");
    });
  for (auto& w : writers) w.join();
  // 8 threads times 12 names gives 96, plus the one session value from the fixture, so 97 in
  // memory but 96 rows in the table. The names are all different, so a lost update would lower a
  // count.
  EXPECT_EQ(session.loadedState()->second.session.size(), size_t(kThreads * kEach + 1));
  EXPECT_EQ(stateRows("SELECT count(*) FROM session_3_5_" + sessionId() + ";").at(0).at(0),
            std::to_string(kThreads * kEach));
}

}  // namespace
}  // namespace tarnwick

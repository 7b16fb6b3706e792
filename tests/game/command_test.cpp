/*
 * Checks when ensureStateLoaded reads the state tables into memory and when it leaves memory
 * alone. The tests seed the character's SQLite file through its worker, load, and then compare the
 * printed text, the loaded pair of key and maps, and the Lua cache, which a successful load
 * empties. The key joins character, ascension, day and session id, so a change in one of them
 * makes the next call load again. Seeding has to come before the load, because a call under an
 * unchanged key loads nothing.
 */
#include "game/command.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/sqlite.hpp"
#include "core/util.hpp"
#include "game/state.hpp"
#include "support/session_test.hpp"

namespace tarnwick {
namespace {

using test::failureText;

// Printed when no session rows are stored for the key, so the session set is made from the current
// login. A load that does find such rows prints just the first of these lines.
const std::string kFreshSession =
    "loading state from DB...\nDB:Retrieving session data...\nDB:retrieved name=Tester\n";

class LoadState : public test::SessionTest {
 protected:
  // Runs SQL on the state database, on its worker, before the load.
  void sql(const std::string& statements) {
    // The ASSERT leaves only the lambda: a failed statement marks the test as failed, but the test
    // body still goes on.
    session.stateDbs().worker("character-Tester.state.sqlite3").run([statements](Db& db) {
      ASSERT_EQ(sqlite3_exec(db.get(), statements.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    });
  }
  // A null instance is enough here, because the tests count cache entries and never run one.
  void putLuaEntry() { session.session().luaCache->write({{{"scripts/x.lua", "process"}, nullptr}}); }
  std::string loadPrinted() {
    return captured([&] { ensureStateLoaded(ref()); });
  }
};

TEST_F(LoadState, FirstLoadMakesAFreshSessionSetAndEmptiesTheLuaCache) {
  // Day 5 of ascension 3 gives the table name day_3_5. No session table is made, so the session
  // set comes out fresh while the character and day rows are still read.
  sql("CREATE TABLE character(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));"
      "INSERT INTO character VALUES('setting: x', 'no');"
      "CREATE TABLE day_3_5(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));"
      "INSERT INTO day_3_5 VALUES('fight.turns', '4');");
  putLuaEntry();
  EXPECT_EQ(loadPrinted(), kFreshSession);
  auto loaded = session.loadedState();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->first, key());
  // The maps stand in the order request, session, character, ascension, day.
  EXPECT_EQ(
      loaded->second,
      (StateMaps{{},
                 {{"character", "Tester"}, {"pwd", "pwdtoken"}, {"ascension number", "3"}, {"day", "5"}},
                 {{"setting: x", "no"}},
                 {},
                 {{"fight.turns", "4"}}}));
  EXPECT_TRUE(session.session().luaCache->read().empty());
  // The fresh session set is not written; every table now exists.
  EXPECT_TRUE(tableRows("session_3_5_" + sessionId()).empty());
  EXPECT_TRUE(tableExists("ascension_3"));
}

// Closing a dropped instance runs its script's finalizers, which may reach the cache again (a page fetch
// runs the page script): the old entries must go after the cache's lock is released.
TEST_F(LoadState, DroppedInstancesGoOutsideTheCacheLock) {
  // The deleter's thread is detached and may outlive this test body if it stays blocked, so the
  // cache, the promise and the flag are all held by shared pointers that the lambdas copy.
  auto cache = session.session().luaCache;
  auto reached = std::make_shared<std::promise<void>>();
  std::shared_future<void> reachedCache = reached->get_future().share();
  auto reachable = std::make_shared<std::atomic<bool>>(false);
  // An entry whose release tries to read the cache from another thread (a test on this thread would
  // deadlock instead of failing) and waits for that at most two seconds.
  std::shared_ptr<LuaInstanceEntry> entry(
      nullptr, [cache, reached, reachedCache, reachable](LuaInstanceEntry*) {
        std::thread([cache, reached] {
          cache->read();
          reached->set_value();
        }).detach();
        *reachable = reachedCache.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
      });
  LuaCacheMap map;
  // Entry and map are both moved so that the cache holds the last reference. A copy left in this
  // test would delay the deleter past the load, and the flag would still be false at the check.
  map[{"scripts/x.lua", "process"}] = std::move(entry);
  cache->write(std::move(map));
  loadPrinted();
  EXPECT_TRUE(*reachable);
  EXPECT_TRUE(cache->read().empty());
}

TEST_F(LoadState, SameKeyLoadsNothingAndKeepsMemory) {
  loadPrinted();
  // This request value exists in memory alone, so finding it afterwards shows that the maps were
  // not replaced.
  session.session().stateRef->modify([](auto& s) { s->second.request["r"] = "1"; });
  putLuaEntry();
  EXPECT_EQ(loadPrinted(), "");
  EXPECT_EQ(session.loadedState()->second.request.at("r"), "1");
  EXPECT_EQ(session.session().luaCache->read().size(), 1u);
}

TEST_F(LoadState, NewDayAscensionCharacterOrSessionReloads) {
  sql("CREATE TABLE session_3_5_" + sessionId() +
      "(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));"
      "INSERT INTO session_3_5_" +
      sessionId() + " VALUES('character', 'Tester'), ('kept', 'yes');");
  EXPECT_EQ(loadPrinted(), "loading state from DB...\n");
  EXPECT_EQ(session.loadedState()->second.session, (StateMap{{"character", "Tester"}, {"kept", "yes"}}));
  // These writes reach day_3_5 and the character table, and the steps below read them back under
  // other keys.
  setState(ref(), "day", "meat", "2");
  setState(ref(), "character", "c", "3");

  // The third argument is one less than the ascension in the key: 2 gives 3 here, and the 3
  // further down gives 4.
  session.setStatus("Tester", 120, 2, 6);  // a new day
  putLuaEntry();
  EXPECT_EQ(loadPrinted(), kFreshSession);
  EXPECT_EQ(session.loadedState()->first, (StateKey{"Tester", 3, 6, sessionId()}));
  EXPECT_TRUE(session.loadedState()->second.day.empty());
  EXPECT_EQ(session.loadedState()->second.character.at("c"), "3");
  EXPECT_TRUE(tableExists("day_3_6"));
  EXPECT_TRUE(session.session().luaCache->read().empty());

  session.setStatus("Tester", 120, 2, 5);  // back to the day written above
  EXPECT_EQ(loadPrinted(), "loading state from DB...\n");
  EXPECT_EQ(session.loadedState()->second.day, (StateMap{{"meat", "2"}}));

  // Only the cookie differs, so the session id, the MD5 of the cookie's value, is what forces this
  // load.
  RefType otherLogin = session.ref(true, "PHPSESSID=zzz9");
  std::string out = captured([&] { ensureStateLoaded(otherLogin); });
  EXPECT_EQ(out, kFreshSession);
  EXPECT_EQ(session.loadedState()->first.sessionId, md5hex("zzz9"));

  session.setStatus("Tester", 120, 3, 1);  // a new ascension
  EXPECT_EQ(loadPrinted(), kFreshSession);
  EXPECT_EQ(session.loadedState()->first, (StateKey{"Tester", 4, 1, sessionId()}));
}

TEST_F(LoadState, NullValueFailsTheLoadAndKeepsThePreviousState) {
  loadPrinted();
  auto before = session.loadedState();
  putLuaEntry();
  // Without NOT NULL the table accepts the NULL, and its name puts it in the way of the load for
  // day 6.
  sql("CREATE TABLE day_3_6(name TEXT, value TEXT); INSERT INTO day_3_6 VALUES('x', NULL);");
  session.setStatus("Tester", 120, 2, 6);
  std::string error;
  std::string out = captured([&] { error = failureText([&] { ensureStateLoaded(ref()); }); });
  EXPECT_EQ(error, "InternalError \"Error loading state from database\"");
  EXPECT_EQ(out,
            kFreshSession +
                "DEBUG loadState exception: InternalError \"Error loading state from database\"\n"
                "log:read state from db exception: InternalError \"Error loading state from database\"\n");
  // The old key stays together with the old maps. That is why the next call still sees a
  // difference and tries again, instead of taking day 6 as loaded.
  EXPECT_EQ(session.loadedState(), before);
  EXPECT_EQ(session.session().luaCache->read().size(), 1u);
  // Every later load tries again.
  out = captured([&] { failureText([&] { ensureStateLoaded(ref()); }); });
  EXPECT_NE(out.find("DEBUG loadState exception: "), std::string::npos);
}

TEST_F(LoadState, CookieWithoutSessionIdFails) {
  // No session id is taken from this upper-case value, so the key cannot be completed.
  RefType noId = session.ref(true, "PHPSESSID=UPPER");
  std::string out = captured([&] { EXPECT_NE(failureText([&] { ensureStateLoaded(noId); }), "no failure"); });
  EXPECT_NE(out.find("DEBUG loadState exception: "), std::string::npos);
  EXPECT_FALSE(session.loadedState());
  // With the rest of the key loaded, it fails at the comparison without loading.
  loadPrinted();
  // A load that had started would have printed the DEBUG line as above, so empty output places
  // this failure before it.
  out = captured([&] { EXPECT_NE(failureText([&] { ensureStateLoaded(noId); }), "no failure"); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(session.loadedState()->first, key());
}

}  // namespace
}  // namespace tarnwick

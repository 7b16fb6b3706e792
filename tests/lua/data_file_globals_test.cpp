// The data-file globals on real Lua states registered at a run level, reading cache files that the tests
// write: what scripts receive, the session's item cache, the failures and their console lines, and the
// version check through a fake upstream proxy.
#include "lua/data_file_globals.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/remote_addresses.hpp"
#include "lua/lua_test_env.hpp"
#include "lua/run_levels.hpp"
#include "support/scoped_env.hpp"
#include "support/test_server.hpp"

namespace tarnwick::test {
namespace {

using testing::HasSubstr;

// Id 25 and the name "seal-clubbing club" each occur twice, so the look-ups show which record
// wins: the later one in both cases.
const char* const kItems = R"([[("name","seal-clubbing club"),("id","1")],)"
                           R"([("name","Bottle of Gin"),("id","25"),("drunkenness","3")],)"
                           R"([("name","Old Gin"),("id","25")],)"
                           R"([("name","seal-clubbing club"),("id","2")]])"
                           "\n";

// Each test gets its own directory tree and an empty item cache. Files are written before the
// script call that reads them, and the Lua state is made late, on first use, so that a test can
// change the session beforehand.
class DataFileGlobalsTest : public testing::Test {
 protected:
  DataFileGlobalsTest() {
    std::filesystem::create_directories(env.dir() / "cache/data");
    env.session.itemDataCache = std::make_shared<ItemDataCache>();
  }

  void writeData(const std::string& name, const std::string& text) {
    // Binary mode keeps the line ends exactly as given, which matters for readers that are strict
    // about trailing newlines. The temporary stream closes at the end of the statement, so the
    // file is complete before a script reads it.
    std::ofstream(env.dir() / "cache/data" / name, std::ios::binary) << text;
  }

  lua_State* state() {
    // A test that empties state_ gets a new state with newly registered globals on its next eval.
    if (!state_) {
      state_ = freshLuaState();
      registerLevelGlobals(state_.get(), env.ref(), "process");
    }
    return state_.get();
  }
  // The chunk's one result as text (or "error: " + its error), with the console it printed.
  std::string eval(const std::string& code, std::string* console = nullptr) {
    // Console output is captured even when the caller does not ask for it, so expected error lines
    // stay out of the test log.
    testing::internal::CaptureStdout();
    std::string result = evalChunk(state(), code);
    std::string out = testing::internal::GetCapturedStdout();
    if (console) *console = out;
    return result;
  }

  LuaTestEnv env;
  LuaState state_;
};

TEST_F(DataFileGlobalsTest, EveryLevelHasThem) {
  for (const char* level : {"automate", "intercept", "printer", "process", "whenever"}) {
    state_ = freshLuaState();
    registerLevelGlobals(state_.get(), env.ref(), level);
    for (const char* name : {"get_semirare_encounters", "get_item_data_by_id", "get_item_data_by_name",
                             "get_fallback_choicespoilers", "get_pulverize_groups", "get_faxbot_monsterlist",
                             "get_latest_tarnwick_version", "get_recipes"})
      EXPECT_EQ(evalChunk(state_.get(), std::string("return type(") + name + ")"), "userdata")
          << level << name;
  }
}

TEST_F(DataFileGlobalsTest, ItemLookUps) {
  writeData("items", kItems);
  // The later record for id 25 replaces the earlier one whole: Old Gin has no drunkenness, and the
  // 3 of Bottle of Gin does not show through. Field values stay strings, the id included.
  EXPECT_EQ(eval("local t = get_item_data_by_id(25) return t.name .. '|' .. type(t.id) .. t.id .. '|' .. "
                 "tostring(t.drunkenness)"),
            "Old Gin|string25|nil");
  EXPECT_EQ(eval("return get_item_data_by_id('25').name"), "Old Gin");
  // The record that lost its id is still found by its own name; "253" is id 25 followed by
  // drunkenness 3.
  EXPECT_EQ(eval("local t = get_item_data_by_name('Bottle of Gin') return t.id .. t.drunkenness"), "253");
  EXPECT_EQ(eval("return get_item_data_by_name('seal-clubbing club').id"), "2");
  // A miss or an unusable argument gives no result at all, not a nil, hence the count through
  // select. Names must match in case, so "bottle of gin" misses.
  for (const char* call : {"get_item_data_by_id({})", "get_item_data_by_id()", "get_item_data_by_id(999)",
                           "get_item_data_by_id('x')", "get_item_data_by_name('bottle of gin')",
                           "get_item_data_by_name({})", "get_item_data_by_name()"}) {
    EXPECT_EQ(eval(std::string("return tostring(select('#', ") + call + "))"), "0") << call;
  }
  EXPECT_THAT(env.luaLog(), testing::Contains(testing::EndsWith("ms] get_item_data_by_id")));
  EXPECT_THAT(env.luaLog(), testing::Contains(testing::EndsWith("ms] get_item_data_by_name")));
}

TEST_F(DataFileGlobalsTest, ItemLookUpsAreKeptForTheSession) {
  writeData("items", kItems);
  EXPECT_EQ(eval("return get_item_data_by_id(1).name"), "seal-clubbing club");
  // The rewritten file must not be seen. The look-up by name below, the first one in this test,
  // also answers from the old records, so one read fills both tables.
  writeData("items", R"([[("name","renamed"),("id","1")]])");
  EXPECT_EQ(eval("return get_item_data_by_id(1).name"), "seal-clubbing club");
  EXPECT_EQ(eval("return get_item_data_by_name('Old Gin').id"), "25");

  env.session.itemDataCache = std::make_shared<ItemDataCache>();  // a new session reads the file again
  // Dropping the state makes the next eval register the globals again, now with the new cache in
  // the session.
  state_ = LuaState();
  EXPECT_EQ(eval("return get_item_data_by_id(1).name"), "renamed");
}

TEST_F(DataFileGlobalsTest, ItemRecordsWithoutIdOrNameFailEveryLookUp) {
  // The second record has an id that is not a number. It fails the look-up of the first,
  // well-formed record too, because the whole file is turned into look-up tables before one is
  // answered.
  writeData("items", R"([[("name","a"),("id","1")],[("name","b"),("id","two")]])");
  std::string console;
  std::string error = eval("return get_item_data_by_id(1)", &console);
  EXPECT_THAT(error, HasSubstr("error: InternalError \"Invalid item record"));
  EXPECT_THAT(console,
              testing::StartsWith("lua error in get_item_data_by_id: InternalError \"Invalid item record"));
  EXPECT_THAT(eval("return get_item_data_by_name('a')"),
              HasSubstr("error: InternalError \"Invalid item record"));
  // A failed read leaves nothing in the cache, so no half-built tables can answer a later call.
  EXPECT_EQ(env.session.itemDataCache->lookups.read(), nullptr);
}

// A number argument read as a name must not make Lua allocate outside a protected step: a collection run
// there can call a script's __gc, and the error it raises would jump over the global's frames (skipping
// their destructors and the guard's console line). Collections are forced onto the next allocation check.
TEST_F(DataFileGlobalsTest, NumberNameIsReadWithoutLettingACollectionRaiseThroughTheGlobal) {
  writeData("items", R"([[("name","1.5"),("id","7")]])");
  std::string console;
  // The first collection clears old garbage. The proxy then becomes garbage whose finalizer
  // raises, with level 0 so that no position is added to "gc boom". The huge step multiplier lets
  // one step run a whole cycle, and restart makes that step due at the next allocation check,
  // inside the global.
  std::string result = eval(R"(
    collectgarbage()
    local p = newproxy(true)
    getmetatable(p).__gc = function() error('gc boom', 0) end
    p = nil
    collectgarbage('setstepmul', 1000000)
    collectgarbage('restart')
    return get_item_data_by_name(1.5))",
                            &console);
  EXPECT_EQ(result, "error: gc boom");
  // The console line shows that the error passed through the global's own guard instead of jumping
  // past it.
  EXPECT_EQ(console, "lua error in get_item_data_by_name: gc boom\n");
  // The finalizer has run by now, so the same call succeeds and finds the number under the name
  // "1.5".
  EXPECT_EQ(eval("return get_item_data_by_name(1.5).id"), "7");
}

TEST_F(DataFileGlobalsTest, Lists) {
  writeData(
      "faxbot-monsterlist",
      R"([[("name","Blooper"),("command","blooper"),("category","Water"),("description","a blooper")],)"
      R"([("name","Knob Goblin"),("command","knob"),("category","Goblins"),("description","a goblin")]])");
  EXPECT_EQ(
      eval("local m = get_faxbot_monsterlist() return #m .. m[1].name .. m[1].command .. m[2].category .. "
           "m[2].description"),
      "2BlooperblooperGoblinsa goblin");
  // Group items become a set keyed by item number: 13 gives true, the absent 12 gives nil. An
  // empty group keeps its place in the list with an empty table, so n is 0 and Twinkly is still
  // third.
  writeData("pulverize-groups", R"([("Worthless",[11,13]),("Empty",[]),("Twinkly",[100])])");
  EXPECT_EQ(eval("local g = get_pulverize_groups() local n = 0 for _ in pairs(g[2].items) do n = n + 1 end "
                 "return #g .. g[1].label .. tostring(g[1].items[13]) .. tostring(g[1].items[12]) .. n .. "
                 "g[3].label .. tostring(g[3].items[100])"),
            "3Worthlesstruenil0Twinklytrue");
  // The spoilers field is JSON text inside the record and is parsed in turn. Choice 7 occurs twice
  // and the later list replaces the first, giving one entry, "later". The keys are numbers, so the
  // string '7' finds nothing.
  writeData("choice-spoilers", R"([[("choice number","7"),("spoilers","[\"a\",\"b\"]")],)"
                               R"([("choice number","9"),("spoilers","[]")],)"
                               R"([("choice number","7"),("spoilers","[\"later\"]")]])");
  EXPECT_EQ(
      eval("local c = get_fallback_choicespoilers() return #c[7] .. c[7][1] .. #c[9] .. tostring(c['7'])"),
      "1later0nil");
  writeData("semirares", "[\"All The Rave\",\"Tight\"]\n");
  EXPECT_EQ(eval("local s = get_semirare_encounters() return #s .. s[1] .. s[2]"), "2All The RaveTight");
  // The second call in the same state must see the new text, unlike the item look-ups, which keep
  // their first read.
  writeData("semirares", "[]");
  EXPECT_EQ(eval("return tostring(next(get_semirare_encounters()))"), "nil");
  // Recipes are handed over as the raw file text, final newline included, with no parsing on the
  // way.
  writeData("recipes", "[(\"x\",[])]\n");
  EXPECT_EQ(eval("return get_recipes()"), "[(\"x\",[])]\n");
  std::vector<std::string> log = env.luaLog();
  for (const char* name : {"get_faxbot_monsterlist", "get_pulverize_groups", "get_fallback_choicespoilers",
                           "get_semirare_encounters", "get_recipes"})
    EXPECT_THAT(log, testing::Contains(testing::EndsWith(std::string("ms] ") + name))) << name;
}

TEST_F(DataFileGlobalsTest, FilesThatDoNotReadOrAreMissing) {
  // One newline at the end is accepted, as the list test shows; the second one makes this file
  // unreadable.
  writeData("semirares", "[\"a\"]\n\n");
  std::string console;
  EXPECT_EQ(eval("return get_semirare_encounters()", &console),
            "error: InternalError \"Failed to read data file: cache/data/semirares\"");
  // The console gets the file's text between two markers and then the guard's line. The text
  // brings its own two newlines and the dump adds another, hence three in a row.
  EXPECT_EQ(console,
            "=== ERROR ===\nError reading data file: cache/data/semirares\n[\"a\"]\n\n\n=== ERROR ===\n"
            "lua error in get_semirare_encounters: InternalError \"Failed to read data file: "
            "cache/data/semirares\"\n");

  // A missing file has no text to dump, so the guard's line stands alone.
  EXPECT_EQ(eval("return get_pulverize_groups()", &console),
            "error: open cache/data/pulverize-groups: No such file or directory");
  EXPECT_EQ(
      console,
      "lua error in get_pulverize_groups: open cache/data/pulverize-groups: No such file or directory\n");
  EXPECT_EQ(eval("return get_recipes()", &console),
            "error: open cache/data/recipes: No such file or directory");
  // A missing recipes file raises the same kind of error in the script but prints nothing, unlike
  // the other globals here.
  EXPECT_EQ(console, "");

  // The well-formed first record does not save the list: a choice number that is no number fails
  // the call, and the message quotes the offending record. The two cases below do the same with
  // the spoilers missing and with spoilers that are not valid JSON because of their single quotes.
  writeData("choice-spoilers",
            R"([[("choice number","7"),("spoilers","[\"a\"]")],[("choice number","x"),("spoilers","[]")]])");
  EXPECT_EQ(
      eval("return get_fallback_choicespoilers()", &console),
      R"(error: InternalError "Invalid choice spoiler, id: [(\"choice number\",\"x\"),(\"spoilers\",\"[]\")]")");
  writeData("choice-spoilers", R"([[("choice number","7")]])");
  EXPECT_THAT(eval("return get_fallback_choicespoilers()"), HasSubstr("Invalid choice spoiler, id: "));
  writeData("choice-spoilers", R"([[("choice number","7"),("spoilers","['a']")]])");
  EXPECT_THAT(eval("return get_fallback_choicespoilers()"), HasSubstr("Invalid choice spoiler, id: "));
}

TEST(LatestVersion, PlainVersionTextsOnly) {
  struct Case {
    std::string body, version;
  };
  // White space is removed wherever it stands, so "3.1 beta" becomes "3.1beta". What remains must
  // be nonempty, without characters such as < or _, and at most 100 long. The length counts after
  // the removal: 100 nines and a newline pass, 101 nines give "?".
  const Case cases[] = {
      {"3.1\n", "3.1"},
      {" 3.0-rc7-beta \r\n", "3.0-rc7-beta"},
      {"3.1 beta", "3.1beta"},
      {"<html><body>404 Not Found</body></html>", "?"},
      {"", "?"},
      {" \n", "?"},
      {"3.1_beta", "?"},
      {std::string(100, '9'), std::string(100, '9')},
      {std::string(101, '9'), "?"},
      {std::string(100, '9') + "\n", std::string(100, '9')},
  };
  for (const Case& c : cases) EXPECT_EQ(latestVersionText(c.body), c.version) << c.body;
}

TEST_F(DataFileGlobalsTest, LatestVersionIsDownloaded) {
  TestServer upstream;
  ScopedEnvVar proxy("TARNWICK_USE_PROXY_SERVER", "127.0.0.1:" + std::to_string(upstream.port()));
  upstream.enqueue(Answer::text("3.1\n"));
  // The 404 is not an error by itself; its page simply does not read as a version, which gives
  // "?".
  upstream.enqueue(Answer::text("<html>Not Found</html>", 404));
  EXPECT_EQ(eval("return get_latest_tarnwick_version()"), "3.1");
  EXPECT_EQ(eval("return get_latest_tarnwick_version()"), "?");
  // Two calls make two requests, so the first answer was not kept for the second.
  ASSERT_EQ(upstream.requestCount(), 2u);
  EXPECT_EQ(upstream.requests()[0].target, std::string(kLatestVersionUrl));
  EXPECT_EQ(upstream.requests()[0].header("User-Agent"), "tarnwick/3.0-rc6-beta");
  EXPECT_THAT(std::string(kLatestVersionUrl), testing::EndsWith("/tarnwick/latest-version"));

  // A connection that fails raises an error in the script, which keeps it apart from the "?" for
  // an answer that is no version.
  upstream.refuseConnections(true);
  std::string console;
  EXPECT_THAT(eval("return get_latest_tarnwick_version()", &console), testing::StartsWith("error: "));
}

}  // namespace
}  // namespace tarnwick::test

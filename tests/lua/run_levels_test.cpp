// The globals each run level registers and the behaviour of the small globals, on states set up with the
// level's registration and a test request context.
#include "lua/run_levels.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lua/lua_test_env.hpp"

namespace tarnwick::test {
namespace {

using testing::HasSubstr;

// Checks which globals registerLevelGlobals puts into a Lua state for each run level, and how the
// small ones answer, fail and log. A test takes a state from level(), runs chunks in it through
// evalChunk or eval, and compares the text they return. The session side is env, whose pages,
// status, logs and blocked flag the tests set or read, and it stays the same when the state
// changes. The fixture holds one state at a time, so a pointer from level() must not be used after
// the next call to it.
class RunLevelsTest : public testing::Test {
 protected:
  lua_State* level(const std::string& runLevel, bool stateValid = true) {
    // The old state goes before anything is registered, so a global of the level tested before
    // cannot pass for one of the new level. The caller only borrows the pointer, as state_ stays
    // the owner.
    state_ = freshLuaState();
    registerLevelGlobals(state_.get(), env.ref(stateValid), runLevel);
    return state_.get();
  }
  // Captures the console while the chunk runs.
  std::string eval(lua_State* L, const std::string& code, std::string* console = nullptr) {
    // A Lua error comes back from evalChunk as text starting with "error: ", so the capture is
    // also ended after a failing chunk. That matters because googletest allows one stdout capture
    // at a time.
    testing::internal::CaptureStdout();
    std::string result = evalChunk(L, code);
    std::string out = testing::internal::GetCapturedStdout();
    if (console) *console = out;
    return result;
  }

  // Members are destroyed in reverse order, so env has to stand before state_: the Lua state then
  // closes while the environment its globals were registered with still exists.
  LuaTestEnv env;
  LuaState state_;
};

TEST_F(RunLevelsTest, GlobalsOfEachLevel) {
  // Only a sample of the shared globals, tested for being callable objects. The exact list is the
  // matter of the next test.
  const char* common[] = {"get_inventory_counts",
                          "get_status_info",
                          "json_to_table",
                          "table_to_json",
                          "get_current_tarnwick_version",
                          "get_shutdown_secret_key",
                          "tarnwick_log_time_interval",
                          "can_read_state",
                          "block_lua_scripting",
                          "get_raw_charpane_text"};
  struct Case {
    const char* level;
    bool itemInfo;
  };
  const Case cases[] = {
      {"automate", true}, {"intercept", true}, {"printer", true}, {"process", true}, {"whenever", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    lua_State* L = level(c.level);
    for (const char* name : common)
      EXPECT_EQ(evalChunk(L, std::string("return type(") + name + ")"), "userdata");
    EXPECT_EQ(evalChunk(L, "return type(get_api_itemid_info)"), c.itemInfo ? "userdata" : "nil");
    EXPECT_EQ(evalChunk(L, "return type(tarnwick_debug_print)"), "nil");  // the instance set-up adds it
  }
  // This state is made without level() because registration is expected to throw, and what it
  // registered before the throw is looked at afterwards.
  state_ = freshLuaState();
  try {
    registerLevelGlobals(state_.get(), env.ref(), "printers");
    // FAIL returns from the test body, so the check after the catch runs only when something was
    // thrown.
    FAIL() << "no exception";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Invalid Lua run level: printers");
  }
  // The two type names are joined: "userdata" for a common global and "nil" for a level's own. A
  // failed registration is not rolled back.
  EXPECT_EQ(evalChunk(state_.get(), "return type(get_status_info) .. type(get_api_itemid_info)"),
            "userdatanil");
}

// The exact globals of each level in registration order, recorded by a __newindex on the globals table
// (setglobal honours it; none of the names exists before).
TEST_F(RunLevelsTest, EachLevelRegistersExactlyItsGlobalsInOrder) {
  const std::string common =
      "make_href get_semirare_encounters get_inventory_counts get_status_info json_to_table table_to_json "
      "get_item_data_by_id get_item_data_by_name get_fallback_choicespoilers get_pulverize_groups "
      "get_faxbot_monsterlist get_current_tarnwick_version get_latest_tarnwick_version "
      "get_shutdown_secret_key "
      "tarnwick_log_time_interval can_read_state block_lua_scripting parse_table_string get_recipes "
      "get_raw_charpane_text";
  // The leading space joins this list to the common one, since the names are compared as one
  // string with single spaces between them.
  const std::string automation = " set_state get_state submit_page async_submit_page get_api_itemid_info";
  struct Case {
    const char* level;
    std::string globals;
  };
  const Case cases[] = {
      {"automate", common + automation},
      {"intercept", common + automation},
      {"printer", common + " get_state reset_fight_state get_api_itemid_info"},
      {"process", common + " set_state get_state reset_fight_state get_api_itemid_info"},
      {"whenever", common + " get_character_name get_player_id set_chat_state get_chat_state"},
      {"Process", common},  // levels compare exactly; the unknown level fails after the common globals
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    state_ = freshLuaState();
    lua_State* L = state_.get();
    // The recording table is stored with rawset before the metatable is in place, so its own name
    // does not get into the list. The handler stores with rawset too, as a plain assignment there
    // would call the handler again without end. A name registered twice is listed once, because
    // __newindex runs only for absent keys.
    ASSERT_EQ(
        runChunk(
            L,
            "local order = {} rawset(_G, 'registered', order) "
            "setmetatable(_G, {__newindex = function(t, k, v) order[#order + 1] = k rawset(t, k, v) end})"),
        "");
    // The exception is expected for "Process" alone. If another level threw midway, its list would
    // come out short and the comparison below would fail.
    try {
      registerLevelGlobals(L, env.ref(), c.level);
    } catch (const InternalError&) {
    }
    EXPECT_EQ(evalChunk(L, "return table.concat(registered, ' ')"), c.globals);
  }
}

// Typed globals check their text arguments by position and print nothing; raw ones fail through the guard.
TEST_F(RunLevelsTest, TypedAndRawGlobalsFailTheirOwnWay) {
  struct Case {
    const char* level;
    const char* call;
    const char* error;
    const char* console;
  };
  // A text argument that is missing is reported by its position, and without the "user error
  // (...)" wrapping that the raw globals give.
  const char* noText = "bad argument #1 to '?' (string expected, got no value)";
  const Case cases[] = {
      {"process", "parse_table_string()", noText, ""},
      {"process", "set_state()", noText, ""},
      {"printer", "get_state()", noText, ""},
      {"whenever", "get_player_id()", noText, ""},
      {"whenever", "set_chat_state()", noText, ""},
      {"whenever", "get_chat_state()", noText, ""},
      {"printer", "make_href()", "user error (Not enough parameters to make_href)",
       "lua error in make_href: user error (Not enough parameters to make_href)\n"},
      {"intercept", "submit_page('GET')", "user error (Not enough parameters to submit_page)",
       "lua error in submit_page: user error (Not enough parameters to submit_page)\n"},
      {"automate", "async_submit_page()", "user error (Not enough parameters to async_submit_page)",
       "lua error in async_submit_page: user error (Not enough parameters to async_submit_page)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    lua_State* L = level(c.level);
    std::string console;
    // Each call is the whole chunk, so the error reaches evalChunk uncaught. The console is
    // compared in full, which also proves that the typed globals print nothing.
    EXPECT_EQ(eval(L, std::string("return ") + c.call, &console), std::string("error: ") + c.error);
    EXPECT_EQ(console, c.console);
  }
}

TEST_F(RunLevelsTest, SmallGlobals) {
  lua_State* L = level("process");
  EXPECT_EQ(evalChunk(L, "return can_read_state()"), "yes");
  EXPECT_EQ(evalChunk(L, "return get_current_tarnwick_version()"), "3.0-rc6-beta");
  EXPECT_EQ(evalChunk(L, "return get_shutdown_secret_key()"), "0123456789abcdef0123456789abcdef");
  // Read before and after the call, so that the change is shown to come from block_lua_scripting.
  // The "0" in between means it returns no value at all, not even nil.
  EXPECT_FALSE(env.blocked->load());
  EXPECT_EQ(evalChunk(L, "return tostring(select('#', block_lua_scripting()))"), "0");
  EXPECT_TRUE(env.blocked->load());
  EXPECT_THAT(env.luaLog(),
              testing::Contains(testing::MatchesRegex(R"(\[ *[0-9.]+ms\] get_shutdown_secret_key)")));
  // level() replaces the state here, so L is no longer usable. With the state marked as not valid
  // the answer changes to "no".
  EXPECT_EQ(evalChunk(level("whenever", false), "return can_read_state()"), "no");
}

TEST_F(RunLevelsTest, LogTimeIntervalGivesTheResultsAndTimesTheCall) {
  lua_State* L = level("printer");
  // Both results of the timed function come through in order: 1 and 2 are joined to "12".
  EXPECT_EQ(
      evalChunk(L, "local a, b = tarnwick_log_time_interval('x', function() return 1, 2 end) return a .. b"),
      "12");
  // A number serves as the label too and is logged as lua:7. A function without results gives
  // none.
  EXPECT_EQ(evalChunk(L, "return tostring(select('#', tarnwick_log_time_interval(7, function() end)))"), "0");
  std::vector<std::string> timing = env.timingLog();
  EXPECT_THAT(timing, testing::Contains(testing::EndsWith(" >] lua:x")));
  // The line for the end of a call is indented by two spaces, has "<]" where the start has ">]",
  // and closes with the elapsed milliseconds to one decimal.
  EXPECT_THAT(timing, testing::Contains(testing::MatchesRegex(R"(  \[.* <\] lua:x \( *[0-9]+\.[0-9]ms\))")));
  EXPECT_THAT(timing, testing::Contains(testing::EndsWith(" >] lua:7")));

  std::string console;
  // Level 0 keeps Lua from putting a source position before the message, so the text can be
  // compared exactly.
  std::string error =
      eval(L, "return tarnwick_log_time_interval('y', function() error('inner boom', 0) end)", &console);
  EXPECT_EQ(error, "error: user error (inner boom)");
  EXPECT_EQ(console, "lua error in tarnwick_log_time_interval: user error (inner boom)\n");
  EXPECT_EQ(eval(L, "return tarnwick_log_time_interval('z')"),
            "error: user error (attempt to call a nil value)");
  // The label is a table, yet the complaint is about calling the number 3: an unusable label
  // raises no error of its own before the call.
  EXPECT_EQ(eval(L, "return tarnwick_log_time_interval({}, 3)"),
            "error: user error (attempt to call a number value)");
}

TEST_F(RunLevelsTest, GameApiGlobals) {
  env.status->write(R"({"status":{"name":"Tester","level":"13","effects":{"Ode":["3","ode.gif"]}},)"
                    R"("inventory":{"25":"3","1003":"1"}})");
  env.pages->write([](const std::string& uri) { return uri == "/charpane.php" ? "the pane" : "?"; });
  lua_State* L = level("automate");
  // The JSON keys are strings but the table is indexed by numbers, as in c[25]. Counting with
  // pairs gives 2, so an item is not entered under both forms; the other figures are the amounts 3
  // and 1.
  EXPECT_EQ(evalChunk(L,
                      "local c = get_inventory_counts() local n = 0 for _ in pairs(c) do n = n + 1 end "
                      "return n .. ':' .. c[25] .. ':' .. c[1003]"),
            "2:3:1");
  // The effect is a JSON array, and Lua counts from one, so index 2 is "ode.gif".
  EXPECT_EQ(evalChunk(L, "local s = get_status_info() return s.name .. s.level .. s.effects.Ode[2]"),
            "Tester13ode.gif");
  EXPECT_EQ(evalChunk(L, "return get_raw_charpane_text()"), "the pane");
  std::vector<std::string> log = env.luaLog();
  EXPECT_THAT(log, testing::Contains(testing::EndsWith("ms] get_inventory_counts")));
  EXPECT_THAT(log, testing::Contains(testing::EndsWith("ms] get_status_info")));

  // The state L is kept while the status changes. The failure shows that the status is read at the
  // call and not at registration.
  env.status->write("not json");
  std::string console;
  EXPECT_THAT(eval(L, "return get_status_info()", &console), HasSubstr("error: user error ("));
  EXPECT_THAT(console, testing::StartsWith("lua error in get_status_info: user error ("));
}

TEST_F(RunLevelsTest, ItemInfoGivesACallbackThatWaitsForTheAnswer) {
  std::vector<std::string> requested;
  env.pages->write([&requested](const std::string& uri) {
    requested.push_back(uri);
    return uri.find("id=25") != std::string::npos ? R"({"name":"seal-clubbing club","power":100})"
                                                  : std::string("<html>maintenance</html>");
  });
  lua_State* L = level("process");
  // An id that is not a number gives no callback and causes no request.
  EXPECT_EQ(evalChunk(L, "return tostring(select('#', get_api_itemid_info('abc')))"), "0");
  EXPECT_TRUE(requested.empty());
  // The callback is called twice, the second time with an argument it ignores, and both calls give
  // the same item. The single request counted below means that the first answer is reused.
  EXPECT_EQ(evalChunk(L,
                      "local cb = get_api_itemid_info(25) local a, b = cb(), cb('ignored') "
                      "return type(cb) .. ' ' .. a.name .. ' ' .. b.power"),
            "userdata seal-clubbing club 100");
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_THAT(requested[0], HasSubstr("/api.php?what=item&"));
  EXPECT_THAT(requested[0], testing::EndsWith("&id=25"));

  std::string console;
  // The id may be text holding a number. The bad page is reported under the callback's name, so
  // the failure appears when the answer is asked for and not when the request is made.
  std::string error = eval(L, "return get_api_itemid_info('26')()", &console);
  EXPECT_EQ(error, "error: Error loading API, page returned: <html>maintenance</html>");
  EXPECT_THAT(console,
              HasSubstr("lua error in get_api_itemid_info_callback: Error loading API, page returned: "
                        "<html>maintenance</html>\n"));
  EXPECT_THAT(env.luaLog(), testing::Contains(testing::EndsWith("ms] get_api_itemid_info")));
}

}  // namespace
}  // namespace tarnwick::test

// The state, chat-state and player globals, called from Lua on states set up with a run level's
// registration, over a fake session with real state-database and chat-state files.
#include "lua/state_globals.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/util.hpp"
#include "game/state.hpp"
#include "lua/lua_test_env.hpp"
#include "lua/run_levels.hpp"
#include "support/session_test.hpp"

namespace tarnwick::test {
namespace {

// Calls the state, chat-state and player globals from Lua and checks their results, their error
// texts and what they leave in the database and chat files. level() makes a new Lua state over the
// same session, so a value set under one run level can be read under another. Checks below the Lua
// surface go through tableRows, readMapFromFile or the file itself. errorOf catches the error
// inside Lua, so the text it gives lacks the "error: " prefix of evalChunk.
class StateGlobals : public SessionTest {
 protected:
  StateGlobals() {
    // The third map is the one behind the "character" set: its key c is what
    // get_state('character', 'c') reads below.
    load(StateMaps{{}, {{"character", "Tester"}, {"pwd", "pwdtoken"}}, {{"c", "char"}}, {}, {{"meat", "1"}}});
  }
  lua_State* level(const std::string& runLevel, bool stateValid = true) {
    state_ = freshLuaState();
    registerLevelGlobals(state_.get(), session.ref(stateValid), runLevel);
    return state_.get();
  }
  // The error a call raises inside the script's own pcall.
  static std::string errorOf(lua_State* L, const std::string& call) {
    // The call is pasted into the chunk as source, so quotes and backslashes in it must be escaped
    // for Lua as well as for C++.
    return evalChunk(L,
                     "local ok, e = pcall(function() return " + call + " end) return ok and 'no error' or e");
  }
  LuaState state_;
};

TEST_F(StateGlobals, LevelsGetTheirGlobals) {
  struct Case {
    const char* level;
    const char* present;  // of get_state, set_state, reset_fight_state, get_chat_state, set_chat_state,
                          // get_player_id, get_character_name, parse_table_string: "1" present, "0" absent
  };
  // Read by position: "10100001" for the printer means get_state, reset_fight_state and
  // parse_table_string, and none of the others.
  const Case cases[] = {{"automate", "11000001"},
                        {"intercept", "11000001"},
                        {"printer", "10100001"},
                        {"process", "11100001"},
                        {"whenever", "00011111"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    lua_State* L = level(c.level);
    // The "or 0" fills the place of an absent global. A nil in the list would end ipairs early and
    // shorten the string.
    EXPECT_EQ(
        evalChunk(L,
                  "local s = '' for _, g in ipairs({get_state or 0, set_state or 0, reset_fight_state or 0, "
                  "get_chat_state or 0, set_chat_state or 0, get_player_id or 0, get_character_name or 0, "
                  "parse_table_string or 0}) do s = s .. (g == 0 and '0' or '1') end return s"),
        c.present);
  }
}

TEST_F(StateGlobals, StateSetsAsScriptsSeeThem) {
  lua_State* L = level("process");
  EXPECT_EQ(evalChunk(L, "return get_state('character', 'c')"), "char");
  EXPECT_EQ(evalChunk(L, "return get_state('day', 'unset')"), "");
  // Both reads give 3, hence "33": a value of the fight set is kept in the day set under the
  // prefix "fight.".
  EXPECT_EQ(evalChunk(L,
                      "set_state('fight', 'turns', '3') return get_state('day', 'fight.turns') .. "
                      "get_state('fight', 'turns')"),
            "33");
  // A number is accepted as a value and is stored and read back as text.
  EXPECT_EQ(evalChunk(L, "set_state('day', 'n', 5) return get_state('day', 'n')"), "5");
  EXPECT_EQ(evalChunk(L, "set_state('session', 's', 'v') return get_state('session', 's')"), "v");
  EXPECT_EQ(evalChunk(L, "set_state('day', 'meat', '') return get_state('day', 'meat')"), "");
  EXPECT_EQ(evalChunk(L, "return tostring(set_state('ascension', 'a', 'x'))"), "nil");
  // The day table has no row for meat after its value was set to the empty string, and the session
  // value s has not been written to it either.
  EXPECT_EQ(tableRows("day_3_5"),
            (std::vector<std::pair<std::string, std::string>>{{"fight.turns", "3"}, {"n", "5"}}));
  EXPECT_EQ(tableRows("ascension_3"), (std::vector<std::pair<std::string, std::string>>{{"a", "x"}}));

  // A new Lua state for another level still sees n, because the values belong to the session.
  // Resetting the fight removes fight.turns, so the first part is empty and only "5" remains.
  EXPECT_EQ(evalChunk(level("printer"),
                      "reset_fight_state() return get_state('fight', 'turns') .. get_state('day', 'n')"),
            "5");
  EXPECT_EQ(tableRows("day_3_5"), (std::vector<std::pair<std::string, std::string>>{{"n", "5"}}));
}

TEST_F(StateGlobals, RefusedSetsAndUnreadableState) {
  lua_State* L = level("process");
  EXPECT_EQ(errorOf(L, "set_state('character', 'a', 'b')"),
            "user error (cannot write to stateset \"character\")");
  EXPECT_EQ(errorOf(L, "set_state('request', 'a', 'b')"),
            "user error (cannot write to stateset \"request\")");
  EXPECT_EQ(errorOf(L, "get_state('request', 'x')"), "user error (cannot read stateset \"request\")");
  EXPECT_EQ(errorOf(L, "get_state('Day', 'x')"), "user error (cannot read stateset \"Day\")");
  // The name is shown in quoted form, so a quote inside it appears with a backslash.
  EXPECT_EQ(errorOf(L, "get_state('d\\\"q', 'x')"), "user error (cannot read stateset \"d\\\"q\")");
  EXPECT_EQ(errorOf(L, "set_state('day', 'x')"), "bad argument #3 to '?' (string expected, got no value)");
  EXPECT_EQ(errorOf(L, "get_state(nil, 'x')"), "bad argument #1 to '?' (string expected, got nil)");

  // Both names would be refused even with a readable state, so these errors show that availability
  // is checked before the name of the set.
  lua_State* early = level("process", false);
  EXPECT_EQ(errorOf(early, "get_state('Day', 'x')"),
            "user error (Error: Trying to get state \"x\" before state is available.)");
  EXPECT_EQ(errorOf(early, "set_state('character', 'y', 'z')"),
            "user error (Error: Trying to set state \"y\" before state is available.)");
}

TEST_F(StateGlobals, ChatStateFile) {
  // The state is marked as not readable here on purpose: chat state has its own file and does not
  // need it.
  lua_State* L = level("whenever", false);
  testing::internal::CaptureStdout();
  EXPECT_EQ(evalChunk(L, "return get_chat_state('x')"), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "State file " + base.path() + "state/chat-Tester.state does not already exist.\n");
  // An empty value is stored as a pair in the file, unlike in the day set, where the row is gone.
  // Reading it gives the empty string, so the result ends after the bar.
  EXPECT_EQ(evalChunk(L,
                      "set_chat_state('seen', '12') set_chat_state('last', 'x') set_chat_state('last', '') "
                      "return get_chat_state('seen') .. '|' .. get_chat_state('last')"),
            "12|");
  // Keys are written in sorted order, so last stands before seen although it was set later.
  EXPECT_EQ(base.dir().read("state/chat-Tester.state"), "fromList [(\"last\",\"\"),(\"seen\",\"12\")]\n");
  EXPECT_EQ(evalChunk(L, "return get_character_name()"), "Tester");

  // The file name contains the character name, so a name with path parts in it must be refused for
  // both writing and reading. The rfind from position 0 tests only the start of the message.
  session.setStatus("../../evil", 1, 1, 1);
  EXPECT_EQ(errorOf(L, "set_chat_state('a', 'b')").rfind("user error (Refusing a state file name", 0), 0u);
  EXPECT_EQ(errorOf(L, "get_chat_state('a')").rfind("user error (Refusing a state file name", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(base.path() + "evil.state"));
}

TEST_F(StateGlobals, ConcurrentChatScriptsLoseNoUpdate) {
  constexpr int kThreads = 6, kEach = 15;
  std::vector<std::thread> scripts;
  // Sized before the threads start, so each writes to its own element and the vector never moves
  // while they run.
  std::vector<std::string> results(kThreads);
  for (int t = 0; t < kThreads; ++t)
    scripts.emplace_back([&, t] {
      // Each thread has its own Lua state, since one state cannot be used by several threads at
      // once. What they share is the session and the chat file.
      LuaState L = freshLuaState();
      registerLevelGlobals(L.get(), session.ref(false), "whenever");
      results[t] = evalChunk(L.get(), "for i = 1, " + std::to_string(kEach) + " do set_chat_state('t" +
                                          std::to_string(t) + "-' .. i, 'v') end return 'done'");
    });
  // All threads must have ended before their results and the file are read.
  for (auto& s : scripts) s.join();
  for (const auto& r : results) EXPECT_EQ(r, "done");
  // The keys are all different, from t0-1 to t5-15, so 6 times 15 gives 90 entries. An update
  // overwritten by another thread would leave fewer.
  EXPECT_EQ(readMapFromFile("chat-Tester.state").size(), size_t(kThreads * kEach));
}

TEST_F(StateGlobals, PlayerId) {
  session.onPage([](const FakePageRequest& r) {
    // In the encoded command %2F is the slash and + the space, so this matches "/whois Bob". The
    // id comes from who=1234 in the link; the page for any other name has no link, which gives -1.
    if (r.uri.find("graf=%2Fwhois+Bob") != std::string::npos)
      return FakePage{"<a target=mainpane href=\"showplayer.php?who=1234\">Bob</a>", ""};
    return FakePage{"Unknown player.", ""};
  });
  lua_State* L = level("whenever");
  EXPECT_EQ(evalChunk(L, "return get_player_id('Bob')"), "1234");
  EXPECT_EQ(evalChunk(L, "return get_player_id('Nobody')"), "-1");
}

TEST_F(StateGlobals, ParseTableString) {
  struct Case {
    const char* input;
    const char* output;
  };
  // In the input \& is an empty separator that keeps the 1 from joining the number 169. Lua reads
  // at most three digits after a backslash, so the output needs no separator: \1691 is byte 169
  // and then the character 1. Named control characters become numbers, \SOH as \001 and \DEL as
  // \127.
  const Case cases[] = {
      {R"([("a","b"),("c","d")])",
       R"(return { [1] = { key = "a", value = "b" }, [2] = { key = "c", value = "d" } })"},
      {"[]", "return {  }"},
      {R"( [("q\"t","back\\slash\nline")])",
       R"(return { [1] = { key = "q\"t", value = "back\\slash\nline" } })"},
      {R"([("caf\195\169\&1","\SOH\DEL")])",
       R"(return { [1] = { key = "caf\195\1691", value = "\001\127" } })"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_table_string(ref(), c.input), c.output) << c.input;

  // Loaded in Lua, the chunk gives back the pairs byte for byte.
  lua_State* L = level("printer");
  // The backslashes pass through a C++ and a Lua literal, so four of them reach the parser as one.
  // The result is the count 1, the key, and the byte value 1. The expected text is split in two
  // because a C++ hex escape would take the following digits as its own.
  EXPECT_EQ(
      evalChunk(L,
                "local t = loadstring(parse_table_string('[(\"caf\\\\195\\\\169\\\\&1\",\"\\\\SOH\")]'))() "
                "return #t .. t[1].key .. string.byte(t[1].value)"),
      "1caf\xc3\xa9"
      "11");

  // Empty input, a tuple with one element and text after the list all give an empty string and a
  // console line, with no exception.
  for (const char* bad : {"", "[(\"a\")]", "[(\"a\",\"b\")] x"}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(parse_table_string(ref(), bad), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "parse_table_string error: " + showString(bad) + "\n");
  }
  // Written out without showString, so that a mistake in its quoting cannot cancel out on both
  // sides as it could in the loop.
  testing::internal::CaptureStdout();
  parse_table_string(ref(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "parse_table_string error: \"\"\n");
}

}  // namespace
}  // namespace tarnwick::test

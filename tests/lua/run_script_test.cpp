// Script runs through the entry points: argument tables, result checks, failures and the stack discipline,
// with real script files.
#include "lua/run_script.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "core/util.hpp"
#include "lua/lua_test_env.hpp"

namespace tarnwick::test {
namespace {

using testing::HasSubstr;

// A script whose function gives "key=value" for every key of its argument table, sorted.
constexpr const char* kDumpArgs = R"(
  return function(a)
    local keys = {}
    for k in pairs(a) do keys[#keys + 1] = k end
    table.sort(keys)
    local out = {}
    for _, k in ipairs(keys) do out[#out + 1] = k .. '=' .. a[k] end
    return table.concat(out, ';'), a.text
  end)";

// Runs script files written by the tests through the entry points and checks the argument table,
// the accepted return lists, the failure reports, and the log and timing lines. An entry point
// yields either a result or a ScriptFailure, and valueOf turns both into one string, with
// "failure: " before a message, so that a table of cases can compare them alike. Instances are
// kept in the session's luaCache under script file and level. A test that rewrites a script it has
// already run must therefore clear the cache or pass env.ref(false), or the old script may answer.
std::string valueOf(const ScriptResult<std::string>& r) {
  if (auto* f = std::get_if<ScriptFailure>(&r)) return "failure: " + f->message;
  return std::get<std::string>(r);
}

class RunScriptTest : public testing::Test {
 protected:
  // kDumpArgs returns two values while a page script must return exactly one, so the wrapper puts
  // its call in parentheses, which cuts the list to the first. The intercept and sentchat scripts
  // are not written here; their tests supply them.
  RunScriptTest() {
    // Every script file answers with the first of kDumpArgs's results unless a test writes its own.
    for (const char* f : {"process-page.lua", "printer.lua", "chat.lua", "sendchat.lua", "automate.lua"})
      env.writeScript(f, std::string("local f = (function() ") + kDumpArgs +
                             " end)() "
                             "return function(a) return (f(a)) end");
  }

  // Both addresses have the same path but different queries, so a mix-up of request and page shows
  // as swapped query and requestquery values.
  Uri requestUri = mkUri("/fight.php?action=attack");
  Uri pageUri = mkUri("/fight.php?ireallymeanit=1");
  Params params = {{"a", "1"}, {"b", "x y"}};
  LuaTestEnv env;
};

TEST_F(RunScriptTest, ALargeCallLeavesNoLargeGarbageInItsInstance) {
  // A large form or page is collected right after the call, not kept until the collector's next cycle.
  env.writeScript("process-page.lua",
                  "return function(a)\n"
                  "  if a.text == 'count' then return tostring(collectgarbage('count')) end\n"
                  "  return 'ok'\n"
                  "end");
  // One context serves both calls, so that the second finds the instance the first one used and
  // can measure what was left in it.
  RefType ref = env.ref();
  Params form = {{"big", std::string(2 << 20, 'f')}};
  // 2 << 20 is 2,097,152 bytes, or 2048 KiB, for the page and again for the form value. Either one
  // left behind would by itself exceed the limit of 1024 KiB below.
  EXPECT_EQ(valueOf(run_process_script(ref, requestUri, pageUri, std::string(2 << 20, 'p'), form)), "ok");
  // The page text "count" makes the script answer with Lua's memory use. It arrives as text in
  // KiB, with a fraction, hence stod.
  double kib = std::stod(valueOf(run_process_script(ref, requestUri, pageUri, "count", params)));
  EXPECT_LT(kib, 1024.0) << "KiB in use by the instance";
}

TEST_F(RunScriptTest, EntryPointsUseTheirScriptLevelAndArgumentTable) {
  // The script sorts its keys, so the order here is alphabetical. "text" comes last, which lets
  // each case append its own page to this string.
  const std::string pageKeys =
      "path=/fight.php;query=?ireallymeanit=1;raw_input_params=[(\"a\",\"1\"),(\"b\",\"x y\")];"
      "requestpath=/fight.php;requestquery=?action=attack;text=";
  struct Case {
    const char* name;
    // The call is wrapped in a function so that it runs inside the loop, under the trace of its
    // case, and not while the table is built.
    std::function<ScriptResult<std::string>()> run;
    const char* file;
    const char* level;
    std::string expected;
  };
  RefType ref = env.ref();
  const Case cases[] = {
      {"process", [&] { return run_process_script(ref, requestUri, pageUri, "page", params); },
       "scripts/process-page.lua", "process", pageKeys + "page"},
      {"printer", [&] { return run_printer_script(ref, requestUri, pageUri, "page", params); },
       "scripts/printer.lua", "printer", pageKeys + "page"},
      {"chat", [&] { return run_chat_script(ref, requestUri, pageUri, "chat text", params); },
       "scripts/chat.lua", "whenever", pageKeys + "chat text"},
      {"automate", [&] { return run_automate_script(ref, requestUri, pageUri, "page", params); },
       "scripts/automate.lua", "automate", pageKeys + "page"},
      {"sendchat", [&] { return run_sendchat_script(ref, requestUri, params); }, "scripts/sendchat.lua",
       "whenever",
       "raw_input_params=[(\"a\",\"1\"),(\"b\",\"x "
       "y\")];requestpath=/fight.php;requestquery=?action=attack;text="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valueOf(c.run()), c.expected);
    // The cache key shows what the result cannot: the level the script ran under. Chat and
    // sendchat both use "whenever", though their files differ.
    EXPECT_TRUE(env.session.luaCache->read().count({c.file, c.level}));
  }
}

TEST_F(RunScriptTest, InterceptGivesPageAndUri) {
  // The second return value is the address to go to. The parentheses around f(a) matter here too,
  // as an extra value would make three results and be refused.
  env.writeScript("intercept.lua", std::string("local f = (function() ") + kDumpArgs +
                                       " end)() return function(a) return (f(a)), '/main.php?x=1' end");
  auto result = run_intercept_script(env.ref(), requestUri, params, "GET");
  using PageAndUri = std::pair<std::string, Uri>;
  // Asserted first, because std::get throws when the variant holds a failure.
  ASSERT_TRUE(std::holds_alternative<PageAndUri>(result));
  auto& [page, uri] = std::get<PageAndUri>(result);
  // An intercept runs before there is a page, so path and query are absent and text is empty. The
  // request method appears as request_type.
  EXPECT_EQ(page,
            "raw_input_params=[(\"a\",\"1\"),(\"b\",\"x y\")];request_type=GET;requestpath=/fight.php;"
            "requestquery=?action=attack;text=");
  EXPECT_EQ(showUri(uri), "/main.php?x=1");
  EXPECT_TRUE(env.session.luaCache->read().count({"scripts/intercept.lua", "intercept"}));
}

TEST_F(RunScriptTest, ResultShapes) {
  // A page script must return one value that is a string or a number. Otherwise the message lists
  // what came back: text and numbers as Just with quotes, anything else as Nothing. The last case
  // returns byte 233 and a quote, which must come through raw and not in the escaped form used for
  // messages.
  struct Case {
    const char* returns;  // the Lua return list
    std::string expected;
  };
  const Case cases[] = {
      {"'new page'", "new page"},
      {"42", "42"},
      {"", "failure: Lua process call error, return values = []"},
      {"nil", "failure: Lua process call error, return values = [Nothing]"},
      {"'a', 'b'", "failure: Lua process call error, return values = [Just \"a\",Just \"b\"]"},
      {"'abc', {}", "failure: Lua process call error, return values = [Just \"abc\",Nothing]"},
      {"'\\233\"'", "\xE9\""},
  };
  for (const Case& c : cases) {
    // Without this the instance cached for the previous case would answer, since file and level
    // stay the same.
    env.session.luaCache->write({});
    env.writeScript("process-page.lua", std::string("return function() return ") + c.returns + " end");
    EXPECT_EQ(valueOf(run_process_script(env.ref(), requestUri, pageUri, "page", params)), c.expected)
        << c.returns;
  }
  struct InterceptCase {
    const char* returns;
    std::string expected;
  };
  // An intercept must return exactly two text values, and the second must also parse as an
  // address. The number 42 passes because it becomes the relative address "42", while an unclosed
  // bracket in the host does not parse.
  const InterceptCase intercepts[] = {
      {"'page', 42", "page 42"},
      {"'page'", "failure: Lua intercept call error, return values = [Just \"page\"]"},
      {"'page', '/a', 'b'",
       "failure: Lua intercept call error, return values = [Just \"page\",Just \"/a\",Just \"b\"]"},
      {"'page', true", "failure: Lua intercept call error, return values = [Just \"page\",Nothing]"},
      {"'page', 'http://[bad'", "failure: Lua intercept call error, invalid URL: \"http://[bad\""},
  };
  for (const InterceptCase& c : intercepts) {
    env.session.luaCache->write({});
    env.writeScript("intercept.lua", std::string("return function() return ") + c.returns + " end");
    auto result = run_intercept_script(env.ref(), requestUri, params, "POST");
    // Success is shown as page, space and address, so that it can be compared with the failure
    // text in one string.
    std::string shown;
    if (auto* f = std::get_if<ScriptFailure>(&result))
      shown = "failure: " + f->message;
    else
      shown = std::get<0>(result).first + " " + showUri(std::get<0>(result).second);
    EXPECT_EQ(shown, c.expected) << c.returns;
  }
}

// A page the caller gives up comes back as the result when the script hands it on unchanged, and stays the
// caller's whenever the script gives anything else, where the result is the script's (same rules).
TEST_F(RunScriptTest, APageHandedOnUnchangedIsMovedBackAndEveryOtherResultIsTheScripts) {
  // pageKept tells whether the caller's string must still hold the page after the call. If not, it
  // must be empty, because its content was moved into the result.
  struct Case {
    const char* script;
    const char* page;
    const char* expected;
    bool pageKept;
  };
  // The "@" stands for the level name and is replaced before comparing, so one table serves both
  // entry points. The gsub call is in parentheses because it also returns a count, which would be
  // a second result. In the last case "pg" has length 2, so the new string is "qq".
  const Case cases[] = {
      {"return function(a) return a.text end", "<p>page</p>", "<p>page</p>", false},
      {"return function(a) return (a.text:gsub('page', 'site')) end", "<p>page</p>", "<p>site</p>", true},
      // The page with a second value is a wrong result that shows both, not an emptied page.
      {"return function(a) return a.text, 2 end", "pg",
       "failure: Lua @ call error, return values = [Just \"pg\",Just \"2\"]", true},
      // The argument dropped and collected before a new string is made, perhaps where the page was.
      {"return function(a) local n = #a.text; a.text = nil; collectgarbage() return string.rep('q', n) end",
       "pg", "qq", true},
  };
  for (const Case& c : cases) {
    env.writeScript("printer.lua", c.script);
    env.writeScript("automate.lua", c.script);
    for (std::string level : {"printer", "automate"}) {
      // A new copy for each run, since the call may empty it.
      std::string page = c.page;
      // An unreadable state gives a fresh instance for every call, so each case runs its own script.
      RefType ref = env.ref(false);
      ScriptResult<std::string> result = level == "printer"
                                             ? run_printer_script(ref, requestUri, pageUri, page, params)
                                             : run_automate_script(ref, requestUri, pageUri, page, params);
      EXPECT_EQ(valueOf(result), std::regex_replace(c.expected, std::regex("@"), level)) << c.script;
      EXPECT_EQ(page, c.pageKept ? c.page : "") << c.script;
    }
  }
}

TEST_F(RunScriptTest, ScriptErrorIsReportedAndTheNextCallFindsAClearStack) {
  env.writeScript("printer.lua",
                  "return function(a) if a.text == 'bad' then error('call boom') end return 'fine' end");
  testing::internal::CaptureStdout();
  auto failed = run_printer_script(env.ref(), requestUri, pageUri, "bad", params);
  std::string console = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(std::holds_alternative<ScriptFailure>(failed));
  const ScriptFailure& f = std::get<ScriptFailure>(failed);
  // The script is loaded from its text, so Lua names the chunk by its first line, cut short with
  // dots. The 1 after it is the line of the error.
  const std::string message = "[string \"return function(a) if a.text == 'bad' then ...\"]:1: call boom";
  EXPECT_EQ(f.message, "error running code (scripts/printer.lua):\n" + message);
  EXPECT_THAT(f.traceback, testing::StartsWith("\nstack traceback:\n"));
  // The traceback is taken from the failure itself, so the test ties console and result together
  // without fixing the frames that Lua lists.
  EXPECT_EQ(console, "lua-call error!\nlua-call error, top = 2\nlua-call error: " + message +
                         "\ncall-traceback: " + f.traceback + "\n");
  testing::internal::CaptureStdout();
  // The same file and session are used again, now with a page that does not raise the error.
  EXPECT_EQ(valueOf(run_printer_script(env.ref(), requestUri, pageUri, "good", params)), "fine");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // no "Warning: Lua top is" line
}

TEST_F(RunScriptTest, TextArgumentWinsOverAPairNamedTextAndBytesCrossExactly) {
  env.writeScript("printer.lua", "return function(a) return a.text .. '|' .. a.x end");
  // The length is given because the text contains a zero byte, at which the constructor without a
  // length would stop. The six bytes are a, 0, b, 0xFF, CR and LF.
  const std::string page("a\0b\xff\r\n", 6);
  // Called directly because the entry points build the argument pairs themselves, and here a pair
  // named "text" has to compete with the page.
  LuaCallResult result =
      run_lua_code("printer", "scripts/printer.lua", env.ref(), {{"text", "pair"}, {"x", "1"}}, page);
  ASSERT_TRUE(std::holds_alternative<LuaResults>(result));
  EXPECT_EQ(std::get<LuaResults>(result), LuaResults{page + "|1"});
}

TEST_F(RunScriptTest, RawInputParamsAreTheQuotedTextForm) {
  env.writeScript("printer.lua", "return function(a) return a.raw_input_params end");
  // One value for each kind of escape: quote, backslash, newline and a byte above 127. The last is
  // written in decimal, so 0xE9 becomes \233.
  Params odd = {{"q", "say \"hi\""}, {"p", "a\\b"}, {"n", "l1\nl2"}, {"e", "\xE9"}};
  EXPECT_EQ(valueOf(run_printer_script(env.ref(), requestUri, pageUri, "", odd)),
            R"([("q","say \"hi\""),("p","a\\b"),("n","l1\nl2"),("e","\233")])");
}

TEST_F(RunScriptTest, CallIsLoggedAndItsPhasesTimed) {
  env.writeScript("printer.lua", "return function(a) return 'x' end");
  Uri main = mkUri("/main.php");
  // The parameter list is empty, yet the log line below says length 2, so that figure is not the
  // number of pairs. An empty page is logged as "no text".
  EXPECT_EQ(valueOf(run_printer_script(env.ref(), main, main, "", {})), "x");
  EXPECT_THAT(
      env.luaLog(),
      testing::Contains(testing::MatchesRegex(
          R"(\[ *[0-9]+\.[0-9]ms\] run_lua_code:scripts/printer.lua \[Just "/main.php", param length 2, no text\])")));
  std::vector<std::string> timing = env.timingLog();
  // Only the start line of each phase is looked for, with no check of their order or duration.
  for (const char* label :
       {">] prepare for lua code", ">] run lua code: scripts/printer.lua", ">] retrieving results"})
    EXPECT_THAT(timing, testing::Contains(testing::EndsWith(label)));
}

TEST_F(RunScriptTest, SentchatIgnoresResultsAndFailures) {
  // The script reads its text and then fails. The entry point hands nothing back, so the failure
  // can be seen only on the console.
  env.writeScript("sentchat.lua", "return function(a) seen = a.text error('ignored') end");
  testing::internal::CaptureStdout();
  run_sentchat_script(env.ref(false), "sent");
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_THAT(console, HasSubstr("lua-call error: "));
  // This entry point gets no address and no parameters, which the log shows as Nothing and length
  // 0.
  EXPECT_THAT(env.luaLog(), testing::Contains(testing::EndsWith(
                                "run_lua_code:scripts/sentchat.lua [Nothing, param length 0, no text]")));
}

}  // namespace
}  // namespace tarnwick::test

// The log-parsing instance on real SQLite log files and real parselog.lua scripts written into a temporary
// working directory: the returned JSON, the log information, every global and its failures, and the
// console lines of failed runs.
#include "lua/log_parse_instance.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/util.hpp"
#include "game/page_log.hpp"
#include "http/http_lowlevel_types.hpp"
#include "lua/lua_test_env.hpp"
#include "support/base_dir.hpp"
#include "support/fake_session.hpp"

namespace tarnwick::test {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// These tests run parselog.lua scripts against a SQLite page log and check what comes back as
// JSON, as log information and on the console. A test adds rows, then hands a script to parse or
// json; both write it to disk, run it on the fixture's database and replace the captured console
// text. Rows therefore have to be added before the run that reads them, and console checks refer
// to the latest run. A script collects its own errors with pcall and returns them as a table, so
// one run can cover many argument failures. Row's defaults describe a plain page load, and a test
// overrides just the columns it is about.
struct Row {
  std::string requestedurl = "http://game.example/main.php";
  std::optional<std::string> parameters;
  std::optional<std::string> statusafter = "{}";
  std::optional<std::string> retrievedurl = "http://game.example/main.php";
  std::string pagetext = "<html>page</html>";
  std::string statusbefore = R"({"name":"Grumpy","level":"3"})";
};

class LogParseTest : public testing::Test {
 protected:
  // The table is created in a fresh database, so the first row added gets idx 1 and the scripts
  // can name lines by number.
  LogParseTest() {
    db_ = Db::open((env_.dir() / "log.sqlite3").string());
    doQuery_(db_, kPageloadsCreate, {});
  }

  // An empty optional leaves its column without a text, which is how the tests reach the "is not a
  // text" failures. Time, states and session id are the same in each row.
  void addRow(const Row& row) {
    doQuery_(db_,
             "INSERT INTO pageloads(time, statusbefore, statusafter, statebefore, stateafter, sessionid, "
             "requestedurl, parameters, retrievedurl, pagetext) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
             {"2024-03-05 07:08:09 CET", row.statusbefore, row.statusafter, "[]", "[]",
              "0123456789abcdef0123456789abcdef", row.requestedurl, row.parameters, row.retrievedurl,
              row.pagetext});
  }

  // Writes the script, runs the parse and keeps the console.
  ParseResult parse(const std::string& script) {
    // The script file is overwritten on each run, so one test can try several scripts on the same
    // rows.
    env_.writeScript("parselog.lua", script);
    testing::internal::CaptureStdout();
    ParseResult result;
    try {
      // The capture has to end on the throwing path too: GoogleTest allows one stdout capture at a
      // time, so a capture left open would break the next parse.
      result = run_parselog_script(db_);
    } catch (...) {
      console_ = testing::internal::GetCapturedStdout();
      throw;
    }
    console_ = testing::internal::GetCapturedStdout();
    return result;
  }

  // The JSON of a script's result; fails the test when the run failed.
  std::string json(const std::string& script) {
    // An empty text marks a failed run. The check is an EXPECT because ASSERT macros cannot be
    // used in a function that returns a value.
    ParseResult result = parse(script);
    EXPECT_FALSE(result.json.empty()) << console_;
    return result.json;
  }

  void writeItems(const std::string& text) const {
    std::filesystem::create_directories(env_.dir() / "cache/data");
    // The temporary stream is closed at the end of this statement, so the whole text is on disk
    // before a script reads it.
    std::ofstream(env_.dir() / "cache/data/items") << text;
  }

  // No statement of the database is left unfinalized.
  void expectAllStatementsFinalized() { EXPECT_EQ(sqlite3_next_stmt(db_.get(), nullptr), nullptr); }

  LuaTestEnv env_;
  // Declared after env_, because the constructor opens it in env_'s directory; it is also
  // destroyed first, while env_ still exists.
  Db db_;
  std::string console_;
};

TEST_F(LogParseTest, ReturnedTableBecomesCompactJsonAndItsLengthIsPrinted) {
  ParseResult result = parse("return { turns = 3 }");
  EXPECT_EQ(result.json, R"({"turns":3})");
  // The length counts the JSON text without the line break: {"turns":3} has 11 characters.
  EXPECT_EQ(console_, "json length: 11\n");
  EXPECT_FALSE(result.logInfo);
  // The keys 1 and 2 make this table a JSON array, while the named key above made an object.
  EXPECT_EQ(json("local t = {} t[1] = 0.5 t[2] = 'a\"b' return t"), R"([0.5,"a\"b"])");
  // Only the last of several returned values counts.
  EXPECT_EQ(json("return 1, 2, 'last'"), R"("last")");
}

// The script reports type(_G[n]) for each name. The parse functions show as userdata, not as
// function, so they are callable objects; a name that is not registered shows as nil. The last
// entry shows that Lua's string library is loaded as well.
TEST_F(LogParseTest, OnlyTheSevenParseGlobalsAreRegistered) {
  std::string result = json(R"(
    local names = { 'get_log_lines', 'get_line_text', 'get_line_json', 'get_line_allparams',
                    'get_item_data_by_id', 'set_log_info', 'get_url_path', 'make_href', 'set_state',
                    'table_to_json', 'tarnwick_debug_print', 'tarnwick_stored_wrapped_function', 'string' }
    local out = {}
    for i, n in ipairs(names) do out[i] = n .. '=' .. type(_G[n]) end
    return out)");
  EXPECT_EQ(result,
            R"~(["get_log_lines=userdata","get_line_text=userdata","get_line_json=userdata",)~"
            R"~("get_line_allparams=userdata","get_item_data_by_id=userdata","set_log_info=userdata",)~"
            R"~("get_url_path=userdata","make_href=nil","set_state=nil","table_to_json=nil",)~"
            R"~("tarnwick_debug_print=nil","tarnwick_stored_wrapped_function=nil","string=table"])~");
}

TEST_F(LogParseTest, SetLogInfoKeepsTheLastCallAndStoresTheSecretsMd5) {
  // The player id may be a number or a numeric text: '77' is stored as 77. The second call
  // replaces all four values of the first.
  ParseResult result = parse(R"(
    set_log_info(1, 'First', 1, 'one')
    set_log_info('77', 'Grumpy', 12, 'my secret')
    return {})");
  ASSERT_TRUE(result.logInfo);
  EXPECT_EQ(*result.logInfo, (LogInfo{77, "Grumpy", 12, md5hex("my secret")}));
  EXPECT_EQ(result.logInfo->secretKey.size(), 32u);
  // Log information does not carry over: a run without set_log_info gives none, even after a run
  // that stored some.
  EXPECT_EQ(parse("return {}").logInfo, std::nullopt);
}

TEST_F(LogParseTest, SetLogInfoArgumentFailuresLeaveTheCellUnchanged) {
  // Arguments are checked from left to right, so leaving off one more argument moves the error to
  // an earlier position. The last two calls have all four arguments but a wrong type, at positions
  // 1 and 2. Each call goes through pcall, so the script reaches its return.
  ParseResult result = parse(R"(
    set_log_info(5, 'Kept', 6, 's')
    local errors = {}
    local calls = { function() set_log_info() end, function() set_log_info(1) end,
                    function() set_log_info(1, 'Name') end, function() set_log_info(1, 'Name', 2) end,
                    function() set_log_info('x', 'Name', 2, 's') end, function() set_log_info(1, {}, 2, 's') end }
    for i, f in ipairs(calls) do local ok, e = pcall(f) errors[i] = e end
    return errors)");
  EXPECT_EQ(result.json,
            R"~(["user error (set_log_info: argument 1 must be the player id (an integer))",)~"
            R"~("user error (set_log_info: argument 2 must be the character name (a text))",)~"
            R"~("user error (set_log_info: argument 3 must be the ascension number (an integer))",)~"
            R"~("user error (set_log_info: argument 4 must be the secret (a text))",)~"
            R"~("user error (set_log_info: argument 1 must be the player id (an integer))",)~"
            R"~("user error (set_log_info: argument 2 must be the character name (a text))"])~");
  // The first, valid call still stands after six failed ones, so a failing call stores nothing,
  // not even the arguments that were good.
  EXPECT_EQ(result.logInfo, (LogInfo{5, "Kept", 6, md5hex("s")}));
  // The failure is printed even though the script caught it with pcall.
  EXPECT_THAT(console_,
              HasSubstr("lua error in set_log_info: user error (set_log_info: argument 4 must be the "
                        "secret (a text))\n"));
}

// A script that raises, or does not compile (its message is then called), prints four lines and gives no
// JSON; what set_log_info stored before the error stands.
TEST_F(LogParseTest, AFailedRunPrintsFourLinesGivesNoJsonAndKeepsTheLogInfo) {
  struct Case {
    std::string script;
    std::optional<LogInfo> info;
    std::string console;
  };
  // Lua names a chunk after its first source line and adds dots when more follows. The 2 after it
  // is the line that called error.
  const Case cases[] = {
      {"set_log_info(3, 'Grumpy', 4, 'k')\nerror('boom')\nreturn {}", LogInfo{3, "Grumpy", 4, md5hex("k")},
       "lua error!\nlua error, top = 2\nlua error: [string \"set_log_info(3, 'Grumpy', 4, 'k')...\"]:2: "
       "boom\n"
       "traceback: \nstack traceback:"},
      {"return {", std::nullopt,
       "lua error!\nlua error, top = 2\nlua error: attempt to call a string value\ntraceback: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ParseResult result = parse(c.script);
    EXPECT_EQ(result.json, "");
    EXPECT_EQ(result.logInfo, c.info);
    // Only the beginning is compared, because stack frames follow the traceback heading.
    EXPECT_THAT(console_, StartsWith(c.console));
  }
}

TEST_F(LogParseTest, ValuesWithoutJsonFormAndMissingScriptsAreRaised) {
  // A chunk that returns nothing leaves the error handler on top.
  EXPECT_THROW(
      {
        try {
          // The handler is a function, so the conversion to JSON meets a function where a result
          // should be. This raises an exception, unlike a script error, which gives an empty JSON
          // text.
          parse("local x = 1");
        } catch (const UserError& e) {
          EXPECT_EQ(e.message(), "Unhandled type for lua_to_jsvalue: TFUNCTION");
          // Thrown again so that the surrounding EXPECT_THROW still sees the exception after its
          // message has been checked.
          throw;
        }
      },
      UserError);
  // The function sits inside a table here, so nested values are checked as well.
  EXPECT_THROW(parse("return { f = print }"), UserError);
  std::filesystem::remove(env_.dir() / "scripts/parselog.lua");
  // Called directly, because parse would write the script file again.
  EXPECT_THROW(run_parselog_script(db_), IoError);
}

TEST_F(LogParseTest, LogLinesAreTheIdxValuesInOrder) {
  // Returning the length keeps this check independent of how an empty table is written as JSON.
  EXPECT_EQ(json("return { n = #get_log_lines() }"), R"({"n":0})");
  for (int i = 0; i < 5; ++i) addRow({});
  // Deleting rows 3 and 4 leaves a gap, so the result 1, 2, 5 shows stored idx values and not
  // positions. A line number can thus be larger than the number of lines.
  doQuery_(db_, "DELETE FROM pageloads WHERE idx == 3 OR idx == 4;", {});
  EXPECT_EQ(json("return get_log_lines('ignored')"), "[1,2,5]");
  expectAllStatementsFinalized();
}

TEST_F(LogParseTest, LineTextAndLineJson) {
  Row row;
  row.statusafter = std::nullopt;
  row.pagetext = "bytes \xE9\x01 end";
  addRow(row);
  // The page text is compared inside Lua, where \233\1 are the bytes E9 and 01, so the raw bytes
  // need not pass through JSON. A missing line gives nil, while a wrong column or type raises. The
  // name idx is accepted as a column but its value is an integer, so it fails at the later type
  // check. The first 31 characters of e4 are the fixed part of the message, up to the parser's own
  // words.
  std::string result = json(R"(
    local s = get_line_json(1, 'statusbefore')
    local ok1, e1 = pcall(get_line_text, 1, 'statusafter')
    local ok2, e2 = pcall(get_line_text, 1, 'pagetext, sessionid')
    local ok3, e3 = pcall(get_line_text, 'one', 'pagetext')
    local ok4, e4 = pcall(get_line_json, 1, 'pagetext')
    local ok5, e5 = pcall(get_line_text, 1, 'idx')
    return { get_line_text(1, 'pagetext') == 'bytes \233\1 end', s.name, s.level,
             get_line_text(99999, 'pagetext') == nil and get_line_json(99999, 'time') == nil,
             get_line_text('1', 'sessionid'), e1, e2, e3, string.sub(e4, 1, 31), e5 })");
  EXPECT_EQ(result, R"~([true,"Grumpy","3",true,"0123456789abcdef0123456789abcdef",)~"
                    R"~("user error (get_line_text: the statusafter of line 1 is not a text)",)~"
                    R"~("user error (get_line_text: argument 2 must be a column name of pageloads)",)~"
                    R"~("user error (get_line_text: argument 1 must be a line index (an integer))",)~"
                    R"~("user error (Invalid JSON text: ",)~"
                    R"~("user error (get_line_text: the idx of line 1 is not a text)"])~");
  // Several of the calls above failed after their query had started, so this also covers the error
  // paths.
  expectAllStatementsFinalized();
}

TEST_F(LogParseTest, AColumnOutsideTheListRunsNoQuery) {
  addRow({});
  int statements = 0;
  // SQLite calls the hook once for each statement that starts to run and passes back the pointer
  // to the local counter.
  sqlite3_trace_v2(
      db_.get(), SQLITE_TRACE_STMT,
      [](unsigned, void* count, void*, void*) {
        ++*static_cast<int*>(count);
        return 0;
      },
      &statements);
  ParseResult result = parse(R"(
    local ok, e = pcall(get_line_json, 1, 'pagetext FROM pageloads; DROP TABLE pageloads; --')
    return { e = e })");
  EXPECT_EQ(result.json,
            R"~({"e":"user error (get_line_json: argument 2 must be a column name of pageloads)"})~");
  EXPECT_EQ(statements, 0);
  // The hook is removed before the next query, which would otherwise be counted too.
  sqlite3_trace_v2(db_.get(), 0, nullptr, nullptr);
  // The row is still there, so the DROP TABLE in the column argument was not carried out.
  EXPECT_EQ(doQuery(db_, "SELECT count(*) FROM pageloads;", {}).at(0).at(0), "1");
}

// The rows get idx 1 to 5 in the order they are added, and the script refers to them by those
// numbers.
TEST_F(LogParseTest, AllParamsJoinBothQueriesAndTheStoredForm) {
  Row first;
  first.requestedurl = "http://game.example/fight.php?a=1&b=2";
  first.retrievedurl = "http://game.example/fight.php?c=x+y%21";
  first.parameters = R"([("b","3")])";
  addRow(first);
  Row second;
  second.parameters = "not a list";
  addRow(second);
  Row third;  // relative, as the proxy writes requestedurl
  third.requestedurl = "/main.php?a=1";
  third.retrievedurl = "/main.php";
  addRow(third);
  Row fourth;
  fourth.retrievedurl = std::nullopt;
  addRow(fourth);
  Row fifth;
  fifth.requestedurl = "%zz";
  addRow(fifth);
  std::string result = json(R"(
    local p = get_line_allparams(1)
    local q = get_line_allparams(2)
    local n = 0 for k, v in pairs(q) do n = n + 1 end
    local r = get_line_allparams(3)
    local ok4, e4 = pcall(get_line_allparams, 4)
    local ok5, e5 = pcall(get_line_allparams, 5)
    local ok6, e6 = pcall(get_line_allparams)
    return { p.a, p.b, p.c, n, get_line_allparams(42) == nil, r.a, e4, e5, e6 })");
  EXPECT_EQ(result, R"~(["1","3","x y!",0,true,"1",)~"
                    R"~("user error (get_line_allparams: the requested and retrieved URLs of line 4 are )~"
                    R"~(not both texts)","user error (get_line_allparams: not a URI: \"%zz\")",)~"
                    R"~("user error (get_line_allparams: argument 1 must be a line index (an integer))"])~");
  expectAllStatementsFinalized();
}

TEST_F(LogParseTest, ItemDataIsReadOncePerParse) {
  // Each item is a list of pairs whose order does not matter: the last one has its id after the
  // name. Two items share id 7, and the later one wins, so the lookup gives "new".
  writeItems(R"([[("id","25"),("name","hat"),("type","hat")],[("id","7"),("name","old")],)"
             R"~([("name","new"),("id","7")]])~");
  std::string items = (env_.dir() / "cache/data/items").string();
  // The script deletes the file between two lookups. The second still succeeds, so it is answered
  // from what the first one read. An unknown, absent or non-numeric id gives nil.
  std::string result = json(R"(
    local hat = get_item_data_by_id(25)
    os.remove(')" + items + R"(')
    local seven = get_item_data_by_id('7')
    return { hat.name .. '/' .. hat.type, seven.name, get_item_data_by_id(99) == nil,
             get_item_data_by_id() == nil, get_item_data_by_id('x') == nil })");
  EXPECT_EQ(result, R"~(["hat/hat","new",true,true,true])~");
  // The next parse reads the file again: it is gone now.
  std::string failure = json("local ok, e = pcall(get_item_data_by_id, 25) return { e = e }");
  EXPECT_THAT(failure, HasSubstr("cache/data/items"));
  EXPECT_THAT(console_, HasSubstr("lua error in get_item_data_by_id: "));
}

TEST_F(LogParseTest, AnItemsFileThatDoesNotReadPrintsItsTextAndFails) {
  // The outer list is not closed, so the text cannot be read. The console shows the file name and
  // the content between two error marks, before the usual line for the failed function.
  writeItems("[(\"id\",\"1\")");
  std::string result = json("local ok, e = pcall(get_item_data_by_id, 1) return { e = e }");
  EXPECT_EQ(result, R"~({"e":"InternalError \"Failed to read data file: cache/data/items\""})~");
  EXPECT_THAT(console_,
              StartsWith("=== ERROR ===\nError reading data file: cache/data/items\n[(\"id\",\"1\")\n"
                         "=== ERROR ===\nlua error in get_item_data_by_id: InternalError"));
  // This text reads as a list of items, but its one item has no id, which fails with a different
  // message.
  writeItems(R"([[("name","no id")]])");
  EXPECT_THAT(json("local ok, e = pcall(get_item_data_by_id, 1) return { e = e }"),
              HasSubstr("an item record without a readable id"));
}

TEST_F(LogParseTest, UrlPathOfAbsoluteUrlsOnly) {
  // An absolute URL without a path gives an empty text, not nil. Relative, missing, malformed and
  // non-text arguments give nil and do not raise.
  std::string result = json(R"(
    return { get_url_path('http://game.example/fight.php?ireallymeanit=1'),
             get_url_path('https://game.example'), get_url_path('/main.php') == nil,
             get_url_path() == nil, get_url_path('http://a b/') == nil, get_url_path({}) == nil })");
  EXPECT_EQ(result, R"~(["/fight.php","",true,true,true,true])~");
}

// The rows the proxy itself writes: requestedurl relative, retrievedurl absolute, the form as its text form.
TEST(LogParseOfProxyRows, AllParamsReadsWhatLogPageResultWrote) {
  LuaTestEnv env;
  ScopedBaseDir base;
  FakeSession session;
  session.setStatus("Tester", 100, 2, 5);
  StateMaps maps{{}, {{"character", "Tester"}, {"ascension number", "3"}}, {}, {}, {}};
  session.setLoadedState(StateKey{"Tester", 3, 5, md5hex("abc123")}, maps);
  // The name a comes both from the query, as 1, and from the form, as 3; the script gets 3. The
  // name x is found in the retrieved URL alone, so each of the three sources contributes.
  log_page_result(session.ref(), "{}", WallClock::now(), maps, mkUri("/inv.php?which=2&a=1"),
                  Params{{"action", "use"}, {"a", "3"}}, mkUri("http://game.test/inv.php?x=y"), "<html/>",
                  "{}", maps);
  log_page_result(session.ref(), "{}", WallClock::now(), maps, mkUri("/main.php"), std::nullopt,
                  mkUri("http://game.test/main.php"), "<html/>", "{}", maps);
  // The database is opened for parsing only after drain has succeeded, because the script expects
  // both rows to be there.
  ASSERT_TRUE(session.drain());
  Db db = Db::open(session.logDbPath());
  // The line numbers come from get_log_lines and not from fixed values. In Lua next(q) is nil for
  // an empty table, as expected for the page without query or form.
  env.writeScript("parselog.lua", R"(
    local lines = get_log_lines()
    local p, q = get_line_allparams(lines[1]), get_line_allparams(lines[2])
    return { p.which, p.a, p.x, p.action, next(q) == nil })");
  testing::internal::CaptureStdout();
  ParseResult result = run_parselog_script(db);
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result.json, R"(["2","3","y","use",true])") << console;
}

}  // namespace
}  // namespace tarnwick::test

// Page submission from real scripts: submit_page, async_submit_page and make_href as the intercept level
// registers them, with a request context whose processPage records each submission and answers at once.
#include "lua/page_submission.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/util.hpp"
#include "lua/lua_test_env.hpp"
#include "lua/run_levels.hpp"

namespace tarnwick::test {
namespace {

using testing::HasSubstr;

// Runs the page functions from Lua chunks and checks the request that reaches processPage, the
// values the script gets back, or the error text. The fixture's constructor installs a processPage
// that notes each request and answers with a made-up page; level then opens a state and registers
// one run level's functions, and eval runs chunks in it. level must come before eval, which uses
// the state it made. The request list, run counter and outcome kind sit behind shared pointers, so
// a test can read or change them after registration.
struct Submission {
  std::string uri;
  std::optional<Params> params;
};

class PageSubmissionTest : public testing::Test {
 protected:
  PageSubmissionTest() {
    ref_ = env.ref();
    // The lambda captures copies of the shared pointers rather than the fixture, so copies of the
    // context can hold it without depending on the fixture's address.
    auto submissions = submissions_;
    auto pageRuns = pageRuns_;
    auto kind = kind_;
    ref_.processingstuffSlot->processPage = [submissions, pageRuns, kind](
                                                const RefType&, const Uri& uri,
                                                const std::optional<Params>& params) {
      // Noted when the request is made, before anyone asks for the result, so the list counts
      // requests while pageRuns counts reads of the outcome.
      submissions->modify([&](auto& list) { list.push_back({showUri(uri), params}); });
      PageOutcome outcome{kind->read(),
                          "page of " + showUri(uri) + std::string("\n\xe9\0end", 6) + std::string(1, '\0'),
                          mkUri("http://game.test" + std::string(uri.encoded_path())),
                          {{"X", "y"}}};
      return OutcomeAction([pageRuns, outcome] {
        ++*pageRuns;
        return outcome;
      });
    };
  }

  // Replaces the fixture's state, so functions registered for an earlier run level do not carry
  // over and a pointer from an earlier call must no longer be used.
  lua_State* level(const std::string& runLevel) {
    state_ = freshLuaState();
    registerLevelGlobals(state_.get(), ref_, runLevel);
    return state_.get();
  }

  // The chunk's one string result (or "error: " + its error), with the console it printed.
  std::string eval(const std::string& code, std::string* console = nullptr) {
    // Failing calls report on standard output, so it is captured around the chunk. evalChunk gives
    // Lua errors back as text, which lets the capture be closed before the next one starts.
    testing::internal::CaptureStdout();
    std::string result = evalChunk(state_.get(), code);
    std::string out = testing::internal::GetCapturedStdout();
    if (console) *console = out;
    return result;
  }

  std::vector<Submission> submissions() const { return submissions_->read(); }

  LuaTestEnv env;
  RefType ref_;
  // Declared after env and ref_, so it is destroyed before them, while the working directory and
  // log files of env still exist.
  LuaState state_;
  std::shared_ptr<Cell<std::vector<Submission>>> submissions_ =
      std::make_shared<Cell<std::vector<Submission>>>();
  std::shared_ptr<std::atomic<int>> pageRuns_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Cell<PageOutcome::Kind>> kind_ =
      std::make_shared<Cell<PageOutcome::Kind>>(PageOutcome::Kind::okPage);
};

// A call's error text, or its two results joined by "|" (the page's NUL bytes shown as \0).
const char* kTwoResults =
    "local ok, a, b = pcall(function() return %s end) "
    "if not ok then return 'error: ' .. a end "
    "return (string.gsub(a, '%%z', '\\\\0')) .. '|' .. b";

// Puts the call into the template. snprintf turns %% into %, so Lua sees gsub with the pattern
// '%z', which matches NUL bytes, and writes a backslash and a zero for each. The whole chunk must
// stay below the buffer's 1024 bytes, since snprintf cuts off the rest.
std::string callOf(const std::string& call) {
  char buffer[1024];
  std::snprintf(buffer, sizeof buffer, kTwoResults, call.c_str());
  return buffer;
}

TEST_F(PageSubmissionTest, RequestsBuiltFromMethodUrlAndParameters) {
  struct Case {
    const char* call;
    const char* uri;  // what processPage was asked for
    // nullopt means no form body at all, as for GET, whose parameters go into the query. A POST
    // with an empty table still has a body, so it expects an empty Params instead.
    std::optional<Params> params;
  };
  // A GET with a table gets a "?" even if the table is empty, while nil adds none. Only the list
  // part is read: { which = '2' } gives the same as {}. In values a space becomes "+", while & = +
  // % and # are escaped, / ? : @ ! $ , ; stay as they are, and byte 233 becomes %E9. Parameters
  // keep their order and may repeat a key. Host and fragment do not show up in the recorded URI.
  const Case cases[] = {
      {"submit_page('GET', '/inventory.php')", "/inventory.php", std::nullopt},
      {"submit_page('GET', '/inv.php', { {key='which', value='2'}, {key='a[]', value='x y'} })",
       "/inv.php?which=2&a%5B%5D=x+y", std::nullopt},
      {"submit_page('GET', '/inv.php', {})", "/inv.php?", std::nullopt},
      {"submit_page('GET', '/inv.php', { which = '2' })", "/inv.php?", std::nullopt},
      {"submit_page('GET', '/x.php', { {key='v', value='a&b=c+d%#/?:@!$,;\\233'} })",
       "/x.php?v=a%26b%3Dc%2Bd%25%23/?:@!$,;%E9", std::nullopt},
      {"submit_page('POST', '/inv.php', {})", "/inv.php", Params{}},
      {"submit_page('POST', '/inv.php', { {key='a', value='1', extra='x'}, {value='2', key='a'} })",
       "/inv.php", Params{{"a", "1"}, {"a", "2"}}},
      {"submit_page('GET', 'http://elsewhere.test/x.php#top')", "/x.php", std::nullopt},
      {"submit_page('GET', '/inv.php', nil, 'ignored')", "/inv.php", std::nullopt},
      // A form post keeps its URL's query, the form fields go as the body.
      {"submit_page('POST', '/inventory.php?which=2&a=%5B', { {key='use', value='1'} })",
       "/inventory.php?which=2&a=%5B", Params{{"use", "1"}}},
      {"submit_page('POST', 'http://elsewhere.test/x.php?q=1#top', {})", "/x.php?q=1", Params{}},
  };
  level("intercept");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // The list would otherwise grow from case to case, and the check for exactly one request would
    // fail at the second.
    submissions_->write({});
    std::string result = eval(callOf(c.call));
    ASSERT_EQ(submissions().size(), 1u) << result;
    EXPECT_EQ(submissions()[0].uri, c.uri);
    EXPECT_EQ(submissions()[0].params, c.params);
    std::string path = c.uri;
    // Without a "?" find gives npos, and substr then keeps the whole text.
    path = path.substr(0, path.find('?'));
    EXPECT_EQ(result, "page of " + std::string(c.uri) + "\n\xe9\\0end\\0|http://game.test" + path);
  }
}

TEST_F(PageSubmissionTest, RefusedArgumentsAndTheirMessages) {
  struct Case {
    const char* call;
    const char* error;
  };
  // The two types in the "not strings" message are those of the entry's field name and its
  // content: {key='a', value=5} fails on the field "value", a string name holding a number. A URL
  // with its own query is refused for GET, and for POST without a table. Malformed URLs such as 'a
  // b' appear in quotes, well-formed but refused ones do not.
  const Case cases[] = {
      {"submit_page('GET')", "user error (Not enough parameters to submit_page)"},
      {"submit_page({}, '/x.php')", "user error (Wrong parameters to submit_page)"},
      {"submit_page('GET', true)", "user error (Wrong parameters to submit_page)"},
      {"submit_page('GET', '/x.php', 'a=1')", "user error (submit_page parameter 3 is not a table)"},
      {"submit_page('GET', '/x.php', { 'a' })", "user error (Wrong types for params table)"},
      {"submit_page('GET', '/x.php', { {key='a', value=5} })",
       "user error (Table keys/values are not strings: (TSTRING,TNUMBER))"},
      {"submit_page('GET', '/x.php', { {[1]='a'} })",
       "user error (Table keys/values are not strings: (TNUMBER,TSTRING))"},
      {"submit_page('GET', '/x.php', { {key='a'} })", "user error (key or value missing from param table)"},
      {"submit_page('POST', '/inv.php')",
       "user error (submit page error: parameters Nothing not recognized.)"},
      {"submit_page('GET', '/inv.php?which=2')",
       "user error (submit page error: unknown url /inv.php?which=2)"},
      {"submit_page('GET', '/inv.php?which=2', {})",
       "user error (submit page error: unknown url /inv.php?which=2)"},
      {"submit_page('POST', '/inv.php?which=2')",
       "user error (submit page error: unknown url /inv.php?which=2)"},
      {"submit_page('GET', 'inv.php')", "user error (submit page error: unknown url inv.php)"},
      {"submit_page('GET', '/x.php?')", "user error (submit page error: unknown url /x.php?)"},
      {"submit_page('GET', 'a b')", "user error (submit page error: unknown url \"a b\")"},
      {"submit_page('get', '/x.php')",
       "user error (submit page error: unknown method \"get\", should be GET or POST)"},
      {"async_submit_page('GET')", "user error (Not enough parameters to async_submit_page)"},
      {"async_submit_page('GET', {})", "user error (Wrong parameters to async_submit_page)"},
      {"async_submit_page('GET', '/x.php', 1)", "user error (async_submit_page parameter 3 is not a table)"},
      {"async_submit_page('PUT', '/x.php')",
       "user error (submit page error: unknown method \"PUT\", should be GET or POST)"},
  };
  level("automate");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    std::string console;
    EXPECT_EQ(eval(callOf(c.call), &console), std::string("error: ") + c.error);
    // rfind from position 0 can match at the start only, so this is a prefix test.
    std::string name = std::string(c.call).rfind("async", 0) == 0 ? "async_submit_page" : "submit_page";
    // A refused call reports twice: as the error the script catches and as a line on the console.
    EXPECT_THAT(console, HasSubstr("lua error in " + name + ": " + c.error + "\n"));
  }
  // Each refusal happens before processPage is reached.
  EXPECT_TRUE(submissions().empty());
}

TEST_F(PageSubmissionTest, AsyncCallbackWaitsForOneRequestAndGivesTheSameTwice) {
  level("intercept");
  // The request goes out when async_submit_page is called; f only fetches the outcome and
  // disregards its argument. The chunk returns the URL if both reads agree, otherwise 'different'.
  std::string result = eval(
      "local f = async_submit_page('POST', '/fight.php', { {key='action', value='attack'} }) "
      "local a1, b1 = f() local a2, b2 = f('ignored') "
      "return (a1 == a2 and b1 == b2) and b1 or 'different'");
  EXPECT_EQ(result, "http://game.test/fight.php");
  ASSERT_EQ(submissions().size(), 1u);
  EXPECT_EQ(submissions()[0].params, (Params{{"action", "attack"}}));
  EXPECT_EQ(pageRuns_->load(), 2);  // the pending outcome read twice, fetched once

  // Log lines wait in a queue until luaLog runs them, so this must follow the calls being checked.
  std::vector<std::string> log = env.luaLog();
  auto has = [&](const std::string& suffix) {
    // Only line ends are compared, because the timing in front differs from run to run.
    return std::any_of(log.begin(), log.end(), [&](const std::string& line) {
      return line.size() >= suffix.size() &&
             line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0;
    });
  };
  EXPECT_TRUE(has("ms] > async_submit_page_func"));
  EXPECT_TRUE(has("ms] async_submit_page"));
  EXPECT_TRUE(has("ms] < async_submit_page_func requested"));
  EXPECT_TRUE(has("ms] < async_submit_page_func result http://game.test/fight.php"));
}

TEST_F(PageSubmissionTest, ErrorPagesAreResultsAndBlockingRefusesDownloads) {
  level("intercept");
  // The state is already registered; the shared cell lets the change reach the next request. An
  // error page must come back as a normal result with its URL, not as a Lua error.
  kind_->write(PageOutcome::Kind::errorPage);
  EXPECT_EQ(eval("local a, b = submit_page('GET', '/x.php') return b"), "http://game.test/x.php");
  std::vector<std::string> log = env.luaLog();
  EXPECT_THAT(log, testing::Contains(testing::EndsWith("ms] > submit_page_func")));
  EXPECT_THAT(log, testing::Contains(testing::EndsWith("ms] submit_page")));
  EXPECT_THAT(log, testing::Contains(testing::EndsWith("ms] < submit_page_func http://game.test/x.php")));

  // The registered functions share this flag, so setting it now blocks the next call without
  // registering again.
  env.blocked->store(true);
  for (const char* call : {"submit_page('GET', '/x.php')", "async_submit_page('GET', '/x.php')"}) {
    EXPECT_EQ(eval(std::string("local ok, e = pcall(function() return ") + call + " end) return e"),
              "user error (Scripted file downloads blocked.)");
  }
  EXPECT_EQ(eval("return make_href('/x.php')"), "/x.php");  // make_href ignores the flag
  // Just the first submit_page of this test was recorded; the two blocked calls never reached
  // processPage.
  EXPECT_EQ(submissions().size(), 1u);
}

TEST_F(PageSubmissionTest, MakeHrefLinks) {
  struct Case {
    const char* call;
    const char* result;
  };
  // Without a table the link comes back as given, host and fragment included. A table, even an
  // empty one, appends a query, and the row with both a table and a fragment loses the fragment:
  // '/x.php#top' with a=1 gives "/x.php?a=1". A URL that already has a query is refused.
  const Case cases[] = {
      {"make_href('/x.php')", "/x.php"},
      {"make_href('/x.php#top')", "/x.php#top"},
      {"make_href('http://h.test/x.php#top')", "http://h.test/x.php#top"},
      {"make_href('/x.php#top', { {key='a', value='1'} })", "/x.php?a=1"},
      {"make_href('/x.php', {})", "/x.php?"},
      {"make_href('/x.php', nil)", "/x.php"},
      {"make_href('/x.php', { {key='a b', value='[1]'} })", "/x.php?a+b=%5B1%5D"},
      {"make_href()", "error: user error (Not enough parameters to make_href)"},
      {"make_href({})", "error: user error (Wrong parameters to make_href)"},
      {"make_href('/x.php', 'a')", "error: user error (make_href parameter 2 is not a table)"},
      {"make_href('x.php')", "error: user error (make_href error: unknown url x.php)"},
      {"make_href('/x.php?a=1')", "error: user error (make_href error: unknown url /x.php?a=1)"},
      {"make_href('%zz')", "error: user error (make_href error: unknown url \"%zz\")"},
      {"make_href('/x.php', { {key=1, value='a'} })",
       "error: user error (Table keys/values are not strings: (TSTRING,TNUMBER))"},
  };
  // These run levels offer make_href but neither submit function, so a script there can build
  // links without sending requests.
  for (const char* runLevel : {"process", "printer", "whenever"}) {
    SCOPED_TRACE(runLevel);
    level(runLevel);
    // Unregistered names read as nil, and type gives "nil" for each, joined to "nilnil".
    EXPECT_EQ(eval("return type(submit_page) .. type(async_submit_page)"), "nilnil");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.call);
      // pcall inside the chunk turns a refusal into a returned string, so links and errors can be
      // compared in the same way.
      EXPECT_EQ(eval(std::string("local ok, r = pcall(function() return ") + c.call +
                     " end) if ok then return r else return 'error: ' .. r end"),
                c.result);
    }
  }
  EXPECT_TRUE(submissions().empty());
}

TEST_F(PageSubmissionTest, ParamsTableWhoseIndexRaisesIsAnErrorNotACrash) {
  level("intercept");
  // The list itself is read with metamethods active, so looking up an element of the empty table
  // runs __index. Its error must reach the script's pcall as false plus a message; the message
  // carries a position, hence the substring checks.
  std::string result = eval(
      "local t = setmetatable({}, { __index = function(t, k) error('index boom') end }) "
      "local ok, e = pcall(submit_page, 'GET', '/x.php', t) return tostring(ok) .. ' ' .. e");
  EXPECT_THAT(result, HasSubstr("false"));
  EXPECT_THAT(result, HasSubstr("index boom"));
  // Here the list is plain and the entry has the raising __index. A raw read skips it, so the
  // entry merely looks empty and fails for its missing fields.
  result = eval(
      "local entry = setmetatable({}, { __index = function() error('entry boom') end }) "
      "local ok, e = pcall(submit_page, 'GET', '/x.php', { entry }) return e");
  EXPECT_EQ(result, "user error (key or value missing from param table)");  // entries are read raw
  EXPECT_TRUE(submissions().empty());
  // evalChunk pops its one result, so an empty stack shows that the failed calls left nothing
  // behind.
  EXPECT_EQ(LuaModded::gettop(state_.get()), 0);
}

}  // namespace
}  // namespace tarnwick::test

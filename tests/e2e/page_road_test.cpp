// The main road of a page, end to end: the built binary between a browser (raw sockets) and the test
// server as the game, with test scripts that leave marks in the page, and the page-load log read from the
// real SQLite file below TARNWICK_DIRECTORY.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/show.hpp"
#include "core/util.hpp"
#include "http/http_lowlevel_client.hpp"
#include "support/db_runner.hpp"
#include "support/process_runner.hpp"
#include "support/test_server.hpp"

namespace tarnwick::test {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kStatus =
    "{\"status\":{\"playerid\":\"77\",\"name\":\"Tester\",\"turnsplayed\":100,\"ascensions\":2,"
    "\"daysthisrun\":5,\"pwd\":\"pwdtoken\"},"
    "\"inventory\":{}}";

const std::string kLogId = "0123456789abcdefghijklmnopqrstuvwxyz0123";

// Test scripts: each leaves its mark in the page, and fails on a page that asks it to.
const char* kProcessScript = R"(return function(a)
  if a.text:find("FAIL%-PROCESS") then error("process boom") end
  return "[process " .. a.path .. " " .. a.raw_input_params .. "]" .. a.text
end)";
const char* kPrinterScript = R"(return function(a)
  if a.text:find("FAIL%-PRINT") then error("print boom") end
  return "[printer]" .. a.text
end)";
const char* kAutomateScript = R"(return function(a)
  if a.text:find("FAIL%-AUTOMATE") then error("automate boom") end
  return "[automate]" .. a.text
end)";
// Forwards through the shipped intercept script, except for two paths of its own.
const char* kInterceptScript = R"(local forward = dofile("scripts/shipped-intercept.lua")
return function(a)
  if a.requestpath == "/intercept-fail.php" or a.raw_input_params:find("intercept") then
    error("intercept boom")
  end
  if a.requestpath == "/async.php" then
    local f = async_submit_page("GET", "/async-target.php")
    local t1, u1 = f()
    local t2, u2 = f()
    return t1 .. "|" .. t2 .. "|" .. tostring(u1 == u2), u1
  end
  local text, url = forward(a)
  return "[intercept " .. a.request_type .. "]" .. text, url
end)";

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The game: status and action bar as the proxy expects them, a few special paths, every other path a
// small page naming its path.
class Game {
 public:
  Game() {
    server.onRequest([this](const RecordedRequest& r) { return answer(r); });
  }

  Answer answer(const RecordedRequest& r) {
    std::string path = r.path();
    if (path == "/api.php")
      return Answer::text(r.target.find("what=status,inventory") != std::string::npos ? kStatus : "{}");
    if (path == "/actionbar.php") return Answer::text(r.method == "POST" ? "{}" : "{\"game\":1}");
    if (path == "/broken.php") return Answer::raw("NOT HTTP\r\n\r\n", true);
    if (path == "/tarnwick/ascension-log") return Answer::text("stored\nlogid: " + kLogId + "\n");
    if (path == "/to-fight.php") return redirect("/fight.php");
    if (path == "/to-afterlife.php") return redirect("/afterlife.php");
    if (path == "/headers.php") {
      Answer a = Answer::text("<html>with headers</html>");
      a.headers.emplace_back("X-Game", "1");
      return a;
    }
    return Answer::text("<html>page of " + path + "</html>");
  }

  static Answer redirect(const std::string& to) {
    Answer a = Answer::text("", 302);
    a.headers.emplace_back("Location", to);
    return a;
  }

  // Requests for a path, in order.
  std::vector<RecordedRequest> requestsFor(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : server.requests())
      if (r.path() == path) out.push_back(r);
    return out;
  }

  TestServer server;
};

struct RoadOptions {
  std::optional<std::string> automationSetting;  // the character setting, stored before start
  // The game server is reached as "http://game.test/" through the test server as the upstream proxy, which
  // then also plays the log site.
  bool throughUpstreamProxy = false;
};

class Road {
 public:
  explicit Road(RoadOptions options = {}) : proxy_(TARNWICK_BINARY, processOptions(options)) {
    const TempDir& dir = proxy_.workDir();
    dir.write("scripts/process-page.lua", kProcessScript);
    dir.write("scripts/printer.lua", kPrinterScript);
    dir.write("scripts/automate.lua", kAutomateScript);
    dir.write("scripts/intercept.lua", kInterceptScript);
    dir.write("scripts/shipped-intercept.lua",
              readFile(std::string(TARNWICK_SOURCE_DIR) + "/scripts/intercept.lua"));
    dir.write("scripts/parselog.lua", readFile(std::string(TARNWICK_SOURCE_DIR) + "/scripts/parselog.lua"));
    if (options.automationSetting) {
      std::filesystem::create_directories(dir.path() / "base/state");
      std::string db = (dir.path() / "base/state/character-Tester.state.sqlite3").string();
      queryFile(db, "CREATE TABLE character(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));");
      queryFile(db, "INSERT INTO character VALUES('setting: run automation scripts', '" +
                        *options.automationSetting + "');");
    }
  }

  ProcessOptions processOptions(const RoadOptions& road) {
    ProcessOptions options;
    options.env = {{"TARNWICK_SERVER", game.server.baseUrl() + "/"}};
    if (road.throughUpstreamProxy)
      options.env = {{"TARNWICK_SERVER", "http://game.test/"},
                     {"TARNWICK_USE_PROXY_SERVER", "127.0.0.1:" + std::to_string(game.server.port())}};
    return options;
  }

  // The raw answer to a request from the browser with the session cookie (or none).
  std::string request(const std::string& method, const std::string& target, const std::string& body = "",
                      bool cookie = true) {
    std::string head =
        method + " " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(proxy_.port()) + "\r\n";
    if (cookie) head += "Cookie: PHPSESSID=abc123\r\n";
    if (!body.empty())
      head += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n";
    return sendRawRequest(proxy_.port(), head + "\r\n" + body);
  }
  std::string get(const std::string& target, bool cookie = true) {
    return request("GET", target, "", cookie);
  }
  std::string body(const std::string& raw) { return splitAnswer(raw).body; }

  std::string logDb() const {
    return (proxy_.workDir().path() / "base/logs/raw/Tester-3.ascension-log.sqlite3").string();
  }
  // The page-load rows once there are at least n (waits up to 10 s), as column texts. Only a copy that
  // was read whole counts; a log that does not exist yet holds no rows.
  std::vector<DbRow> rows(size_t n) const {
    const std::string sql =
        "SELECT time, statusbefore, statusafter, statebefore, stateafter, sessionid, requestedurl, "
        "parameters, "
        "retrievedurl, pagetext FROM pageloads ORDER BY idx;";
    return queryCopyWhen(logDb(), sql, [n](const std::vector<DbRow>& rows) { return rows.size() >= n; });
  }
  // The rows once at least `expected` are there and the logging threads of the pages loaded so far had
  // time to add any more.
  std::vector<DbRow> settledRows(size_t expected = 0) const {
    rows(expected);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return rows(expected);
  }

  std::string infoLog(const std::string& name) const { return proxy_.workDir().read("logs/info/" + name); }
  std::string timingLog() const { return infoLog("timing-log.txt"); }
  bool waitForTimingLine(const std::string& text) const { return waitForInfoLog("timing-log.txt", text); }
  // True once the info log holds the text (up to ten seconds).
  bool waitForInfoLog(const std::string& name, const std::string& text) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (infoLog(name).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  TarnwickProcess& proxy() { return proxy_; }
  std::string game_url() const { return game.server.baseUrl(); }

  Game game;

 private:
  TarnwickProcess proxy_;
};

std::string page(const std::string& path) { return "<html>page of " + path + "</html>"; }

TEST(PageRoad, APagePassesProcessPageAndPrinterAndIsLogged) {
  Road road({"no"});
  std::string raw = road.get("/main.php?x=1");
  EXPECT_EQ(raw,
            "HTTP/1.1 200 \r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
            "[printer][process /main.php [(\"x\",\"1\"),(\"x\",\"1\")]]" +
                page("/main.php"))
      << road.proxy().describe();

  std::vector<DbRow> rows = road.rows(1);
  ASSERT_EQ(rows.size(), 1u) << road.proxy().describe();
  const DbRow& row = rows[0];
  EXPECT_THAT(*row[0], testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9.]+ .+"));
  EXPECT_EQ(row[1], kStatus);
  EXPECT_EQ(row[2], kStatus);
  const std::string state =
      "[(\"character\",fromList [(\"setting: run automation scripts\",\"no\")]),(\"ascension\",fromList []),"
      "(\"day\",fromList [])]";
  EXPECT_EQ(row[3], state);
  EXPECT_EQ(row[4], state);
  EXPECT_EQ(row[5], md5hex("abc123"));
  EXPECT_EQ(row[6], "/main.php?x=1");
  EXPECT_EQ(row[7], std::nullopt);
  EXPECT_EQ(row[8], road.game_url() + "/main.php?x=1");
  EXPECT_EQ(row[9], page("/main.php"));  // as fetched, before processing

  // A form post: the parameters reach the game server as the body and the row as their text form.
  EXPECT_EQ(road.body(road.request("POST", "/inv.php?a=1", "which=2&b=x+y")),
            "[printer][process /inv.php [(\"a\",\"1\"),(\"a\",\"1\"),(\"which\",\"2\"),(\"b\",\"x y\")]]" +
                page("/inv.php"));
  rows = road.rows(2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][7], "[(\"which\",\"2\"),(\"b\",\"x y\")]");
  std::vector<RecordedRequest> posts = road.game.requestsFor("/inv.php");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].body, "which=2&b=x+y");
  EXPECT_THAT(posts[0].headerNames(),
              ElementsAre("User-Agent", "Cookie", "Content-Type", "Content-Length", "Host"));
  EXPECT_EQ(road.proxy().errorOutput(), "");
}

TEST(PageRoad, ScriptErrorsAreShownInTheRedBoxAndThePageIsStillLogged) {
  Road road({"no"});
  std::string raw = road.get("/FAIL-PROCESS.php");
  std::string body = road.body(raw);
  EXPECT_THAT(raw, StartsWith("HTTP/1.1 200 \r\n"));
  EXPECT_THAT(body,
              AllOf(HasSubstr("process-page.lua error: error running code (scripts/process-page.lua):\n"),
                    HasSubstr("process boom"), HasSubstr(page("/FAIL-PROCESS.php"))));
  EXPECT_THAT(body, Not(HasSubstr("[printer]")));  // an error page is answered unchanged
  EXPECT_TRUE(
      road.proxy().waitForLineStartingWith("Error processing page[/FAIL-PROCESS.php]: error running code"));
  std::vector<DbRow> rows = road.rows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][9], page("/FAIL-PROCESS.php"));

  body = road.body(road.get("/FAIL-PRINT.php"));
  EXPECT_THAT(body, AllOf(HasSubstr("printer.lua error: error running code (scripts/printer.lua):\n"),
                          HasSubstr("print boom"),
                          HasSubstr("[process /FAIL-PRINT.php []]" + page("/FAIL-PRINT.php"))));
  EXPECT_EQ(road.rows(2).size(), 2u);
}

TEST(PageRoad, AFailedFetchGivesTheErrorPageAndNoRow) {
  Road road({"no"});
  std::string body = road.body(road.get("/broken.php"));
  EXPECT_THAT(
      body,
      AllOf(HasSubstr("{ Tarnwick page processing. }"),
            HasSubstr("process-page.lua exception: Network connection error while loading /broken.php")));
  EXPECT_TRUE(road.proxy().waitForLineStartingWith(
      "Exception while processing page[/broken.php]: Network connection error while loading /broken.php"));
  EXPECT_EQ(road.body(road.get("/main.php")), "[printer][process /main.php []]" + page("/main.php"));
  std::vector<DbRow> rows = road.settledRows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][6], "/main.php");
}

TEST(PageRoad, WithAutomationTheInterceptScriptSubmitsThePageAndAutomateRuns) {
  Road road;  // no setting: automation allowed
  EXPECT_EQ(road.body(road.get("/main.php?x=1&y=a+b")),
            "[printer][automate][intercept GET][process /main.php "
            "[(\"x\",\"1\"),(\"y\",\"a b\"),(\"x\",\"1\"),(\"y\",\"a b\")]]" +
                page("/main.php"))
      << road.proxy().describe();
  std::vector<DbRow> rows = road.rows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][6], "/main.php?x=1&y=a+b");  // as submitted by the script
  EXPECT_EQ(rows[0][1], kStatus);
  EXPECT_EQ(rows[0][2], kStatus);

  // A form post goes to the same path and query, with only the form's fields as the body.
  EXPECT_EQ(road.body(road.request("POST", "/inventory.php?which=2", "action=use&whichitem=7")),
            "[printer][automate][intercept POST][process /inventory.php [(\"which\",\"2\"),(\"which\",\"2\"),"
            "(\"action\",\"use\"),(\"whichitem\",\"7\")]]" +
                page("/inventory.php"));
  std::vector<RecordedRequest> posts = road.game.requestsFor("/inventory.php");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].target, road.game_url() + "/inventory.php?which=2");
  EXPECT_EQ(posts[0].body, "action=use&whichitem=7");
  rows = road.rows(2);
  ASSERT_EQ(rows.size(), 2u) << road.proxy().describe();
  EXPECT_EQ(rows[1][6], "/inventory.php?which=2");
  EXPECT_EQ(rows[1][7], "[(\"action\",\"use\"),(\"whichitem\",\"7\")]");
  // A query that ends in "&" and a form field named like a query parameter.
  road.request("POST", "/choice.php?q=1&", "q=2");
  posts = road.game.requestsFor("/choice.php");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].target, road.game_url() + "/choice.php?q=1&");
  EXPECT_EQ(posts[0].body, "q=2");
  EXPECT_EQ(road.rows(3).size(), 3u) << road.proxy().describe();

  // Two calls of one async callback: one request, the same page twice.
  EXPECT_EQ(road.body(road.get("/async.php")),
            "[printer][automate][process /async-target.php []]" + page("/async-target.php") +
                "|[process /async-target.php []]" + page("/async-target.php") + "|true");
  EXPECT_EQ(road.game.requestsFor("/async-target.php").size(), 1u);
  EXPECT_EQ(road.game.requestsFor("/async.php").size(), 0u);
  EXPECT_EQ(road.rows(4).size(), 4u) << road.proxy().describe();
}

TEST(PageRoad, InterceptAndAutomateErrors) {
  Road road;
  std::string body = road.body(road.get("/intercept-fail.php"));
  EXPECT_THAT(body, AllOf(HasSubstr("{ No page loaded. }"),
                          HasSubstr("intercept.lua error: error running code"), HasSubstr("intercept boom")));
  EXPECT_THAT(body, AllOf(Not(HasSubstr("[printer]")), Not(HasSubstr("[automate]"))));
  EXPECT_TRUE(road.proxy().waitForLineStartingWith("intercept.lua error: error running code"));
  EXPECT_EQ(road.game.requestsFor("/intercept-fail.php").size(), 0u);

  body = road.body(road.get("/FAIL-AUTOMATE.php"));
  EXPECT_THAT(body, AllOf(HasSubstr("automate.lua error: error running code"), HasSubstr("automate boom"),
                          HasSubstr("[intercept GET][process /FAIL-AUTOMATE.php []]")));
  EXPECT_THAT(body, Not(HasSubstr("[printer]")));
  EXPECT_TRUE(road.proxy().waitForLineStartingWith("automate.lua error: error running code"));

  // A failed fetch submitted by the script: the script gets the error page and its URI like any page.
  body = road.body(road.get("/broken.php"));
  EXPECT_THAT(body, AllOf(StartsWith("[printer][automate][intercept GET]"),
                          HasSubstr("{ Tarnwick page processing. }")));
}

TEST(PageRoad, TheAutomationSettingDecidesWhetherTheScriptsRun) {
  struct Case {
    std::optional<std::string> setting;
    bool automated;
  };
  const Case cases[] = {{"no", false}, {"No", true}, {"", true}, {"yes", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.setting);
    Road road({c.setting});
    std::string body = road.body(road.get("/main.php"));
    std::string processed = "[process /main.php []]" + page("/main.php");
    EXPECT_EQ(body, c.automated ? "[printer][automate][intercept GET]" + processed : "[printer]" + processed);
    std::string script = road.body(road.get("/tarnwick-automation-script?pwd=pwdtoken"));
    if (c.automated)
      EXPECT_EQ(script,
                "[printer][intercept GET][process /tarnwick-automation-script "
                "[(\"pwd\",\"pwdtoken\"),(\"pwd\",\"pwdtoken\")]]" +
                    page("/tarnwick-automation-script"));
    else
      EXPECT_EQ(
          script,
          "Automation is currently disabled (scripts are not allowed to download pages). Go to the tarnwick "
          "settings to change it.");
  }
}

TEST(PageRoad, ThePwdGuardOfTheAutomationScriptPage) {
  Road road;
  struct Case {
    std::string method, target, body;
    bool allowed;
  };
  const Case cases[] = {
      {"GET", "/tarnwick-automation-script", "", false},
      {"GET", "/tarnwick-automation-script?pwd=wrong", "", false},
      {"GET", "/tarnwick-automation-script?pwd=pwdtoken", "", true},
      {"POST", "/tarnwick-automation-script", "pwd=pwdtoken", true},
      {"POST", "/tarnwick-automation-script?pwd=wrong", "pwd=pwdtoken", false},
      {"GET", "/tarnwick-automation-script?pwd=pwdtoken&pwd=wrong", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    std::string raw = road.request(c.method, c.target, c.body);
    if (c.allowed) {
      EXPECT_THAT(road.body(raw), StartsWith("[printer][intercept " + c.method + "]"));
    } else {
      EXPECT_EQ(raw,
                "HTTP/1.1 200 \r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
                "Invalid pwd field");
    }
  }
  EXPECT_EQ(road.game.requestsFor("/tarnwick-automation-script").size(), 3u);
  // An intercept error there gives its own page, printed through the printer.
  std::string body = road.body(road.get("/tarnwick-automation-script?pwd=pwdtoken&fail=intercept"));
  EXPECT_THAT(body, AllOf(StartsWith("[printer]"), HasSubstr("{ Tarnwick automation script. }"),
                          HasSubstr("intercept.lua error: error running code"), HasSubstr("intercept boom")));
  EXPECT_EQ(road.game.requestsFor("/tarnwick-automation-script").size(), 3u);
}

TEST(PageRoad, AnUnreadableStateSkipsTheScriptsOfAutomationAndGuardsTheCustomPages) {
  Road road;
  // No session cookie: the state cannot be loaded.
  std::string raw = road.get("/main.php", false);
  EXPECT_EQ(road.body(raw), "[printer][process /main.php []]" + page("/main.php")) << road.proxy().describe();
  EXPECT_TRUE(road.proxy().waitForLineStartingWith("loadstate exception: "));
  EXPECT_TRUE(road.proxy().waitForLine("State invalid while logging and trying to get session state"));

  // A custom page fetches its path from the game server instead; no pwd check runs.
  const std::string cantRead =
      "Error: Can't read state! Don't log in for the first time in a day while in a fight or choice "
      "noncombat, and "
      "don't log in while in valhalla!";
  raw = road.get("/tarnwick-automation-script?pwd=wrong", false);
  EXPECT_EQ(road.body(raw),
            "[printer][process /tarnwick-automation-script [(\"pwd\",\"wrong\"),(\"pwd\",\"wrong\")]]" +
                page("/tarnwick-automation-script"));
  EXPECT_TRUE(road.proxy().waitForLine(cantRead));

  // Ending on a fight page after the game's redirect: the red box, not the printer.
  road.game.server.onRequest([&road](const RecordedRequest& r) {
    if (r.path() == "/tarnwick-automation-script") return Game::redirect("/to-fight.php");
    return road.game.answer(r);
  });
  std::string body = road.body(road.get("/tarnwick-automation-script", false));
  EXPECT_THAT(body, AllOf(HasSubstr("Error: tarnwick can't read state!"),
                          HasSubstr("[process /fight.php []]"), Not(HasSubstr("[printer]"))));
  // An ordinary path ending on a fight page never gets that box.
  body = road.body(road.get("/to-fight.php", false));
  EXPECT_EQ(body, "[printer][process /fight.php []]" + page("/fight.php"));
  EXPECT_TRUE(road.settledRows().empty());
}

TEST(PageRoad, TheFetchedPagesHeadersComeFirstOnlyThroughTheStateGuard) {
  Road road;
  road.game.server.onRequest([&road](const RecordedRequest& r) {
    if (r.path() == "/tarnwick-automation-script") {
      Answer a = Answer::text("<html>custom</html>");
      a.headers.emplace_back("X-Game", "1");
      return a;
    }
    return road.game.answer(r);
  });
  RawAnswer answer = splitAnswer(road.get("/tarnwick-automation-script", false));
  EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 ");
  std::vector<std::string> names;
  for (auto& h : answer.headers) names.push_back(h.first);
  // The game's headers first (its framing headers left out: the page was changed), then the answer's own.
  EXPECT_THAT(names, ElementsAre("X-Game", "Content-Type", "Cache-Control"));
  EXPECT_EQ(answer.body, "[printer][process /tarnwick-automation-script []]<html>custom</html>");
  // The ordinary road passes no headers of the fetched page.
  answer = splitAnswer(road.get("/headers.php"));
  ASSERT_EQ(answer.headers.size(), 2u);
  EXPECT_EQ(answer.headers[0].first, "Content-Type");
}

TEST(PageRoad, LogoutStoresTheSettingsCopyFirstAndAfterlifeChecksTheStateAgain) {
  Road road({"no"});
  EXPECT_EQ(road.body(road.get("/logout.php")), "[printer][process /logout.php []]" + page("/logout.php"));
  std::vector<std::string> order;
  for (const RecordedRequest& r : road.game.server.requests())
    if (r.path() != "/api.php") order.push_back(r.method + " " + r.path());
  EXPECT_THAT(order, ElementsAre("GET /actionbar.php", "POST /actionbar.php", "GET /logout.php"));
  std::vector<RecordedRequest> stored = road.game.requestsFor("/actionbar.php");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_THAT(stored[1].body, AllOf(StartsWith("action=set&"), HasSubstr("tarnwick+state")));
  EXPECT_TRUE(road.proxy().waitForLineStartingWith("stored settings on server ("));

  // A readable state is checked only once, unless the page ends in the afterlife.
  EXPECT_TRUE(road.waitForTimingLine("make ref for: /logout.php"));
  road.get("/to-afterlife.php");
  EXPECT_TRUE(road.waitForTimingLine("make ref-2 for: /to-afterlife.php"));
  EXPECT_EQ(road.timingLog().find("make ref-2 for: /logout.php"), std::string::npos);

  // Without a readable state nothing is stored.
  road.get("/logout.php", false);
  EXPECT_EQ(road.game.requestsFor("/actionbar.php").size(), 2u);
}

// The files below the directory (logs, databases and their journals) whose bytes hold the text.
std::vector<std::string> filesHolding(const std::filesystem::path& dir, const std::string& text) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    if (entry.is_regular_file() && readFile(entry.path()).find(text) != std::string::npos)
      found.push_back(entry.path().string());
  return found;
}

TEST(PageRoad, APasswordFieldIsShownAsDotsInEveryLogAndRow) {
  const std::string secret = "s3cretPa55";
  const std::string form = "action=update&password=" + secret + "&name=Al";
  const std::string shown = "[(\"action\",\"update\"),(\"password\",\"...\"),(\"name\",\"Al\")]";
  // The plain fetch, and the shipped intercept script forwarding the form.
  for (std::optional<std::string> setting :
       {std::optional<std::string>("no"), std::optional<std::string>()}) {
    SCOPED_TRACE(setting.value_or("automation allowed"));
    Road road({setting});
    EXPECT_THAT(road.request("POST", "/account.php?tab=1", form), StartsWith("HTTP/1.1 200 "));
    std::vector<RecordedRequest> posts = road.game.requestsFor("/account.php");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, form);  // the game still gets it

    std::vector<DbRow> rows = road.rows(1);
    ASSERT_EQ(rows.size(), 1u) << road.proxy().describe();
    EXPECT_EQ(rows[0][7], shown);
    EXPECT_TRUE(
        road.waitForInfoLog("files-downloaded.txt", "\"proxy:/account.php?tab=1\"  Just " + shown + "\n"));
    EXPECT_TRUE(road.waitForInfoLog("files-downloaded.txt", "\n/account.php?tab=1  Just " + shown + "\n"));
    EXPECT_TRUE(road.waitForInfoLog("http-log.txt", "/account.php?tab=1 " + shown + "\n"));
    EXPECT_THAT(filesHolding(road.proxy().workDir().path(), secret), testing::IsEmpty());
    for (const std::string& line : road.proxy().lines()) EXPECT_THAT(line, Not(HasSubstr(secret)));
  }
}

// A form of a few MB passes each place the parameters go on their way (the game's body, the process and
// printer scripts, the row, the logs) whole, on the plain fetch and through the shipped intercept script,
// which also reads a long text of escapes (non-ASCII text) back in one pass.
TEST(PageRoad, ALargeFormReachesTheGameTheScriptsAndItsRowWhole) {
  std::string big;
  while (big.size() < (3u << 20)) big += "text \"quoted\" with \\ and\n line %&+= of a large form ";
  std::string accented;  // every byte escaped in the text form, and no quote after it for long
  while (accented.size() < (1u << 19)) accented += "\xC3\xA9";
  const Params form{{"action", "save"}, {"password", "pw"}, {"big", big}, {"notes", accented}, {"z", "1"}};
  const std::string body = formEncodePairs(form);
  const std::string shown = show(form);
  const std::string logged = show(paramsForLog(form));
  for (std::optional<std::string> setting :
       {std::optional<std::string>("no"), std::optional<std::string>()}) {
    SCOPED_TRACE(setting.value_or("automation allowed"));
    Road road({setting});
    std::string answer = road.body(road.request("POST", "/notes.php", body));
    EXPECT_EQ(answer, std::string("[printer]") + (setting ? "" : "[automate][intercept POST]") +
                          "[process /notes.php " + shown + "]" + page("/notes.php"))
        << road.proxy().describe();
    std::vector<RecordedRequest> posts = road.game.requestsFor("/notes.php");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_TRUE(posts[0].body == body)
        << "the game got " << posts[0].body.size() << " bytes of " << body.size();
    std::vector<DbRow> rows = road.rows(1);
    ASSERT_EQ(rows.size(), 1u) << road.proxy().describe();
    EXPECT_TRUE(rows[0][7] == logged) << "the row holds " << rows[0][7].value_or("NULL").size() << " bytes";
    EXPECT_TRUE(road.waitForInfoLog("http-log.txt", "/notes.php " + logged + "\n"));
    EXPECT_TRUE(road.waitForInfoLog("files-downloaded.txt", "\n/notes.php  Just " + logged + "\n"));
  }
}

TEST(PageRoad, TheShippedParselogSummarisesALogTheProxyWrote) {
  Road road({"no", true});
  road.get("/main.php");
  road.request("POST", "/inventory.php?which=2", "action=use&whichitem=7");
  road.get("/fight.php?action=attack");
  ASSERT_EQ(road.rows(3).size(), 3u) << road.proxy().describe();

  RawAnswer answer = splitAnswer(road.get("/custom-logs?which=Tester-3&pwd=pwdtoken"));
  EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 ") << road.proxy().describe();
  std::string link = "http://www.example-maker.invalid/vyr/viewlog?logid=" + kLogId;
  EXPECT_EQ(answer.body, "<html><body><p>Log ID: " + kLogId + "</p><p>Log parse link: <a href=\"" + link +
                             "\">" + link + "</a></p></body></html>");

  boost::json::value summary =
      boost::json::parse(readFile(road.proxy().workDir().path() / "parsed-log-Tester-3.json"));
  boost::json::value expected = boost::json::parse(
      R"({"pages":3,"paths":{"/main.php":1,"/inventory.php":1,"/fight.php":1},"actions":{"use":1,"attack":1},)"
      R"("character":"Tester","ascension":3,"turns":{"first":100,"last":100},"days":5})");
  EXPECT_EQ(summary, expected);
  std::vector<RecordedRequest> uploads = road.game.requestsFor("/tarnwick/ascension-log");
  ASSERT_EQ(uploads.size(), 1u);
  Params fields = decodeFormParams(uploads[0].body);
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_EQ(fields[1], (std::pair<std::string, std::string>("playerid", "77")));
  EXPECT_EQ(fields[3], (std::pair<std::string, std::string>("charactername", "Tester")));
  EXPECT_EQ(fields[4], (std::pair<std::string, std::string>("ascensionnumber", "3")));
}

}  // namespace
}  // namespace tarnwick::test

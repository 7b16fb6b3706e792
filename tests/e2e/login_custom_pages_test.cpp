// The forwarded login and the custom pages end to end: the built binary between a browser (raw sockets)
// and the test server as the game (directly, as the upstream proxy, or over TLS on port 443 for the
// https login), the state read back from the real SQLite file below TARNWICK_DIRECTORY.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/util.hpp"
#include "support/db_runner.hpp"
#include "support/eventually.hpp"
#include "support/login_fixtures.hpp"
#include "support/marking_script.hpp"
#include "support/process_runner.hpp"
#include "support/test_server.hpp"
#include "support/test_tls.hpp"

namespace tarnwick::test {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Two finished ascensions make the current one number 3, and day 5 gives the key 3-5 used in the
// settings copy below. The pwd value is what the custom pages compare with the request's pwd
// field.
const std::string kStatus =
    "{\"status\":{\"name\":\"Tester\",\"turnsplayed\":100,\"ascensions\":2,\"daysthisrun\":5,\"pwd\":"
    "\"pwdtoken\"},"
    "\"inventory\":{}}";
// Tests append the expected body and compare the whole answer, so header order and the blank line
// count too.
const std::string kHtmlHead =
    "HTTP/1.1 200 \r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n";
// The form-encoded spelling of "setting: run automation scripts": %3A is the colon and each plus a
// space. The database holds the decoded name.
const std::string kAutomationName = "setting%3A+run+automation+scripts";
// The settings copy on the game server: for this character, ascension and day, as recent as the local state.
const std::string kActionbar =
    "{\"game\":1,\"tarnwick state\":{\"character\":{\"name\":\"Tester\",\"state\":\"fromList [(\\\"from "
    "server\\\","
    "\\\"1\\\")]\"},\"ascension\":{\"ascension\":\"3\",\"state\":\"fromList "
    "[]\"},\"day\":{\"ascension-day\":\"3-5\","
    "\"state\":\"fromList []\"},\"timestamp\":{\"turnsplayed\":\"100\"}}}";

// A file that cannot be opened yields an empty string, not an error, so a wrong path would show up
// later as an empty script.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The game: logged in for the cookies "abc123" and "newsess42", the login form and its answer, the
// action-bar document with a settings copy, and a small page naming its path for every other path.
Answer gameAnswer(const RecordedRequest& r) {
  std::string path = r.path();
  std::string cookie = r.header("Cookie").value_or("");
  // The session id is searched for within the header, so a further cookie such as appserver beside
  // it does no harm.
  bool loggedIn = cookie.find("PHPSESSID=abc123") != std::string::npos ||
                  cookie.find("PHPSESSID=newsess42") != std::string::npos;
  if (path == "/login.php")
    return r.method == "POST" ? loginAnswer() : Answer::text("<html>login form</html>");
  // A request without a known session is redirected to the login form, so the proxy gets no status
  // and cannot tell which character's state to open.
  if (path == "/api.php") return loggedIn ? Answer::text(kStatus) : redirectAnswer("/login.php");
  // GET fetches the settings copy, while a POST to the same path is just acknowledged with an
  // empty object.
  if (path == "/actionbar.php") return Answer::text(r.method == "POST" ? "{}" : kActionbar);
  return Answer::text("<html>page of " + path + "</html>");
}

// Keeps no cookies between calls: each request carries the one it is given, so a test can go on
// with an old session or mix two. Answers come back raw, head and body together.
class Browser {
 public:
  explicit Browser(int port) : port_(port) {}
  std::string request(const std::string& method, const std::string& target, const std::string& body = "",
                      const std::string& cookie = "PHPSESSID=abc123") const {
    std::string head =
        method + " " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n";
    // An empty cookie leaves the header out altogether, which is how a browser without a session
    // is played.
    if (!cookie.empty()) head += "Cookie: " + cookie + "\r\n";
    // The body headers are added only when there is a body, so a bodiless request carries no
    // Content-Length. The length is the byte count of the already encoded body.
    if (!body.empty())
      head += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n";
    return sendRawRequest(port_, head + "\r\n" + body);
  }
  std::string get(const std::string& target, const std::string& cookie = "PHPSESSID=abc123") const {
    return request("GET", target, "", cookie);
  }

 private:
  int port_;
};

// The working directory's scripts: the shipped ones, or the test's.
void writeScripts(const TempDir& dir, const std::map<std::string, std::string>& own = {}) {
  // Just these four names are written; an entry in own under another name is ignored.
  for (const char* name : {"process-page.lua", "printer.lua", "automate.lua", "intercept.lua"}) {
    auto found = own.find(name);
    dir.write(
        std::string("scripts/") + name,
        found != own.end() ? found->second : readFile(std::string(TARNWICK_SOURCE_DIR) + "/scripts/" + name));
  }
}

// The value of a name in the character table, once it is `want` (or after ten seconds).
std::optional<std::string> characterValue(const TarnwickProcess& proxy, const std::string& name,
                                          const std::optional<std::string>& want) {
  // Serves both as the condition to wait for and as the final lookup. A name that is absent gives
  // nullopt, so passing nullopt as want asks for a row that is not there.
  auto value = [&](const std::vector<DbRow>& rows) -> std::optional<std::string> {
    for (const DbRow& row : rows)
      if (row.at(0) == name) return row.at(1);
    return std::nullopt;
  };
  // If the wanted value does not appear in time, the rows last read are used, and the caller's
  // comparison then shows the actual value.
  std::vector<DbRow> rows = queryCopyWhen(
      proxy.workDir().path() / "base/state/character-Tester.state.sqlite3",
      "SELECT name, value FROM character;", [&](const std::vector<DbRow>& r) { return value(r) == want; });
  return value(rows);
}

// The first of the expected lines that is missing from the console lines in this order (others may stand
// between them), or none.
std::optional<std::string> missingInOrder(const std::vector<std::string>& lines,
                                          const std::vector<std::string>& expected) {
  // The position only moves forward. With the lines b, a and the expected a, b, the a is found at
  // index 1, the search for b starts at 2, the end, and b is returned as missing.
  size_t at = 0;
  for (const std::string& line : expected) {
    while (at < lines.size() && lines[at] != line) ++at;
    if (at == lines.size()) return line;
    // Stepping past the match means a line expected twice must also have been printed twice.
    ++at;
  }
  return std::nullopt;
}

// The lines in this order among the console lines, once they have all been read (up to ten seconds).
void expectLinesInOrder(const TarnwickProcess& proxy, const std::vector<std::string>& expected) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::optional<std::string> missing;
  // The console is read afresh on each round, and the loop ends as soon as nothing is missing or
  // the time is up.
  while ((missing = missingInOrder(proxy.lines(), expected)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The message is built only on failure, when missing holds a value to dereference. The fatal
  // check leaves this helper but not the calling test, which runs on.
  ASSERT_FALSE(missing) << "missing in order: " << *missing << "\n" << proxy.describe();
}

// Looks just at the lines read so far and does not wait, so it belongs after the steps whose
// output could hold a secret.
void expectNoLineHolds(const TarnwickProcess& proxy, const std::vector<std::string>& secrets) {
  for (const std::string& line : proxy.lines())
    for (const std::string& secret : secrets) EXPECT_THAT(line, Not(HasSubstr(secret)));
}

// Follows one login from the posted form to the next page: the answer to the browser, the request
// the game saw, the console lines, the compressed old log, and the loaded settings copy in both
// the database and a script.
TEST(LoginRoad, AnEmptyPasswordLogsInOverHttpThroughTheUpstreamProxy) {
  TestServer game;  // the upstream proxy, answering for the game server behind it
  game.onRequest(gameAnswer);
  ProcessOptions options;
  options.env = {{"TARNWICK_SERVER", "http://game.test/"},
                 {"TARNWICK_USE_PROXY_SERVER", "127.0.0.1:" + std::to_string(game.port())}};
  TarnwickProcess proxy(TARNWICK_BINARY, options);
  // pcall turns a failed state lookup into a value that is printed, so the page still arrives and
  // its mark shows what went wrong. The mark goes in front of the page text.
  writeScripts(proxy.workDir(), {{"printer.lua",
                                  "return function(a) local ok, v = pcall(get_state, 'character', "
                                  "'from server') return '[printer ' .. tostring(v) .. ']' .. a.text end"}});
  std::filesystem::path oldLog = proxy.workDir().path() / "base/logs/raw/Tester-1.ascension-log.sqlite3";
  // A log of ascension 1 belongs to a finished run, as the character is in ascension 3, so the
  // login is expected to compress it. Its content need not be a real database for that.
  proxy.workDir().write("base/logs/raw/Tester-1.ascension-log.sqlite3", "log bytes");
  Browser browser(proxy.port());

  // The empty last argument sends no cookie, as from a browser that has not logged in yet.
  std::string raw = browser.request("POST", "/login.php", "loginname=Tester&password=&secure=0", "");
  // No printer mark stands before the body: a login that ends in a redirect is passed on without
  // the printer script. Both cookies stay separate headers.
  EXPECT_EQ(raw,
            "HTTP/1.1 302 \r\nLocation: /main.php\r\nSet-Cookie: PHPSESSID=newsess42; path=/; httponly\r\n"
            "Set-Cookie: appserver=www3\r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: "
            "no-cache\r\n\r\n" +
                std::string(kLoginPage))
      << proxy.describe();

  // The proxy also asks the game for status and action bar during a login, so the login posts are
  // picked out before they are counted.
  std::vector<RecordedRequest> posts;
  for (const RecordedRequest& r : game.requests())
    if (r.method == "POST" && r.path() == "/login.php") posts.push_back(r);
  ASSERT_EQ(posts.size(), 1u);
  // An HTTP proxy is sent the absolute URL as the request target, which shows that the post went
  // by way of the upstream proxy.
  EXPECT_EQ(posts[0].target, "http://game.test/login.php");
  EXPECT_EQ(posts[0].body, "loginname=Tester&password=&secure=0");
  EXPECT_EQ(posts[0].header("Cookie"), std::nullopt);

  // Cookies are printed by name alone, so the session id stays off the console.
  const std::string hdrs =
      "[(\"Location\",\"/main.php\"),(\"Set-Cookie\",\"PHPSESSID\"),(\"Set-Cookie\",\"appserver\")]";
  const std::string logPath =
      (proxy.workDir().path() / "base/logs/raw/").string() + "Tester-1.ascension-log.sqlite3";
  ASSERT_TRUE(proxy.waitForLine("compression ok, removing file " + logPath)) << proxy.describe();
  // The copy's turn count is 100 and there is no local one yet, hence "recent (100,Nothing)" and
  // the loading of all three parts. The session is named by the MD5 of its id.
  expectLinesInOrder(
      proxy, {"Logging in...", "posting login!", "Login fetch \"/login.php\", gave \"/login.php\"",
              "  DEBUG hdrs: " + hdrs, "DEBUG old_cookie: Nothing",
              "new_cookie: Just \"PHPSESSID; appserver\"", "DEBUG hdrs: " + hdrs, "login.php getting state",
              "New login: (Just \"" + md5hex("newsess42") + "\",http://game.test/,\"Tester\",3)",
              "Logging in as Tester (ascension 3)", "server settings are recent (100,Nothing)",
              "storing loaded settings.", "  loaded settings: [\"character\",\"ascension\",\"day\"]",
              "login.php redirect", "  DEBUG hdrs: " + hdrs, std::string("  DEBUG pt: ") + kLoginPage});
  // Checked apart from the login lines, so the order between the compression and the login stays
  // open.
  expectLinesInOrder(proxy, {"compressing " + logPath, "compressed " + logPath});
  // The line comes just before the log is removed.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(oldLog); }));
  EXPECT_TRUE(std::filesystem::exists(oldLog.string() + ".bz2"));
  // The settings copy reached the state database.
  EXPECT_EQ(characterValue(proxy, "from server", "1"), "1");

  // The browser goes on with the new cookie in the game session the login made: its state holds the
  // loaded copy and is not loaded again.
  raw = browser.get("/main.php", "PHPSESSID=newsess42; appserver=www3");
  // The 1 in the mark is the loaded value as a script sees it, read through the session the login
  // created.
  EXPECT_EQ(raw, kHtmlHead + "[printer 1]<html>page of /main.php</html>") << proxy.describe();
  bool sent = false;
  // The last request for the page decides, since each match overwrites the flag. The game must get
  // both cookies just as the browser sent them.
  for (const RecordedRequest& r : game.requests())
    if (r.path() == "/main.php") sent = r.header("Cookie") == "PHPSESSID=newsess42; appserver=www3";
  EXPECT_TRUE(sent);
  // A second load would have been printed before the answer.
  EXPECT_EQ(proxy.waitForLineCount("loading state from DB...", 2, 500ms), 1);
  expectNoLineHolds(proxy, {"newsess42", "www3"});
  EXPECT_EQ(proxy.errorOutput(), "");
}

// A failed login comes back as a page without a session cookie. The proxy must show that page and
// stop before it tries to read any state.
TEST(LoginRoad, ALoginWithoutACookieIsPrintedAndNeedsNoReadableState) {
  TestServer game;
  // Only the login post is replaced; the login form and every other path keep the shared answers.
  game.onRequest([](const RecordedRequest& r) {
    if (r.method == "POST" && r.path() == "/login.php") return Answer::text("<html>bad password</html>");
    return gameAnswer(r);
  });
  ProcessOptions options;
  options.env = {{"TARNWICK_SERVER", game.baseUrl() + "/"}};
  TarnwickProcess proxy(TARNWICK_BINARY, options);
  writeScripts(proxy.workDir(), {{"printer.lua", "return function(a) return '[printer]' .. a.text end"}});
  Browser browser(proxy.port());
  // No cookie: the state cannot be read, and the login still runs.
  std::string raw = browser.request("POST", "/login.php", "loginname=Tester&password=", "");
  // Unlike a redirect, this answer does go through the printer script, so the player sees an
  // ordinary page.
  EXPECT_EQ(raw, kHtmlHead + "[printer]<html>bad password</html>") << proxy.describe();
  expectLinesInOrder(proxy, {"Logging in...", "new_cookie: Nothing", "Error: No cookie from logging in!",
                             "  headers: []", "  url: " + game.baseUrl() + "/login.php"});
  EXPECT_EQ(proxy.countLines("login.php getting state"), 0);

  // Without a body "/login.php" is an ordinary page.
  EXPECT_EQ(browser.get("/login.php", ""), kHtmlHead + "[printer]<html>login form</html>");
  // The count is still the one from the post above, so the GET did not start a second login.
  EXPECT_EQ(proxy.countLines("Logging in..."), 1);
}

// A non-empty password must travel by https to the game's host, even though the configured server
// address is plain http on another port.
TEST(LoginRoad, APasswordLogsInOverTlsOnPort443) {
  TestCa ca;
  std::string why;
  // Port 443 is fixed because an https address without a port means that one. Binding it often
  // needs extra rights, so the test is skipped with the reason where that fails.
  std::unique_ptr<TestServer> tls = tlsServerOn443(ca.issue({"localhost"}, {"127.0.0.1"}), why);
  if (!tls) GTEST_SKIP() << "cannot listen on 127.0.0.1:443 here (" << why << ")";
  // The Location stands between the two cookies, so the comparison below can tell whether their
  // order is kept. X-Dropped must be missing from the browser's answer.
  tls->onRequest([](const RecordedRequest&) {
    Answer a = Answer::text(kLoginPage, 302);
    a.headers.emplace_back("Set-Cookie", "PHPSESSID=newsess42; path=/");
    a.headers.emplace_back("X-Dropped", "1");
    a.headers.emplace_back("Location", "/main.php");
    a.headers.emplace_back("Set-Cookie", "appserver=www3");
    return a;
  });
  TestServer game;
  game.onRequest(gameAnswer);
  // Declared before the proxy so that the directory, and the certificate file in it, outlives the
  // process that reads it.
  TempDir trust;
  std::filesystem::path caFile = trust.write("ca.pem", ca.certificatePem());
  ProcessOptions options;
  // SSL_CERT_FILE is the OpenSSL variable naming the trusted CA file; without it the certificate
  // from the test's own CA would not verify.
  options.env = {{"TARNWICK_SERVER", game.baseUrl() + "/"}, {"SSL_CERT_FILE", caFile.string()}};
  TarnwickProcess proxy(TARNWICK_BINARY, options);
  writeScripts(proxy.workDir());
  Browser browser(proxy.port());

  std::string raw = browser.request("POST", "/login.php", "loginname=Tester&password=hunter2", "");
  // The game's redirect target and its cookies, in the game's order: the browser follows to the game page.
  EXPECT_EQ(raw,
            "HTTP/1.1 302 \r\nSet-Cookie: PHPSESSID=newsess42; path=/\r\nLocation: /main.php\r\n"
            "Set-Cookie: appserver=www3\r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: "
            "no-cache\r\n\r\n" +
                std::string(kLoginPage))
      << proxy.describe();
  // Fatal on purpose, since the next line reads the first request and needs it to exist.
  ASSERT_EQ(tls->requestCount(), 1u);
  EXPECT_EQ(tls->requests()[0].body, "loginname=Tester&password=hunter2");
  // The plain server may be asked for the status and pages, but must not see the post that holds
  // the password.
  for (const RecordedRequest& r : game.requests()) EXPECT_NE(r.method + " " + r.path(), "POST /login.php");

  ASSERT_TRUE(proxy.waitForLineStartingWith("  DEBUG pt: "));
  // The response line names the configured http address although the post went over TLS.
  expectLinesInOrder(
      proxy, {"Logging in over https...", "posting https login!",
              "response: " + game.baseUrl() +
                  "/login.php | [(\"Set-Cookie\",\"PHPSESSID\"),(\"Location\",\"/main.php\"),"
                  "(\"Set-Cookie\",\"appserver\")]",
              "new_cookie: Just \"PHPSESSID; appserver\"", "login.php getting state",
              "New login: (Just \"" + md5hex("newsess42") + "\"," + game.baseUrl() + "/,\"Tester\",3)",
              std::string("  DEBUG pt: ") + kLoginPage});
  // The shipped scripts hand the page on unchanged here, so no mark is expected in front of it.
  EXPECT_EQ(browser.get("/main.php", "PHPSESSID=newsess42; appserver=www3"),
            kHtmlHead + "<html>page of /main.php</html>");
  expectNoLineHolds(proxy, {"newsess42", "www3", "hunter2"});
  EXPECT_EQ(proxy.errorOutput(), "");
}

// Two characters of one player, told apart by their session cookie: Grumpy (ascension 12, day 3) and Dora
// (ascension 5, day 2). A login POST sets the cookie of the character its "loginname" names; Dora's
// action-bar document holds a settings copy older than her local state.
struct TwoCharacters {
  struct Character {
    std::string name, cookie, status;
  };
  // Eleven finished ascensions make the current one 12, and with day 3 that gives the tables
  // ascension_12 and day_12_3 checked later.
  const Character grumpy{"Grumpy", "grumpy1",
                         "{\"status\":{\"name\":\"Grumpy\",\"turnsplayed\":900,\"ascensions\":11,"
                         "\"daysthisrun\":3,\"pwd\":\"grumpytok\"},\"inventory\":{}}"};
  // Four finished ascensions make the current one 5, so her values live in ascension_5 and a log
  // numbered 4 is a finished one.
  const Character dora{"Dora", "dora1",
                       "{\"status\":{\"name\":\"Dora\",\"turnsplayed\":500,\"ascensions\":4,"
                       "\"daysthisrun\":2,\"pwd\":\"doratok\"},\"inventory\":{}}"};
  // Its turn count of 400 is below the 500 seeded in her database, so the proxy must ignore this
  // copy. Were it loaded, "who" would read "Dora from the server" and the later checks would fail.
  const std::string doraActionbar =
      "{\"tarnwick state\":{\"character\":{\"name\":\"Dora\",\"state\":\"fromList [(\\\"who\\\","
      "\\\"Dora from the server\\\")]\"},\"ascension\":{\"ascension\":\"5\",\"state\":\"fromList []\"},"
      "\"day\":{\"ascension-day\":\"5-2\",\"state\":\"fromList "
      "[]\"},\"timestamp\":{\"turnsplayed\":\"400\"}}}";

  // The result points into this object and is null when the request carries neither session id, so
  // callers must test it before use.
  const Character* byCookie(const RecordedRequest& r) const {
    std::string cookie = r.header("Cookie").value_or("");
    for (const Character* c : {&grumpy, &dora})
      if (cookie.find("PHPSESSID=" + c->cookie) != std::string::npos) return c;
    return nullptr;
  }

  Answer answer(const RecordedRequest& r) const {
    std::string path = r.path();
    const Character* who = byCookie(r);
    if (path == "/login.php" && r.method == "POST") {
      // The form, not the cookie, decides who logs in, so a post for Dora under Grumpy's cookie
      // gets Dora's new session. A body without her name counts as Grumpy.
      const Character& c = r.body.find("loginname=Dora") != std::string::npos ? dora : grumpy;
      Answer a = redirectAnswer("/main.php");
      a.headers.emplace_back("Set-Cookie", "PHPSESSID=" + c.cookie + "; path=/");
      a.headers.emplace_back("Set-Cookie", "appserver=www3");
      return a;
    }
    if (path == "/api.php") return who ? Answer::text(who->status) : redirectAnswer("/login.php");
    // Without a known session who is null, which matches neither character, so the answer is the
    // empty object.
    if (path == "/actionbar.php")
      return Answer::text(r.method == "GET" && who == &dora ? doraActionbar : "{}");
    return Answer::text("<html>page of " + path + "</html>");
  }
};

// The rows of a state table of a character's database, in name order.
std::vector<DbRow> stateTable(const TarnwickProcess& proxy, const std::string& charname,
                              const std::string& table, const std::vector<DbRow>& want) {
  // When the wanted rows do not turn up in time, the last ones read are returned, so the caller
  // repeats the expectation to get a readable difference.
  return queryCopyWhen(proxy.workDir().path() / ("base/state/character-" + charname + ".state.sqlite3"),
                       "SELECT name, value FROM " + table + " ORDER BY name;",
                       [&](const std::vector<DbRow>& rows) { return rows == want; });
}

// The danger tested is a session of one character being used to write into the other's database.
// Each therefore gets a distinct value under the same names, "who" and "quest", and any mixing
// would show.
TEST(LoginRoad, LoggingInAsAnotherCharacterWithTheOldCookieLeavesBothCharactersStateIntact) {
  TwoCharacters game;
  TestServer server;
  // The handler holds a reference to game, which is declared before the server and so is destroyed
  // after it.
  server.onRequest([&game](const RecordedRequest& r) { return game.answer(r); });
  ProcessOptions options;
  options.env = {{"TARNWICK_SERVER", server.baseUrl() + "/"}};
  TarnwickProcess proxy(TARNWICK_BINARY, options);
  writeScripts(proxy.workDir(), {{"printer.lua",
                                  "return function(a) local ok, v = pcall(get_state, 'character', 'who') "
                                  "return '[' .. tostring(v) .. ']' .. a.text end"}});
  // Dora played before: her own state database, and a finished log of her fourth ascension.
  const std::filesystem::path base = proxy.workDir().path() / "base";
  std::filesystem::create_directories(base / "state");
  const std::string doraDb = (base / "state/character-Dora.state.sqlite3").string();
  // Seeded before the first request, so her login finds existing state. The second statement's
  // turn count is what the server copy is measured against, and the doubled quote in the last one
  // stands for a single apostrophe.
  for (const char* sql :
       {"CREATE TABLE character(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));",
        "INSERT INTO character VALUES('who', 'Dora herself'), ('turnsplayed last state change', '500');",
        "CREATE TABLE ascension_5(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));",
        "INSERT INTO ascension_5 VALUES('quest', 'Dora''s quest');"})
    queryFile(doraDb, sql);
  proxy.workDir().write("base/logs/raw/Dora-4.ascension-log.sqlite3", "log bytes");
  Browser browser(proxy.port());
  const std::string grumpyCookie = "PHPSESSID=grumpy1; appserver=www3";
  const std::string doraCookie = "PHPSESSID=dora1; appserver=www3";

  ASSERT_THAT(browser.request("POST", "/login.php", "loginname=Grumpy&password=", ""),
              StartsWith("HTTP/1.1 302 "))
      << proxy.describe();
  // Uses the pwd value from Grumpy's status, since a change with any other is refused. The answers
  // are not looked at; the next page and the table check further down show that both changes
  // arrived.
  const std::string set = "/custom-settings?pwd=grumpytok&action=set+state&stateset=";
  browser.get(set + "character&name=who&value=Grumpy+himself", grumpyCookie);
  browser.get(set + "ascension&name=quest&value=Grumpy%27s+quest", grumpyCookie);
  // Confirms that Grumpy's value is in his session before the second login could disturb it.
  EXPECT_EQ(browser.get("/main.php", grumpyCookie),
            kHtmlHead + "[Grumpy himself]<html>page of /main.php</html>");

  // Dora logs in while the browser still sends Grumpy's cookie.
  std::string raw = browser.request("POST", "/login.php", "loginname=Dora&password=", grumpyCookie);
  EXPECT_EQ(raw,
            "HTTP/1.1 302 \r\nLocation: /main.php\r\nSet-Cookie: PHPSESSID=dora1; path=/\r\n"
            "Set-Cookie: appserver=www3\r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: "
            "no-cache\r\n\r\n")
      << proxy.describe();
  // The copy's 400 is compared with the local 500 and found old, so the loaded settings are
  // "Nothing" and her own values stay.
  expectLinesInOrder(proxy,
                     {"DEBUG old_cookie: Just \"PHPSESSID; appserver\"", "login.php getting state",
                      "New login: (Just \"" + md5hex("dora1") + "\"," + server.baseUrl() + "/,\"Dora\",5)",
                      "Logging in as Dora (ascension 5)", "server settings are old (400,Just \"500\")",
                      "  loaded settings: [\"Nothing\"]", "login.php redirect"});
  // Still the one line from his own login: Dora's login did not open his state again.
  EXPECT_EQ(proxy.countLines("Logging in as Grumpy (ascension 12)"), 1);
  // The compression ran for Dora's finished logs.
  EXPECT_TRUE(proxy.waitForLine("compression ok, removing file " + (base / "logs/raw/").string() +
                                "Dora-4.ascension-log.sqlite3"))
      << proxy.describe();

  // Dora's tables hold her own values; Grumpy's database holds his tables and no table of Dora's session.
  EXPECT_EQ(stateTable(proxy, "Dora", "character",
                       {{"turnsplayed last state change", "500"}, {"who", "Dora herself"}}),
            (std::vector<DbRow>{{"turnsplayed last state change", "500"}, {"who", "Dora herself"}}));
  EXPECT_EQ(stateTable(proxy, "Dora", "ascension_5", {{"quest", "Dora's quest"}}),
            (std::vector<DbRow>{{"quest", "Dora's quest"}}));
  // The session table's name ends in the MD5 of the session id. An extra table for Dora's
  // ascension, day or session would make the list differ.
  const std::vector<DbRow> grumpyTables = {
      {"ascension_12"}, {"character"}, {"day_12_3"}, {"session_12_3_" + md5hex("grumpy1")}};
  EXPECT_EQ(queryCopyWhen(base / "state/character-Grumpy.state.sqlite3",
                          "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;",
                          [&](const std::vector<DbRow>& rows) { return rows == grumpyTables; }),
            grumpyTables);
  EXPECT_EQ(stateTable(proxy, "Grumpy", "ascension_12", {{"quest", "Grumpy's quest"}}),
            (std::vector<DbRow>{{"quest", "Grumpy's quest"}}));

  // Each cookie goes on with its own character's state.
  EXPECT_EQ(browser.get("/main.php", doraCookie), kHtmlHead + "[Dora herself]<html>page of /main.php</html>");
  EXPECT_EQ(browser.get("/main.php", grumpyCookie),
            kHtmlHead + "[Grumpy himself]<html>page of /main.php</html>");
  expectNoLineHolds(proxy, {"grumpy1", "dora1"});
  EXPECT_EQ(proxy.errorOutput(), "");
}

// A browser session that is logged in (cookie abc123), with the shipped scripts unless the test names
// its own.
class CustomPages {
 public:
  // The proxy is made from options(), and the scripts are written afterwards, so they must not be
  // needed until the first request.
  explicit CustomPages(const std::map<std::string, std::string>& scripts = {})
      : proxy_(TARNWICK_BINARY, options()) {
    writeScripts(proxy_.workDir(), scripts);
  }
  ProcessOptions options() {
    // The handler is set while the options are built, so the game can already answer when the
    // proxy is made. This relies on game being declared before proxy_.
    game.onRequest(gameAnswer);
    ProcessOptions o;
    o.env = {{"TARNWICK_SERVER", game.baseUrl() + "/"}};
    return o;
  }
  TarnwickProcess& proxy() { return proxy_; }
  // Each call makes a fresh object that holds just the port, so copies are independent of this
  // fixture's lifetime as C++ objects, though not of its process.
  Browser browser() const { return Browser(proxy_.port()); }
  TestServer game;

 private:
  TarnwickProcess proxy_;
};

// Goes through refused, accepted, incomplete and removing changes to one setting, and reads the
// database between them, because the page's text is the same for every accepted request.
TEST(CustomPagesRoad, TheSettingsPageChangesOneValueOnlyWithTheRightPwd) {
  CustomPages pages;
  Browser browser = pages.browser();
  const std::string change = "action=set+state&stateset=character&name=" + kAutomationName;
  const std::string invalid = kHtmlHead + "Invalid pwd field";
  const std::string settingsPage = kHtmlHead + "Empty page.";  // the shipped printer leaves the placeholder

  EXPECT_EQ(browser.get("/custom-settings?pwd=wrong&" + change + "&value=no"), invalid)
      << pages.proxy().describe();
  // A missing pwd is refused with the same page as a wrong one.
  EXPECT_EQ(browser.get("/custom-settings?" + change + "&value=no"), invalid);
  // The query's pwd is the one compared.
  EXPECT_EQ(browser.request("POST", "/custom-settings?pwd=wrong", "pwd=pwdtoken&" + change + "&value=no"),
            invalid);
  // Absent after three refused requests: none of them wrote the value.
  EXPECT_EQ(characterValue(pages.proxy(), "setting: run automation scripts", std::nullopt), std::nullopt);

  // The pwd stands in the query and the change in the body, so the page takes the action's fields
  // from the posted form as well.
  EXPECT_EQ(browser.request("POST", "/custom-settings?pwd=pwdtoken", change + "&value=no"), settingsPage);
  EXPECT_EQ(characterValue(pages.proxy(), "setting: run automation scripts", "no"), "no");
  EXPECT_EQ(browser.get("/custom-settings?pwd=pwdtoken&" + change), settingsPage);  // no value: unchanged
  EXPECT_EQ(browser.get("/custom-settings?pwd=pwdtoken"), settingsPage);
  EXPECT_EQ(characterValue(pages.proxy(), "setting: run automation scripts", "no"), "no");
  // An empty value removes the row, whereas leaving the field out, as above, keeps it. The check
  // that follows therefore expects no value.
  EXPECT_EQ(browser.get("/custom-settings?pwd=pwdtoken&" + change + "&value="), settingsPage);
  EXPECT_EQ(characterValue(pages.proxy(), "setting: run automation scripts", std::nullopt), std::nullopt);

  // An unknown action ends in a plain-text error that names it, not in the settings page.
  EXPECT_EQ(browser.get("/custom-settings?pwd=pwdtoken&action=bogus"),
            "HTTP/1.1 500 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
            "Error:\n\nInternalError \"Custom settings action not recognized: bogus\"");
  // The proxy answers these pages itself, so the game must not have seen the path, whether the
  // request was accepted or refused.
  for (const RecordedRequest& r : pages.game.requests()) EXPECT_NE(r.path(), "/custom-settings");
  EXPECT_EQ(pages.proxy().errorOutput(), "");
}

// Covers the refusal and the list of logs, which is shown even though the request asks for a log
// that does not exist.
TEST(CustomPagesRoad, TheLogPageNeedsThePwd) {
  CustomPages pages;
  Browser browser = pages.browser();
  // One byte is enough, as the list is made from the file name: "Tester-2" becomes the character
  // Tester with a link labelled 2.
  pages.proxy().workDir().write("base/logs/raw/Tester-2.ascension-log.sqlite3", "x");
  EXPECT_EQ(browser.get("/custom-logs"), kHtmlHead + "Invalid pwd field");
  EXPECT_EQ(
      browser.get("/custom-logs?pwd=pwdtoken&which=Tester-7"),
      kHtmlHead +
          "<html><body>Click on a log to parse it. Parsing a log takes several minutes, and the format and "
          "features are still being developed.<table>\n<tr><td>Tester</td><td><a "
          "href=\"custom-logs?which=Tester-2&pwd=pwdtoken\">2</a></td></tr>\n</table></body></html>");
}

// Counts script instances by the marks they leave in files, one x per setup or close. That tells a
// reused instance from a new one even when the pages look the same.
TEST(CustomPagesRoad, ClearingTheScriptCacheClosesTheInstancesAndLetsScriptsDownloadAgain) {
  // The block script takes away the instance's right to submit pages, a state that lasts as long
  // as the instance does. That makes the reuse visible from outside.
  CustomPages pages(
      {{"process-page.lua", instanceMarkingScript("process", "return function(a) return a.text end")},
       {"intercept.lua", instanceMarkingScript("intercept", R"(return function(a)
  if a.requestpath == "/block.php" then block_lua_scripting() return "blocked", "/block.php" end
  return submit_page("GET", a.requestpath)
end)")}});
  Browser browser = pages.browser();
  const TempDir& dir = pages.proxy().workDir();
  const std::string page = kHtmlHead + "<html>page of /main.php</html>";

  EXPECT_EQ(browser.get("/main.php"), page) << pages.proxy().describe();
  EXPECT_EQ(browser.get("/block.php"), kHtmlHead + "blocked");
  // The same request worked before /block.php; it fails now because the blocked instance is used
  // again.
  std::string blocked = browser.get("/main.php");
  EXPECT_THAT(blocked, AllOf(StartsWith(kHtmlHead), HasSubstr("intercept.lua error: "),
                             HasSubstr("Scripted file downloads blocked.")));
  // One setup for three requests, and no close mark yet: the instance was kept between them.
  EXPECT_EQ(dir.read("setup-intercept.txt"), "x");
  EXPECT_EQ(dir.read("closed-intercept.txt"), "");

  // A wrong pwd clears nothing.
  EXPECT_EQ(browser.get("/custom-clear-lua-script-cache?pwd=wrong"), kHtmlHead + "Invalid pwd field");
  // The page is still blocked, so the refused request left the old instance in use.
  EXPECT_THAT(browser.get("/main.php"), HasSubstr("Scripted file downloads blocked."));

  EXPECT_EQ(browser.get("/custom-clear-lua-script-cache?pwd=pwdtoken"),
            kHtmlHead + "Cleared Lua script cache.");
  // The close marks are read right after the answer without waiting, so the instances must be
  // closed before the page is sent.
  EXPECT_EQ(dir.read("closed-intercept.txt"), "x");
  EXPECT_EQ(dir.read("closed-process.txt"), "x");
  // Works again because a newly made intercept instance carries no block.
  EXPECT_EQ(browser.get("/main.php"), page);
  // A second x each: both scripts were set up once more after the clearing, and just once.
  EXPECT_EQ(dir.read("setup-intercept.txt"), "xx");
  EXPECT_EQ(dir.read("setup-process.txt"), "xx");
  EXPECT_EQ(pages.proxy().errorOutput(), "");
}

}  // namespace
}  // namespace tarnwick::test

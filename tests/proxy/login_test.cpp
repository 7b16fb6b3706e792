// The forwarded login on a real game session: its connection channel and one-shot requests go to a test
// server as the game (over TLS on port 443 for the https login), its state database is a real SQLite
// file, and the printer script runs in a temp working directory.
#include "proxy/login.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/show.hpp"
#include "core/util.hpp"
#include "http/conn_chan.hpp"
#include "proxy/page_handler.hpp"
#include "proxy/tarnwick_server.hpp"
#include "support/base_dir.hpp"
#include "support/login_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/test_server.hpp"
#include "support/test_tls.hpp"

namespace tarnwick::test {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Two finished ascensions make the current run number 3, the number expected in the console lines
// and the state key; day 5 comes from daysthisrun.
const std::string kStatus =
    "{\"status\":{\"name\":\"Tester\",\"turnsplayed\":100,\"ascensions\":2,\"daysthisrun\":5,\"pwd\":\"tok\"}"
    ","
    "\"inventory\":{}}";

// Each value is cut at its first semicolon, and the rest are joined in header order with "; ".
// "a=1;b=2; path=/" thus gives only a=1. An empty Set-Cookie gives an empty cookie, which is not
// the same as having none.
TEST(NewLoginCookie, JoinsTheSetCookieValuesCutBeforeTheirAttributes) {
  struct Case {
    Headers headers;
    std::optional<std::string> cookie;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"Location", "/main.php"}}, std::nullopt},
      {{{"set-cookie", "a=1"}, {"SET-COOKIE", "b=2"}}, std::nullopt},  // the name is compared exactly
      {{{"Set-Cookie", "PHPSESSID=abc; path=/"}, {"Location", "/x"}, {"Set-Cookie", "appserver=www3"}},
       "PHPSESSID=abc; appserver=www3"},
      {{{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}, "a=1; b=2"},
      {{{"Set-Cookie", "a=1;b=2; path=/"}}, "a=1"},
      {{{"Set-Cookie", ""}}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(newLoginCookie(c.headers), c.cookie) << show(c.headers);
}

// This form goes to the console, so it must leave out the values: whoever holds the session value
// can act as the player.
TEST(NewLoginCookie, ItsTextFormShowsCookieNamesOnly) {
  EXPECT_EQ(showCookieNames(std::nullopt), "Nothing");
  EXPECT_EQ(showCookieNames("PHPSESSID=abc123"), "Just \"PHPSESSID\"");
  EXPECT_EQ(showCookieNames("PHPSESSID=abc; appserver=www3"), "Just \"PHPSESSID; appserver\"");
  EXPECT_EQ(showCookieNames(""), "Just \"\"");
}

// The login answer's headers in order, then the answer's own.
const Headers kLoginAnswerHeaders = {{"Location", "/main.php"},
                                     {"Set-Cookie", "PHPSESSID=newsess42; path=/; httponly"},
                                     {"Set-Cookie", "appserver=www3"},
                                     {"Content-Type", "text/html; charset=UTF-8"},
                                     {"Cache-Control", "no-cache"}};

// The final line feed adds no empty last line, so lines.back() is the last text actually printed.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A game session as a request thread would make it, on a test server that plays the game (also named by
// TARNWICK_SERVER, so the new cookie's session is made the same way): "/login.php" gives the canned login
// answer, "/api.php" the status for the new cookie only, "/actionbar.php" the document of the test.
class LoginTest : public testing::Test {
 protected:
  // The old directory is noted before the body changes it.
  LoginTest() : oldCwd_(std::filesystem::current_path()) {
    work_.write(
        "scripts/printer.lua",
        "return function(a) return '[printer ' .. a.path .. ' ' .. a.raw_input_params .. ']' .. a.text end");
    std::filesystem::current_path(work_.path());
    game_.onRequest([this](const RecordedRequest& r) { return answer(r); });
    // The default answer; a test writes another one to change what the next login gets.
    loginAnswer_.write(loginAnswer());

    // The server's maps and channel opener have to be in place before the session is created and
    // before the context is taken from the server below.
    server_.openChannel = [](const std::string& target) { return openConnChan(target); };
    server_.sessionsMap = std::make_shared<SessionsMap>();
    server_.openLogDbs = std::make_shared<OpenDbs>(OpenDbs::Kind::log);
    server_.openStateDbs = std::make_shared<OpenDbs>(OpenDbs::Kind::state);
    // The session of a browser without a cookie, which is where the job starts. The login itself
    // has to lead to a different one.
    session_ = findOrCreateSession(server_, SessionKey{std::nullopt, target()}, target());
    global_.sessionContext = sessionContextOf(server_);
    global_.timingDepth = std::make_shared<std::atomic<int>>(0);
    global_.luaScriptingBlocked = std::make_shared<std::atomic<bool>>(false);
    global_.shutdownFlag = std::make_shared<std::atomic<bool>>(false);
  }
  // Runs before the members are destroyed, so the process has left the temp directory by the time
  // it is removed. The error code form is used because a destructor must not throw.
  ~LoginTest() override {
    std::error_code ignored;
    std::filesystem::current_path(oldCwd_, ignored);
  }

  // The status is given only for the new cookie, and other callers are sent to the login page. A
  // state that loads therefore proves the login went on with the cookie it had just received.
  Answer answer(const RecordedRequest& r) {
    std::string path = r.path();
    bool loggedIn = r.header("Cookie").value_or("").find("PHPSESSID=newsess42") != std::string::npos;
    if (path == "/login.php")
      return r.method == "POST" ? loginAnswer_.read() : Answer::text("<html>login form</html>");
    if (path == "/api.php") return loggedIn ? Answer::text(status_.read()) : redirectAnswer("/login.php");
    if (path == "/actionbar.php") return Answer::text(r.method == "POST" ? "{}" : "{\"game\":1}");
    return Answer::text("<html>" + path + "</html>");
  }

  // The trailing slash matters: this text is part of the session key, and paths are appended to it
  // directly.
  std::string target() const { return game_.baseUrl() + "/"; }

  // The game session a request with this PHPSESSID value finds.
  ServerSessionType sessionOf(const std::string& sessionValue) const {
    // Sessions are keyed by the MD5 of the session value, not by the value. at() throws when the
    // login has not created the session, which fails the test.
    return server_.sessionsMap->read().entries.at(SessionKey{md5hex(sessionValue), target()}).session;
  }

  // The job's context as the request thread builds it.
  RefType jobRef(std::optional<std::string> cookie = std::nullopt) const {
    // The connection uses the channels and data of session_, so anything the login wrongly stored
    // for the old session would show there.
    ConnectionType connection;
    connection.cookie = std::move(cookie);
    connection.userAgent = "tarnwick-test";
    connection.baseUri = mkUri(target());
    connection.connRef = session_.pageConnRef;
    connection.connTag = "s";
    connection.requestChan = session_.pageRequestChan;
    RefType ref;
    // Both log slots share one channel.
    ref.logstuff = LogRefStuff{logChan_, logChan_};
    ref.otherstuffSlot = OtherRefStuff{std::move(connection), session_.serverSessionData};
    ref.globalstuff = global_;
    return ref;
  }

  // The console lines of a login with this form, and its answer (or the failure's text in `failure`).
  std::vector<std::string> login(const Params& form, HttpResponse& answer, std::string* failure = nullptr) {
    // The form is passed twice below, as the request's parameters and as the raw input that the
    // printer script gets to see.
    RefType ref = jobRef();
    RefType newRef = makeRef(ref);
    testing::internal::CaptureStdout();
    try {
      answer = loginHandler(mkUri("/login.php"), form, ref, newRef, form);
    } catch (...) {
      // A test that expects no failure gets the exception itself, but the capture is ended first,
      // since otherwise later tests would print into it.
      if (failure == nullptr) {
        testing::internal::GetCapturedStdout();
        throw;
      }
      *failure = currentExceptionText();
    }
    return linesOf(testing::internal::GetCapturedStdout());
  }

  // The game server's requests of a method for a path.
  std::vector<RecordedRequest> requestsFor(const std::string& method, const std::string& path) const {
    // Gives copies in order of arrival, so a count taken before a login can be compared with one
    // taken after it.
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : game_.requests())
      if (r.path() == path && r.method == method) out.push_back(r);
    return out;
  }

  ScopedBaseDir base_;
  TempDir work_;
  std::filesystem::path oldCwd_;
  TestServer game_;
  // Built from game_'s address, so it has to stay declared after game_.
  ScopedEnvVar serverSetting_{"TARNWICK_SERVER", game_.baseUrl() + "/"};
  ScopedEnvVar noUpstream_{"TARNWICK_USE_PROXY_SERVER", std::nullopt};
  // The answer and the status can be rewritten between two logins of the same test.
  Cell<Answer> loginAnswer_;
  Cell<std::string> status_{kStatus};
  ProxyServer server_;
  ServerSessionType session_;
  GlobalRefStuff global_;
  std::shared_ptr<LogChan> logChan_ = std::make_shared<LogChan>();
};

TEST_F(LoginTest, AnEmptyPasswordLogsInOverHttpAndRedirectsWithTheGameServersHeaders) {
  // A finished log of an earlier ascension: compressed in the background after the login.
  std::string oldLog = getFilePath("sqlite3 log", "Tester-1.ascension-log.sqlite3");
  { std::ofstream(oldLog) << "log bytes"; }

  HttpResponse answer;
  // The secure and challenge fields have no meaning for the handler here; they must reach the game
  // as they came.
  std::vector<std::string> lines =
      login({{"loginname", "Tester"}, {"password", ""}, {"secure", "0"}, {"challenge", "c1"}}, answer);

  EXPECT_EQ(answer.code, (StatusCode{3, 0, 2}));
  EXPECT_EQ(answer.reason, "");
  EXPECT_EQ(answer.headers, kLoginAnswerHeaders);
  // The body is a fixed page, not the one the game sent through the printer, since the browser
  // moves on to Location anyway.
  EXPECT_EQ(answer.body, kLoginPage);

  // The form reached the game server once, unchanged, without a cookie.
  std::vector<RecordedRequest> posts = requestsFor("POST", "/login.php");
  // Exactly one: a login must not be posted a second time.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].body, "loginname=Tester&password=&secure=0&challenge=c1");
  EXPECT_EQ(posts[0].header("Cookie"), std::nullopt);
  // The state check, the status and the settings copy went with the new cookie.
  std::vector<RecordedRequest> actionbar = requestsFor("GET", "/actionbar.php");
  ASSERT_EQ(actionbar.size(), 1u);
  EXPECT_EQ(actionbar[0].header("Cookie"), "PHPSESSID=newsess42; appserver=www3");

  // The header list as logged: Location in full, cookies by name only, other headers not at all.
  const std::string hdrs =
      "[(\"Location\",\"/main.php\"),(\"Set-Cookie\",\"PHPSESSID\"),(\"Set-Cookie\",\"appserver\")]";
  // Lines about the compression come from its own thread and can land anywhere between the others,
  // so they are taken out before the exact order is compared.
  std::vector<std::string> handlerLines;
  for (const std::string& line : lines)
    if (line.rfind("compress", 0) != 0) handlerLines.push_back(line);
  EXPECT_THAT(handlerLines,
              ElementsAreArray(std::vector<std::string>{
                  "Logging in...",
                  "posting login!",
                  "Login fetch \"/login.php\", gave \"/login.php\"",
                  "  DEBUG hdrs: " + hdrs,
                  "DEBUG old_cookie: Nothing",
                  "new_cookie: Just \"PHPSESSID; appserver\"",
                  "DEBUG hdrs: " + hdrs,
                  "loading state from DB...",
                  "opening state db: character-Tester.state.sqlite3",
                  "DB:Retrieving session data...",
                  "DB:retrieved name=Tester",
                  "login.php getting state",
                  "New login: (Just \"" + md5hex("newsess42") + "\"," + target() + ",\"Tester\",3)",
                  "Logging in as Tester (ascension 3)",
                  "  loaded settings: nothing",
                  "login.php redirect",
                  "  DEBUG hdrs: " + hdrs,
                  std::string("  DEBUG pt: ") + kLoginPage,
              }));
  // Checked on all lines, those of the compression included: no cookie value may reach the
  // console.
  for (const std::string& line : lines)
    EXPECT_THAT(line, AllOf(Not(HasSubstr("newsess42")), Not(HasSubstr("www3"))));

  // The state was loaded in the game session a request with the new cookie finds; the job's own session
  // (no cookie) is left as it was.
  std::optional<LoadedState> state = sessionOf("newsess42").serverSessionData.stateRef->read();
  // An assertion that ends the test, because the lines below dereference the state.
  ASSERT_TRUE(state.has_value());
  // The key is made of name, ascension 2 + 1 = 3, day 5 and the hashed session value.
  EXPECT_EQ(state->first, (StateKey{"Tester", 3, 5, md5hex("newsess42")}));
  EXPECT_EQ(state->second.session.at("pwd"), "tok");
  EXPECT_FALSE(session_.serverSessionData.stateRef->read().has_value());
  EXPECT_FALSE(session_.serverSessionData.characterInfo->read().has_value());

  // The compression thread runs on its own and finishes with the log replaced by its .bz2 file.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls for at most ten seconds. The check after the loop turns a timeout into a failure, and a
  // fast run is not slowed down.
  while (std::filesystem::exists(oldLog) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(std::filesystem::exists(oldLog));
  EXPECT_TRUE(std::filesystem::exists(oldLog + ".bz2"));
}

// Plain http is chosen only when the first field named exactly "password" is there and empty. A
// missing field or one spelled "Password" goes over https, so doubt falls on the encrypted side.
TEST_F(LoginTest, ThePasswordFieldChoosesHttpOrHttps) {
  struct Case {
    Params form;
    bool http;
  };
  const Case cases[] = {
      {{{"loginname", "Tester"}, {"password", ""}}, true},
      {{{"loginname", "Tester"}}, false},
      {{{"loginname", "Tester"}, {"password", "hunter2"}}, false},
      {{{"password", ""}, {"password", "hunter2"}}, true},  // the first one decides
      {{{"password", "hunter2"}, {"password", ""}}, false},
      {{{"Password", ""}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(show(c.form));
    // The game server keeps its requests over all cases, so each case looks at the difference.
    size_t before = requestsFor("POST", "/login.php").size();
    HttpResponse answer;
    // A text no exception gives, so an untouched value shows that the login came back normally.
    std::string failure = "no failure";
    std::vector<std::string> lines = login(c.form, answer, &failure);
    // Guards the access to lines[0].
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], c.http ? "Logging in..." : "Logging in over https...");
    // A failed https login must not fall back to http, which would send the password in the clear.
    EXPECT_EQ(requestsFor("POST", "/login.php").size(), before + (c.http ? 1 : 0));
    // Nobody this test trusts answers TLS on 443: the failed login request itself passes on.
    if (!c.http) {
      EXPECT_NE(failure, "no failure");
    }
    for (const std::string& line : lines) EXPECT_THAT(line, Not(HasSubstr("hunter2")));
  }
}

TEST_F(LoginTest, WithoutACookieTheLoginAnswerIsPrintedAndTheSessionStaysAsItWas) {
  Answer refused = Answer::text("<html>bad password</html>");
  // A header that neither the log lines nor the answer to the browser may pass on.
  refused.headers.emplace_back("X-Other", "1");
  loginAnswer_.write(refused);
  HttpResponse answer;
  std::vector<std::string> lines = login({{"loginname", "Tester"}, {"password", ""}}, answer);
  EXPECT_EQ(answer.code, (StatusCode{2, 0, 0}));
  EXPECT_THAT(answer.headers, ElementsAre(Header{"Content-Type", "text/html; charset=UTF-8"},
                                          Header{"Cache-Control", "no-cache"}));
  // The printer has worked on the page, with the password field visible as empty in the
  // parameters.
  EXPECT_EQ(answer.body,
            "[printer /login.php [(\"loginname\",\"Tester\"),(\"password\",\"\")]]<html>bad password</html>");
  EXPECT_THAT(
      lines,
      ElementsAre("Logging in...", "posting login!", "Login fetch \"/login.php\", gave \"/login.php\"",
                  "  DEBUG hdrs: []", "DEBUG old_cookie: Nothing", "new_cookie: Nothing", "DEBUG hdrs: []",
                  "Error: No cookie from logging in!", "  headers: []", "  url: " + target() + "login.php"));
  // No state and no actionbar request: without a cookie the handler stops before loading anything.
  EXPECT_FALSE(session_.serverSessionData.stateRef->read().has_value());
  EXPECT_TRUE(requestsFor("GET", "/actionbar.php").empty());

  // A redirect without cookies keeps its Location in the printed answer.
  loginAnswer_.write(redirectAnswer("/login.php?bad=1"));
  // The same answer object is used again, so what follows checks only what this second login
  // stored in it.
  lines = login({{"password", ""}}, answer);
  EXPECT_THAT(lines, Contains("  headers: [(\"Location\",\"/login.php?bad=1\")]"));
  EXPECT_THAT(answer.headers, ElementsAre(Header{"Location", "/login.php?bad=1"},
                                          Header{"Content-Type", "text/html; charset=UTF-8"},
                                          Header{"Cache-Control", "no-cache"}));
}

// The cookie is accepted but the state cannot be loaded. The browser still gets the game's
// headers, new cookie included, with status 200 instead of the redirect.
TEST_F(LoginTest, AFailureAfterTheCookieAnswersTheLoginPageWithItsHeaders) {
  status_.write("<html>maintenance</html>");  // api.php answers no JSON
  std::string oldLog = getFilePath("sqlite3 log", "Tester-1.ascension-log.sqlite3");
  { std::ofstream(oldLog) << "log bytes"; }
  HttpResponse answer;
  std::vector<std::string> lines = login({{"password", ""}}, answer);
  EXPECT_EQ(answer.code, (StatusCode{2, 0, 0}));
  EXPECT_EQ(answer.headers, kLoginAnswerHeaders);
  EXPECT_EQ(answer.body, kLoginPage);
  EXPECT_THAT(
      lines,
      Contains(HasSubstr("loadstate exception: Error loading API, page returned: <html>maintenance</html>")));
  EXPECT_THAT(lines, Contains("login.php getting state"));
  // The exception ends in the last console line and not at the caller.
  EXPECT_EQ(lines.back(),
            "Error: Failed to log in. Exception: Error loading API, page returned: <html>maintenance</html>");
  EXPECT_THAT(lines, Not(Contains("login.php redirect")));
  // That something does not happen cannot be waited for, so a thread started by mistake is given
  // 200 ms to remove the log.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(std::filesystem::exists(oldLog));  // no compression was started
}

TEST_F(LoginTest, ANonEmptyPasswordLogsInOverTlsOnPort443) {
  TestCa ca;
  std::string why;
  // The certificate names both the host name and the address, so it fits whichever of them the
  // game's address uses.
  std::unique_ptr<TestServer> tls = tlsServerOn443(ca.issue({"localhost"}, {"127.0.0.1"}), why);
  // Port 443 usually needs special rights, so the test is skipped where it cannot be opened, and
  // the reason is shown.
  if (!tls) GTEST_SKIP() << "cannot listen on 127.0.0.1:443 here (" << why << ")";
  TrustedCa trusted(ca);
  // This server only answers the login. The status and the actionbar still come from the plain
  // game server, which knows the same cookie.
  tls->onRequest([](const RecordedRequest&) {
    Answer a = redirectAnswer("/main.php", kLoginPage);
    a.headers.emplace_back("Set-Cookie", "PHPSESSID=newsess42; path=/");
    return a;
  });

  HttpResponse answer;
  std::vector<std::string> lines = login({{"loginname", "Tester"}, {"password", "hunter2"}}, answer);
  // Makes sure a request is there before the first one is read.
  ASSERT_TRUE(tls->waitForRequests(1));
  RecordedRequest post = tls->requests()[0];
  EXPECT_EQ(post.method, "POST");
  // The request names the game's full plain address although it travels over TLS on another port.
  EXPECT_EQ(post.target, target() + "login.php");
  EXPECT_EQ(post.body, "loginname=Tester&password=hunter2");
  EXPECT_TRUE(requestsFor("POST", "/login.php").empty());  // nothing went over plain http

  EXPECT_EQ(answer.code, (StatusCode{3, 0, 2}));
  // The browser follows the game's redirect with the new cookie.
  EXPECT_THAT(
      answer.headers,
      ElementsAre(Header{"Location", "/main.php"}, Header{"Set-Cookie", "PHPSESSID=newsess42; path=/"},
                  Header{"Content-Type", "text/html; charset=UTF-8"}, Header{"Cache-Control", "no-cache"}));
  EXPECT_EQ(answer.body, kLoginPage);
  const std::string hdrs = "[(\"Location\",\"/main.php\"),(\"Set-Cookie\",\"PHPSESSID\")]";
  // Needed before the first eight lines are cut out, as the range would otherwise run past the
  // end.
  ASSERT_GE(lines.size(), 8u);
  EXPECT_THAT(
      std::vector<std::string>(lines.begin(), lines.begin() + 8),
      ElementsAre("Logging in over https...", "posting https login!",
                  "response: " + target() + "login.php | " + hdrs, std::string("response: ") + kLoginPage,
                  "Login fetch \"/login.php\", gave \"/login.php\"", "  DEBUG hdrs: " + hdrs,
                  "DEBUG old_cookie: Nothing", "new_cookie: Just \"PHPSESSID\""));
  // The same session and character as after a plain login: only the way the form is posted
  // differs.
  EXPECT_THAT(lines,
              Contains("New login: (Just \"" + md5hex("newsess42") + "\"," + target() + ",\"Tester\",3)"));
  EXPECT_EQ(lines.back(), std::string("  DEBUG pt: ") + kLoginPage);
  // The password is checked as well here, since this is the path on which a real one is sent.
  for (const std::string& line : lines)
    EXPECT_THAT(line, AllOf(Not(HasSubstr("newsess42")), Not(HasSubstr("hunter2"))));
}

}  // namespace
}  // namespace tarnwick::test

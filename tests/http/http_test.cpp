/*
 * Runs the page functions end to end against in-process servers and checks raw requests, returned
 * headers, console output and failure texts. Session tests build a RefType whose channel goes to
 * one server, while TARNWICK_USE_PROXY_SERVER steers one-shot requests to a second, so the request
 * counts show which way a redirect was followed. startPageRequest hands back two actions: first()
 * loads the page and follows its redirects, second() gives the status cell that belongs to the
 * load. The last group drives singlereq on its own, without a session.
 */
#include "http/http.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/logging.hpp"
#include "core/show.hpp"
#include "core/util.hpp"
#include "http/conn_chan.hpp"
#include "http/http_checked.hpp"
#include "support/console_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::RecordedRequest;
using test::TestServer;

// Location comes first, the extra headers next and Content-Length last; tests compare whole header
// lists, so this order is part of their expected text. The zero length frames the empty body, so
// the connection can carry another request.
Answer redirectTo(const std::string& location, test::TestHeaders more = {}) {
  Answer a;
  a.status = 302;
  a.reason = "Found";
  a.headers = {{"Location", location}};
  a.headers.insert(a.headers.end(), more.begin(), more.end());
  a.headers.emplace_back("Content-Length", "0");
  return a;
}

using test::printedBy;

// The text form of the failure the page action raises; "" when it raises none. The request is kept by the
// caller while the failure is looked at, as a caller of the page functions does.
std::string failureOf(const PageRequest& request) {
  try {
    request.first();
  } catch (...) {
    return currentExceptionText();
  }
  return "";
}

// A game session whose connection channel goes to `game`; one-shot requests go to `upstream`, the
// upstream proxy, which sees their absolute URIs.
class SessionPages : public testing::Test {
 protected:
  // Initialisers run in declaration order, so game_ and upstream_ have to stay declared above
  // upstreamSetting_ and base_, which use their port and address. ref_ is filled in the body
  // because makeRef also needs the log directory, the main log and the retrieval record, which are
  // constructed later than base_.
  SessionPages()
      : upstreamSetting_("TARNWICK_USE_PROXY_SERVER", "127.0.0.1:" + std::to_string(upstream_.port())),
        base_(game_.baseUrl()) {
    ref_ = makeRef(openConnChan(base_ + "/"));
  }

  RefType makeRef(std::shared_ptr<RequestChan> chan) {
    RefType ref;
    ref.logstuff.logChan = std::make_shared<LogChan>();
    ref.logstuff.mainLogChan = mainLog_;
    ref.globalstuff.httpLog = LogFile::openAppend((dir_.path() / "http-log.txt").string());
    ConnectionType conn{"PHPSESSID=abc123", "tarnwick-test", Uri(base_), std::make_shared<ConnRef>(), "s",
                        std::move(chan)};
    SessionDataType session;
    // The outer cell says which status cell is current and can be pointed at another; the inner
    // one starts without a status.
    session.statusMVars = std::make_shared<Cell<std::shared_ptr<StatusCell>>>(
        std::make_shared<StatusCell>(std::optional<StatusPair>()));
    ref.otherstuffSlot = OtherRefStuff{conn, session};
    ProcessingRefStuff processing;
    // Records each retrieval with its cell and fills the cell, or refuses to start one.
    processing.statusRetrieval = [retrievals = statusRetrievals_, failing = statusFails_](
                                     const RefType&, const std::shared_ptr<StatusCell>& cell,
                                     const std::string& label) {
      // The switch is read through its shared pointer at each call, so a test can flip it after
      // ref_ is built. Throwing before the next two steps leaves the record and the cell
      // untouched.
      if (*failing) throw NotLoggedInException();
      retrievals->modify([&](auto& all) { all.emplace_back(label, cell); });
      cell->put(StatusPair{"{}", label});
    };
    ref.processingstuffSlot = processing;
    return ref;
  }

  PageRequest start(const std::string& uri, std::optional<Params> params = std::nullopt, bool flag = false) {
    return startPageRequest(ref_, mkUri(uri), params, flag);
  }
  // The temporary PageRequest lives until the whole return expression is done, so it outlasts the
  // run of first().
  PageTriple fetch(const std::string& uri, std::optional<Params> params = std::nullopt) {
    return start(uri, std::move(params)).first();
  }
  std::vector<std::string> statusLabels() const {
    std::vector<std::string> labels;
    for (const auto& r : statusRetrievals_->read()) labels.push_back(r.first);
    return labels;
  }

  TestServer game_;
  TestServer upstream_;
  test::ScopedEnvVar upstreamSetting_;
  std::string base_;
  test::TempDir dir_;
  std::shared_ptr<LogChan> mainLog_ = std::make_shared<LogChan>();
  using Retrievals = std::vector<std::pair<std::string, std::shared_ptr<StatusCell>>>;
  std::shared_ptr<Cell<Retrievals>> statusRetrievals_ = std::make_shared<Cell<Retrievals>>();
  std::shared_ptr<bool> statusFails_ = std::make_shared<bool>(false);
  RefType ref_;
};

// ----- Plain pages ---------------------------------------------------------------------------------------

TEST_F(SessionPages, GetAndPostGoOutWithTheirHeadersInOrder) {
  game_.onRequest([](const RecordedRequest& r) { return Answer::text("page " + r.path()); });
  PageTriple get = fetch("/page.php?x=1");
  EXPECT_EQ(get.body, "page /page.php");
  EXPECT_EQ(get.uri.buffer(), base_ + "/page.php?x=1");
  EXPECT_EQ(show(get.headers), "[(\"Content-Length\",\"14\")]");
  PageTriple post = fetch("/login.php", Params{{"a", "1"}, {"b", "x y"}});
  EXPECT_EQ(post.body, "page /login.php");

  auto requests = game_.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::string host = "Host: 127.0.0.1:" + std::to_string(game_.port()) + "\r\n";
  EXPECT_EQ(requests[0].raw, "GET " + base_ + "/page.php?x=1 HTTP/1.1\r\nUser-Agent: tarnwick-test\r\n" +
                                 "Cookie: PHPSESSID=abc123\r\n" + host + "\r\n");
  // The blank in "x y" is sent as a plus, giving a=1&b=x+y, whose 9 bytes are the Content-Length.
  // As in the GET, the request line carries the absolute URI.
  EXPECT_EQ(requests[1].raw, "POST " + base_ + "/login.php HTTP/1.1\r\nUser-Agent: tarnwick-test\r\n" +
                                 "Cookie: PHPSESSID=abc123\r\n" +
                                 "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 9\r\n" +
                                 host + "\r\na=1&b=x+y");
  EXPECT_EQ(requests[1].connection, 1);
}

TEST_F(SessionPages, EachRequestWritesItsTimingLineAndMovesTheConnectionTime) {
  TimePoint before = WallClock::now();
  fetch("/login.php", Params{{"a", "1"}});
  TimePoint stamped = refConnection(ref_).connRef->read();
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, WallClock::now());

  // The timing line arrives as a queued action, and the file is written only when that action is
  // called. The test therefore takes it from the main log, waiting at most two seconds, and runs
  // it before reading the file.
  std::optional<LogAction> line = mainLog_->takeFor(2s);
  ASSERT_TRUE(line);
  (*line)();
  std::string written = dir_.read("http-log.txt");
  // The line break inside the raw string is part of the pattern. regex_match has to consume the
  // whole file, so a second line or a missing line end fails.
  std::regex shape(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? UTC +\] s \[ +\d+\.\dms\] /login\.php \[\("a","1"\)\]
)");
  EXPECT_TRUE(std::regex_match(written, shape)) << written;
  EXPECT_TRUE(refLogChan(ref_).empty());
}

TEST_F(SessionPages, StatusRetrievalOnlyWhenAskedWithItsOwnCell) {
  // The cell that is current before any load. A request without the flag must hand back this one,
  // while a flagged request puts a new cell in its place for the session.
  std::shared_ptr<StatusCell> held = refSessionData(ref_).statusMVars->read();
  PageRequest quiet = start("/charpane.php");
  EXPECT_EQ(quiet.second(), held);
  EXPECT_TRUE(statusLabels().empty());

  PageRequest loud = start("/main.php", std::nullopt, true);
  std::shared_ptr<StatusCell> fresh = loud.second();
  EXPECT_NE(fresh, held);
  EXPECT_EQ(refSessionData(ref_).statusMVars->read(), fresh);
  EXPECT_EQ(loud.first().body, "ok");
  EXPECT_EQ(loud.first().body, "ok");  // both actions may be run again
  // Started by the caller, at once, into the load's own cell.
  auto retrievals = statusRetrievals_->read();
  // first() ran twice above, yet there is one retrieval: it belongs to starting the request, not
  // to running the page action.
  ASSERT_EQ(retrievals.size(), 1u);
  EXPECT_EQ(retrievals[0].first, "dl:/main.php");
  EXPECT_EQ(retrievals[0].second, fresh);
  EXPECT_EQ(fresh->read(), (StatusPair{"{}", "dl:/main.php"}));
}

TEST_F(SessionPages, AStatusRetrievalThatCannotStartLeavesTheCellWithNone) {
  *statusFails_ = true;
  // The page must still load, and the empty console text shows that the NotLoggedInException is
  // dropped without a message.
  std::string printed = printedBy([&] {
    PageRequest request = start("/main.php", std::nullopt, true);
    EXPECT_EQ(request.first().body, "ok");
    // Left for the first status getter that asks; nobody waits for ever.
    EXPECT_EQ(request.second()->read(), std::nullopt);
  });
  EXPECT_EQ(printed, "");
}

TEST_F(SessionPages, AChannelFailureBecomesAnHttpRequestException) {
  // The probe server is destroyed when the lambda returns, which leaves a port number with no
  // listener behind it. Only first() stands inside the try block, so opening the channel and
  // starting the request must not raise.
  int closedPort = [] {
    TestServer probe;
    return probe.port();
  }();
  ref_ = makeRef(openConnChan("http://127.0.0.1:" + std::to_string(closedPort) + "/"));
  PageRequest request = start("/x.php?y=1");
  try {
    request.first();
    FAIL() << "no failure";
  } catch (const ConnectionException& e) {
    EXPECT_EQ(e.kind(), ConnectionException::Kind::HttpRequest);
    // rfind with position 0 tests for a prefix; the rest of the text depends on the system's
    // error. The query y=1 does not appear, as the message names the path alone.
    EXPECT_EQ(e.textForm().rfind("Network connection error while loading /x.php (exception: ", 0), 0u)
        << e.textForm();
  }
}

// ----- Redirects -----------------------------------------------------------------------------------------

TEST_F(SessionPages, ARelativeRedirectIsFollowedOnTheSessionWithItsHeadersInFront) {
  game_.onRequest([](const RecordedRequest& r) {
    if (r.path() == "/start")
      return redirectTo("/next", {{"Set-Cookie", "a=1"}, {"X-Other", "y"}, {"Set-Cookie", "b=2"}});
    return Answer::text("done");
  });
  PageTriple page;
  EXPECT_EQ(printedBy([&] { page = fetch("/start"); }), "");
  EXPECT_EQ(page.body, "done");
  EXPECT_EQ(page.uri.buffer(), base_ + "/next");
  // Of the redirect's headers, Location and both Set-Cookie lines are kept in front; X-Other and
  // its zero Content-Length are dropped. The 4 is the length of "done" from the final page.
  EXPECT_EQ(show(page.headers),
            R"([("Location","/next"),("Set-Cookie","a=1"),("Set-Cookie","b=2"),("Content-Length","4")])");
  auto requests = game_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].connection, 1);
  // The redirect's Set-Cookie lines are passed back to the caller but do not change the cookie the
  // session sends.
  EXPECT_EQ(requests[1].header("Cookie"), "PHPSESSID=abc123");
  EXPECT_EQ(upstream_.requestCount(), 0u);
}

TEST_F(SessionPages, AnAbsoluteRedirectIsFetchedWithAOneShotRequest) {
  game_.enqueue(redirectTo("http://elsewhere.example/land?z=1", {{"Set-Cookie", "a=1"}}));
  upstream_.onRequest([](const RecordedRequest&) { return Answer::text("landed"); });
  PageTriple page;
  EXPECT_EQ(printedBy([&] { page = fetch("/start"); }),
            "DEBUG ==> remote redirected " + base_ + "/start => http://elsewhere.example/land?z=1\n");
  EXPECT_EQ(page.body, "landed");
  EXPECT_EQ(page.uri.buffer(), "http://elsewhere.example/land?z=1");
  // Unlike a redirect followed on the session, this one adds none of the redirect's own headers to
  // the result.
  EXPECT_EQ(show(page.headers), R"([("Content-Length","6")])");
  auto requests = upstream_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "http://elsewhere.example/land?z=1");
  EXPECT_EQ(requests[0].header("Cookie"), "PHPSESSID=abc123");
}

TEST_F(SessionPages, ABlankInALocationIsReadAsPlus) {
  game_.onRequest([](const RecordedRequest& r) {
    return r.path() == "/start" ? redirectTo("/a b?c d") : Answer::text("plus");
  });
  PageTriple page;
  // The message quotes the Location as the server sent it, while the request uses the repaired
  // form, with pluses in both path and query.
  EXPECT_EQ(printedBy([&] { page = fetch("/start"); }),
            "VYR SERVER BUG: parse failure, invalid URL from server: \"/a b?c d\"\n");
  EXPECT_EQ(page.uri.buffer(), base_ + "/a+b?c+d");
  EXPECT_EQ(game_.requests().back().target, base_ + "/a+b?c+d");
}

struct BadRedirectCase {
  const char* name;
  Answer answer;
  const char* failure;
};

TEST_F(SessionPages, BadRedirectsFailTheRequest) {
  Answer noLocation;
  noLocation.status = 301;
  noLocation.headers = {{"Content-Length", "0"}};
  // %zz is not a valid percent escape, so the second Location stays unreadable even once its blank
  // is taken as a plus.
  const BadRedirectCase cases[] = {
      {"no Location", noLocation, "InternalError \"Error parsing redirect: No location header\""},
      {"unreadable Location", redirectTo("/a%zz b"),
       "user error (invalid Location in a redirect: \"/a%zz b\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    game_.enqueue(c.answer);
    std::string failure;
    PageRequest request = start("/start");
    printedBy([&] { failure = failureOf(request); });
    EXPECT_EQ(failure, c.failure);
  }
}

TEST_F(SessionPages, ARedirectCircleStopsAfterTheBound) {
  struct CircleCase {
    const char* name;
    std::string location;  // where the game server sends /loop
    size_t gameRequests;
    size_t upstreamRequests;
    std::string stoppedAt;  // "" for the game server's /loop
  };
  // Both cases come to 21 requests with the bound at 20: the original one and 20 followed
  // redirects. On the session the game server sees them all; in the other case it sees the first
  // and the upstream server the remaining 20, so the hop from session to one-shot requests does
  // not restart the count.
  const CircleCase cases[] = {
      {"on the session", "/loop", kMaxRedirects + 1, 0, ""},
      {"through one-shot requests", "http://elsewhere.example/loop", 1, kMaxRedirects,
       "http://elsewhere.example/loop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh servers make the request counts start at zero for each case. The setting, base_ and
    // ref_ must then be pointed at them before the request starts.
    TestServer game;
    TestServer upstream;
    test::ScopedEnvVar setting("TARNWICK_USE_PROXY_SERVER", "127.0.0.1:" + std::to_string(upstream.port()));
    game.onRequest([&](const RecordedRequest&) { return redirectTo(c.location); });
    upstream.onRequest([](const RecordedRequest&) { return redirectTo("http://elsewhere.example/loop"); });
    base_ = game.baseUrl();
    ref_ = makeRef(openConnChan(base_ + "/"));
    std::string failure;
    PageRequest request = start("/loop");
    printedBy([&] { failure = failureOf(request); });
    std::string stoppedAt = c.stoppedAt.empty() ? base_ + "/loop" : c.stoppedAt;
    EXPECT_EQ(failure, "user error (too many redirects: gave up after 20 at " + stoppedAt + ")");
    EXPECT_EQ(game.requestCount(), c.gameRequests);
    EXPECT_EQ(upstream.requestCount(), c.upstreamRequests);
  }
}

TEST_F(SessionPages, CheckedGettersJudgeWhereTheSessionRequestEnded) {
  struct CheckCase {
    const char* redirect;  // where /charpane.php is sent, "" for nowhere
    const char* failure;
    const char* printed;
  };
  // Ending at the login or maintenance page means not logged in, whatever the query, and prints
  // nothing. Ending at another page than the one asked for is a loading error that is also
  // reported on the console.
  const CheckCase cases[] = {
      {"", "", ""},
      {"/login.php?loggingout=1", "Not logged in", ""},
      {"/maint.php", "Not logged in", ""},
      {"/main.php", "Error loading URL: /charpane.php, received: BASE/main.php",
       "got uri: BASE/main.php when raw-getting /charpane.php\n"},
  };
  ProcessingRefStuff processing = ref_.processingstuff();
  // makeRef leaves this hook unset, so the real page function is put in for the checked getter to
  // go through.
  processing.rawGetPage = startPageRequest;
  ref_.processingstuffSlot = processing;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirect);
    std::string redirect = c.redirect;
    // Captured by value because the server keeps the handler after this turn of the loop, when the
    // local string is gone.
    game_.onRequest([redirect](const RecordedRequest& r) {
      return r.path() == "/charpane.php" && !redirect.empty() ? redirectTo(redirect) : Answer::text("pane");
    });
    // The port is known only at run time, so the table writes BASE for the address. The search
    // restarts from the front after each replacement and ends because base_ does not itself
    // contain BASE.
    auto withBase = [&](std::string text) {
      for (size_t at = text.find("BASE"); at != std::string::npos; at = text.find("BASE"))
        text.replace(at, 4, base_);
      return text;
    };
    std::string failure;
    std::string body;
    std::string printed = printedBy([&] {
      try {
        body = rawGetPageChecked(ref_, "/charpane.php");
      } catch (const ConnectionException& e) {
        failure = e.textForm();
      }
    });
    EXPECT_EQ(failure, withBase(c.failure));
    EXPECT_EQ(printed, withBase(c.printed));
    EXPECT_EQ(body, failure.empty() ? "pane" : "");
  }
}

// ----- One-shot requests ---------------------------------------------------------------------------------

class OneShot : public testing::Test {
 protected:
  OneShot() : setting_("TARNWICK_USE_PROXY_SERVER", "127.0.0.1:" + std::to_string(upstream_.port())) {}

  SingleReqTarget target(std::optional<std::string> cookie = std::nullopt) const {
    return {std::move(cookie), "tarnwick-test", Uri("http://game.example")};
  }

  TestServer upstream_;
  test::ScopedEnvVar setting_;
};

// The last argument of singlereq turns following off: one request goes out, nothing is printed,
// and Location and the full cookie value reach the caller.
TEST_F(OneShot, NoRedirectGivesTheRedirectAnswerUnchanged) {
  upstream_.enqueue(redirectTo("/main.php", {{"Set-Cookie", "PHPSESSID=s3cr3t; path=/"}}));
  PageTriple page;
  EXPECT_EQ(printedBy([&] {
              page = singlereq(mkUri("/login.php"), Params{{"n", "v"}}, target(), true);
            }),
            "");
  EXPECT_EQ(page.body, "");
  EXPECT_EQ(page.uri.buffer(), "http://game.example/login.php");
  EXPECT_EQ(show(page.headers),
            R"([("Location","/main.php"),("Set-Cookie","PHPSESSID=s3cr3t; path=/"),("Content-Length","0")])");
  auto requests = upstream_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "http://game.example/login.php");
  EXPECT_EQ(requests[0].body, "n=v");
  EXPECT_FALSE(requests[0].header("Cookie"));
}

TEST_F(OneShot, ARedirectIsFollowedWithTheNewCookieAndOnlyCookieNamesArePrinted) {
  upstream_.enqueue(
      redirectTo("/main.php", {{"Set-Cookie", "PHPSESSID=s3cr3t; path=/"}, {"Set-Cookie", "o=zz"}}));
  upstream_.enqueue(Answer::text("main"));
  PageTriple page;
  std::string printed =
      printedBy([&] { page = singlereq(mkUri("/login.php"), std::nullopt, target("old=1"), false); });
  // Cookie values are cut from the printed text only; the headers returned below still hold them
  // in full.
  EXPECT_EQ(printed,
            "set-cookie_single: PHPSESSID\n"
            "  DEBUG singlereq gotpage: http://game.example/login.php\n"
            "    hdrs: [(\"Location\",\"/main.php\"),(\"Set-Cookie\",\"PHPSESSID\"),(\"Set-Cookie\",\"o\"),"
            "(\"Content-Length\",\"0\")]\n"
            "    constructed cookie: PHPSESSID\n");
  EXPECT_EQ(page.body, "main");
  EXPECT_EQ(page.uri.buffer(), "http://game.example/main.php");
  EXPECT_EQ(show(page.headers),
            R"([("Set-Cookie","PHPSESSID=s3cr3t; path=/"),("Set-Cookie","o=zz"),("Content-Length","4")])");
  auto requests = upstream_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Cookie"), "old=1");
  // The new cookie replaces old=1. It is built from the PHPSESSID line without its path attribute,
  // and o=zz is not sent.
  EXPECT_EQ(requests[1].header("Cookie"), "PHPSESSID=s3cr3t");
  EXPECT_EQ(requests[1].target, "http://game.example/main.php");
}

// With no Set-Cookie in the answer, the caller's cookie is sent again whole, and the log lists
// both of its names, k and k2.
TEST_F(OneShot, ARedirectWithoutSetCookieKeepsTheCookieAndReadsBlanksAsPlus) {
  upstream_.enqueue(redirectTo("/a b"));
  upstream_.enqueue(Answer::text("there"));
  std::string printed = printedBy([&] { singlereq(mkUri("/x"), std::nullopt, target("k=v; k2=v2"), false); });
  EXPECT_EQ(
      printed,
      "  DEBUG singlereq gotpage: http://game.example/x\n"
      "    hdrs: [(\"Location\",\"/a b\"),(\"Content-Length\",\"0\")]\n"
      "    constructed cookie: k; k2\n"
      "parse failure, invalid URL received from server: \"/a b\" [Server bug, shout at Tamb or Rellisk!]\n");
  auto requests = upstream_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "http://game.example/a+b");
  EXPECT_EQ(requests[1].header("Cookie"), "k=v; k2=v2");
}

TEST_F(OneShot, NoCookieLeavesTheConstructedCookieEmpty) {
  upstream_.enqueue(redirectTo("http://other.example/y"));
  upstream_.enqueue(Answer::text("y"));
  std::string printed = printedBy([&] { singlereq(mkUri("/x"), std::nullopt, target(), false); });
  // The line breaks on both sides of the searched text make sure that nothing follows the label on
  // its line.
  EXPECT_NE(printed.find("\n    constructed cookie: \n"), std::string::npos) << printed;
  EXPECT_EQ(upstream_.requests().back().target, "http://other.example/y");
}

}  // namespace
}  // namespace tarnwick

/*
 * Sends the login posts and the one-shot GET and POST through in-process servers, then checks both
 * what the caller gets back and what the server recorded. The plain requests reach their server as
 * a proxy, because the fixture puts its port into TARNWICK_USE_PROXY_SERVER; that is why the
 * recorded targets are whole URLs with made-up hosts. The TLS login goes straight to a server on
 * port 443 with a certificate from a test CA, and is skipped when that port cannot be had. Answers
 * are queued before each request, since the calls block until they have one.
 */
#include "http/network.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "core/show.hpp"
#include "core/util.hpp"
#include "support/scoped_env.hpp"
#include "support/test_server.hpp"
#include "support/test_tls.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::TestServer;

// A 302 with Set-Cookie headers around its Location and one other header between them.
Answer loginRedirect(std::string body = "") {
  Answer a;
  a.status = 302;
  a.reason = "Found";
  a.headers = {{"Set-Cookie", "PHPSESSID=s3cr3t; path=/; HttpOnly"},
               {"X-Other", "1"},
               {"Location", "/main.php"},
               {"Set-Cookie", "appserver=www7"},
               {"Content-Length", std::to_string(body.size())}};
  // The Content-Length above is computed before the body is moved; in the other order it would be
  // the size of a moved-from string.
  a.body = std::move(body);
  return a;
}

// The password holds a space and an ampersand, so the posted form must read p+w%26d; an unescaped
// & would split it into two fields.
const Params kForm{{"loginname", "me"}, {"password", "p w&d"}, {"secure", "0"}};

LoginTarget loginTarget(const std::string& base) { return {RefType{}, "tarnwick-test", Uri(base)}; }

class PlainRequests : public testing::Test {
 protected:
  // Reads upstream_ for its port, so upstream_ must stay declared before setting_. Members are
  // destroyed in reverse, so the setting goes before the server does.
  PlainRequests() : setting_("TARNWICK_USE_PROXY_SERVER", "127.0.0.1:" + std::to_string(upstream_.port())) {}

  TestServer upstream_;
  test::ScopedEnvVar setting_;
};

TEST_F(PlainRequests, PostLoginGivesTheLocationAndCookiePairsInAnswerOrder) {
  upstream_.enqueue(loginRedirect());
  testing::internal::CaptureStdout();
  PageTriple page = postLogin(mkUri("/login.php"), kForm, loginTarget("http://game.example"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "posting login!\n");
  EXPECT_EQ(page.body, "");
  EXPECT_EQ(page.uri.buffer(), "http://game.example/login.php");
  // X-Other and Content-Length are dropped, while the two cookies stay on their own sides of the
  // Location instead of being grouped together.
  EXPECT_EQ(show(page.headers), R"([("Set-Cookie","PHPSESSID=s3cr3t; path=/; HttpOnly"),)"
                                R"(("Location","/main.php"),("Set-Cookie","appserver=www7")])");
  auto requests = upstream_.requests();
  ASSERT_EQ(requests.size(), 1u);  // the redirect is not followed
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "http://game.example/login.php");
  EXPECT_EQ(requests[0].body, "loginname=me&password=p+w%26d&secure=0");
  EXPECT_EQ(requests[0].header("User-Agent"), "tarnwick-test");
  EXPECT_FALSE(requests[0].header("Cookie"));
}

TEST_F(PlainRequests, SimpleRequestsGiveTheBodyWhateverTheStatus) {
  // Neither a 404 nor a 301 is treated as a failure. The count of two requests below shows that
  // the Location of the 301 was not followed either.
  upstream_.enqueue(Answer::text("not here", 404));
  Answer moved = Answer::text("moved", 301);
  moved.headers.emplace_back("Location", "/elsewhere");
  upstream_.enqueue(moved);
  EXPECT_EQ(simpleGetReq("tarnwick/9", Uri("http://data.example/files/a.txt")), "not here");
  EXPECT_EQ(simplePostReq("tarnwick/9", Uri("http://logs.example/upload"), {{"k", "v 1"}}), "moved");
  auto requests = upstream_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "http://data.example/files/a.txt");
  EXPECT_EQ(requests[0].header("User-Agent"), "tarnwick/9");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "http://logs.example/upload");
  EXPECT_EQ(requests[1].body, "k=v+1");
  for (const auto& r : requests) EXPECT_FALSE(r.header("Cookie"));
}

// ----- Over TLS ------------------------------------------------------------------------------------------

// The one-shot TLS request always goes to port 443; other test processes may hold it for a moment.
std::unique_ptr<TestServer> listenOn443(const test::TlsIdentity& identity) {
  test::TestServerOptions options;
  options.port = 443;
  options.tls = identity;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    try {
      return std::make_unique<TestServer>(options);
    } catch (const std::exception&) {
      // The deadline is looked at after a failed attempt, so at least one attempt is made. The
      // null result lets the test skip instead of fail.
      if (std::chrono::steady_clock::now() > deadline) return nullptr;
      std::this_thread::sleep_for(50ms);
    }
  }
}

TEST(HttpsLogin, KeepsTheLocationAndCookiesInAnswerOrderAndPrintsCookieNamesOnly) {
  test::TestCa ca;
  test::TrustedCa trusted(ca);
  // The certificate has to name localhost, the host in the login URL below, as well as the
  // address.
  auto server = listenOn443(ca.issue({"localhost"}, {"127.0.0.1"}));
  if (!server) GTEST_SKIP() << "cannot listen on 127.0.0.1:443 here";
  test::ScopedEnvVar noUpstream("TARNWICK_USE_PROXY_SERVER", std::nullopt);
  server->enqueue(loginRedirect("welcome"));
  testing::internal::CaptureStdout();
  PageTriple page = postHttpsLogin(mkUri("/login.php"), kForm, loginTarget("https://localhost"));
  // The session value s3cr3t must not show on the console, where cookies are cut to their names;
  // the headers returned to the caller, checked below, keep the full text.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "posting https login!\n"
            "response: https://localhost/login.php | "
            "[(\"Set-Cookie\",\"PHPSESSID\"),(\"Location\",\"/main.php\"),(\"Set-Cookie\",\"appserver\")]\n"
            "response: welcome\n");
  EXPECT_EQ(page.body, "welcome");
  EXPECT_EQ(page.uri.buffer(), "https://localhost/login.php");
  EXPECT_EQ(show(page.headers), R"([("Set-Cookie","PHPSESSID=s3cr3t; path=/; HttpOnly"),)"
                                R"(("Location","/main.php"),("Set-Cookie","appserver=www7")])");
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "loginname=me&password=p+w%26d&secure=0");
  EXPECT_FALSE(requests[0].header("Cookie"));
}

}  // namespace
}  // namespace tarnwick

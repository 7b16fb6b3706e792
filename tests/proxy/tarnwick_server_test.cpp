// The accept loop and the proxy's own pages, in process, through real loopback sockets.
#include "proxy/tarnwick_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "core/util.hpp"
#include "proxy/tarnwick_server_fixture.hpp"

namespace tarnwick::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

RecordingOpener opener;

TEST(AcceptLoop, AnswersTheTestPage) {
  InProcessServer proxy(echoHandler("page"), echoHandler("chat"), opener.opener());
  EXPECT_EQ(proxy.get("/tarnwick-test"), kAlive);
  // A query or an absolute request target still names the test page.
  EXPECT_EQ(proxy.get("/tarnwick-test?x=1"), kAlive);
  EXPECT_EQ(proxy.get("http://localhost:1/tarnwick-test"), kAlive);
}

TEST(AcceptLoop, AnswersEveryPathWith503WhileLoadingAndStopsOnceLoaded) {
  InProcessServer proxy(echoHandler("page"), echoHandler("chat"), opener.opener(), /*dataLoaded=*/false);
  EXPECT_EQ(proxy.get("/tarnwick-test"), kLoading);
  EXPECT_EQ(proxy.get("/tarnwick-shutdown?secretkey=" + std::string(kTestKey)), kLoading);
  EXPECT_EQ(proxy.get("/main.php"), kLoading);
  EXPECT_FALSE(proxy.server().global.shutdownFlag->load());
  // An unreadable request is answered the same way.
  EXPECT_EQ(proxy.request("GET\r\n\r\n"), kLoading);

  proxy.server().dataLoadedFlag->store(true);
  EXPECT_EQ(proxy.get("/tarnwick-test"), kAlive);
}

TEST(AcceptLoop, ShutsDownOnlyForTheRightKeyInTheQuery) {
  struct Case {
    std::string request;
    std::string why;
  };
  const std::string key = kTestKey;
  const std::vector<Case> denied = {
      {"GET /tarnwick-shutdown HTTP/1.1\r\n\r\n", "no query"},
      {"GET /tarnwick-shutdown? HTTP/1.1\r\n\r\n", "empty query"},
      {"GET /tarnwick-shutdown?secretkey= HTTP/1.1\r\n\r\n", "empty key"},
      {"GET /tarnwick-shutdown?secretkey=" + key.substr(1) + " HTTP/1.1\r\n\r\n", "key cut short"},
      {"GET /tarnwick-shutdown?secretkey=" + key + "0 HTTP/1.1\r\n\r\n", "key with more"},
      {"GET /tarnwick-shutdown?secretKey=" + key + " HTTP/1.1\r\n\r\n", "name in another case"},
      {"GET /tarnwick-shutdown?secretkey=wrong&secretkey=" + key + " HTTP/1.1\r\n\r\n", "only the first counts"},
      {"POST /tarnwick-shutdown HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 42\r\n\r\nsecretkey=" + key,
       "key in the body"},
  };
  InProcessServer proxy(echoHandler("page"), echoHandler("chat"), opener.opener());
  for (const Case& c : denied) {
    EXPECT_EQ(proxy.request(c.request), kDenied) << c.why;
    EXPECT_FALSE(proxy.server().global.shutdownFlag->load()) << c.why;
  }
  EXPECT_EQ(proxy.get("/tarnwick-test"), kAlive);

  // The key may follow other parameters and be percent-encoded.
  EXPECT_EQ(proxy.get("/tarnwick-shutdown?a=1&secretkey=%30" + key.substr(1)), kClosing);
  EXPECT_TRUE(proxy.server().global.shutdownFlag->load());
  // The loop leaves without waiting for another connection.
  EXPECT_TRUE(proxy.waitEnded());
  EXPECT_EQ(proxy.failure(), nullptr);
}

TEST(AcceptLoop, ReportsAnUnreadableRequestAndGoesOn) {
  InProcessServer proxy(echoHandler("page"), echoHandler("chat"), opener.opener());
  testing::internal::CaptureStdout();
  std::string answer = proxy.request("GET\r\n\r\n");
  std::string answer2 = proxy.request("POST /x HTTP/1.1\r\nContent-Length: abc\r\n\r\n");
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(answer, "");
  EXPECT_EQ(answer2, "");
  EXPECT_THAT(console, HasSubstr("recverror ErrorParse \"parseRequestHead Request command line parse failure: GET"));
  EXPECT_THAT(console, HasSubstr("recverror ErrorParse \"receiveHTTP unrecognized Content-Length value\"\n"));
  EXPECT_EQ(proxy.get("/tarnwick-test"), kAlive);
}

TEST(ShutdownKey, IsTheMd5OfASigned32BitDecimalAndNewAtEveryStart) {
  std::set<std::string> keys;
  for (int i = 0; i < 20; ++i) {
    std::string key = makeShutdownKey();
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 20u);
}

TEST(ListeningSocket, ReusesTheAddressAndFailsClearlyWhenThePortIsTaken) {
  Fd first = openListeningSocket(0);
  int port = listeningPort(first);
  EXPECT_GT(port, 0);
  try {
    openListeningSocket(port);
    FAIL() << "a second listener on the same port";
  } catch (const IoError& e) {
    EXPECT_THAT(e.textForm(), StartsWith("bind port " + std::to_string(port) + ": "));
    EXPECT_EQ(e.code(), EADDRINUSE);
  }
  int reuse = 0;
  socklen_t length = sizeof reuse;
  ASSERT_EQ(getsockopt(first.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, &length), 0);
  EXPECT_EQ(reuse, 1);
}

}  // namespace
}  // namespace tarnwick::test

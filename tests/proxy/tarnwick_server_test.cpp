// The accept loop and the proxy's own pages, in process, through real loopback sockets.
#include "proxy/tarnwick_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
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

TEST(ShutdownKey, Is32LowercaseHexDigitsNewAtEveryStart) {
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

// Connects the socket to the port and sends the request; false when it cannot connect.
bool sendOn(int client, int port, const std::string& request) {
  timeval wait{5, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  return ::send(client, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
}

// Runs in a child process (a death test), since it lowers the descriptor limit of the whole process.
// A slow page holds the descriptor of the first connection, so the accept of the second finds none.
int shedsAConnectionWhenOutOfDescriptors() {
  auto release = std::make_shared<BlockingCell<bool>>();
  RequestHandler slow = [release](const Uri&, const std::optional<Params>&, const RefType&) {
    release->readFor(std::chrono::seconds(10));
    return HttpResponse{{2, 0, 0}, "", {}, "slow"};
  };
  InProcessServer proxy(slow, echoHandler("chat"), opener.opener());
  if (proxy.get("/tarnwick-test") != kAlive) return 2;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the loop waits in accept again
  testing::internal::CaptureStdout();
  int slowClient = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int shedClient = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(std::max(slowClient, shedClient) + 1);  // none above the clients
  ::setrlimit(RLIMIT_NOFILE, &low);
  bool sent = sendOn(slowClient, proxy.port(), "GET /slow HTTP/1.1\r\n\r\n") &&
              sendOn(shedClient, proxy.port(), "GET /tarnwick-test HTTP/1.1\r\n\r\n");
  char buffer[64];
  ssize_t got = ::recv(shedClient, buffer, sizeof buffer, 0);
  int error = errno;
  ::setrlimit(RLIMIT_NOFILE, &old);
  release->put(true);
  std::string console = testing::internal::GetCapturedStdout();
  if (!sent) return 3;
  if (got > 0 || (got < 0 && error == EAGAIN)) return 4;  // answered, or left waiting
  if (console.find("proxyError IO: accept: Too many open files\n") == std::string::npos) {
    std::fprintf(stderr, "console: %s\n", console.c_str());
    return 5;
  }
  // The loop goes on once descriptors are there again.
  if (proxy.get("/tarnwick-test") != kAlive) return 6;
  return 0;
}

TEST(AcceptLoopDeathTest, ShedsAConnectionWhenOutOfDescriptorsAndGoesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own checks need descriptors, which this test takes away";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(shedsAConnectionWhenOutOfDescriptors()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarnwick::test

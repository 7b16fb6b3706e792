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
#include "support/held_connection.hpp"

namespace tarnwick::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every server in this file is given this one opener. At namespace scope it outlives each of them,
// and no test here reads what it recorded.
RecordingOpener opener;

std::string body(const std::string& raw) { return splitAnswer(raw).body; }

TEST(AcceptLoop, AnswersTheTestPage) {
  InProcessServer proxy(echoHandler("page"), echoHandler("chat"), opener.opener());
  EXPECT_EQ(proxy.get("/tarnwick-test"), kAlive);
  // A query or an absolute request target still names the test page.
  EXPECT_EQ(proxy.get("/tarnwick-test?x=1"), kAlive);
  EXPECT_EQ(proxy.get("http://localhost:1/tarnwick-test"), kAlive);
}

// One running server goes through both states. While the flag is false the path is not looked at,
// so even shutdown with the right key gets the loading answer.
TEST(AcceptLoop, AnswersEveryPathWith503WhileLoadingAndStopsOnceLoaded) {
  InProcessServer proxy(echoHandler("page"), echoHandler("chat"), opener.opener(), /*dataLoaded=*/false);
  EXPECT_EQ(proxy.get("/tarnwick-test"), kLoading);
  EXPECT_EQ(proxy.get("/tarnwick-shutdown?secretkey=" + std::string(kTestKey)), kLoading);
  EXPECT_EQ(proxy.get("/main.php"), kLoading);
  // The request above carried the right key, so this shows that it was refused without side
  // effects, not merely answered differently.
  EXPECT_FALSE(proxy.server().global.shutdownFlag->load());
  // An unreadable request is answered the same way.
  EXPECT_EQ(proxy.request("GET\r\n\r\n"), kLoading);

  // Flipped on the live server, with no restart. The next request must already see it.
  proxy.server().dataLoadedFlag->store(true);
  EXPECT_EQ(proxy.get("/tarnwick-test"), kAlive);
}

TEST(AcceptLoop, ShutsDownOnlyForTheRightKeyInTheQuery) {
  struct Case {
    std::string request;
    std::string why;
  };
  // Two requests depend on the form of this key. Content-Length 42 is the 10 characters of
  // "secretkey=" plus 32 of key, and the accepted request writes the first character as %30, so
  // the key must start with "0".
  const std::string key = kTestKey;
  const std::vector<Case> denied = {
      {"GET /tarnwick-shutdown HTTP/1.1\r\n\r\n", "no query"},
      {"GET /tarnwick-shutdown? HTTP/1.1\r\n\r\n", "empty query"},
      {"GET /tarnwick-shutdown?secretkey= HTTP/1.1\r\n\r\n", "empty key"},
      {"GET /tarnwick-shutdown?secretkey=" + key.substr(1) + " HTTP/1.1\r\n\r\n", "key cut short"},
      {"GET /tarnwick-shutdown?secretkey=" + key + "0 HTTP/1.1\r\n\r\n", "key with more"},
      {"GET /tarnwick-shutdown?secretKey=" + key + " HTTP/1.1\r\n\r\n", "name in another case"},
      {"GET /tarnwick-shutdown?secretkey=wrong&secretkey=" + key + " HTTP/1.1\r\n\r\n",
       "only the first counts"},
      {"POST /tarnwick-shutdown HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 42\r\n\r\nsecretkey=" +
           key,
       "key in the body"},
  };
  InProcessServer proxy(echoHandler("page"), echoHandler("chat"), opener.opener());
  // All cases share one server, so each answer also shows that the denial before it left the loop
  // running.
  for (const Case& c : denied) {
    EXPECT_EQ(proxy.request(c.request), kDenied) << c.why;
    EXPECT_FALSE(proxy.server().global.shutdownFlag->load()) << c.why;
  }
  EXPECT_EQ(proxy.get("/tarnwick-test"), kAlive);

  // The key may follow other parameters and be percent-encoded.
  EXPECT_EQ(proxy.get("/tarnwick-shutdown?a=1&secretkey=%30" + key.substr(1)), kClosing);
  // The same flag that had to stay false after every denial is what the accepted request sets.
  EXPECT_TRUE(proxy.server().global.shutdownFlag->load());
  // The loop leaves without waiting for another connection.
  EXPECT_TRUE(proxy.waitEnded());
  EXPECT_EQ(proxy.failure(), nullptr);
}

TEST(AcceptLoop, ReportsAnUnreadableRequestAndGoesOn) {
  InProcessServer proxy(echoHandler("page"), echoHandler("chat"), opener.opener());
  testing::internal::CaptureStdout();
  std::string answer = proxy.request("GET\r\n\r\n");
  // "abc" is no number, so this head is readable as lines but fails on its Content-Length value, a
  // later step than the bare "GET" above.
  std::string answer2 = proxy.request("POST /x HTTP/1.1\r\nContent-Length: abc\r\n\r\n");
  // The capture ends before the first expectation, otherwise the text of a failed expectation
  // would land in it. The error lines must be printed by the time request() returns.
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(answer, "");
  EXPECT_EQ(answer2, "");
  EXPECT_THAT(console,
              HasSubstr("recverror ErrorParse \"parseRequestHead Request command line parse failure: GET"));
  EXPECT_THAT(console, HasSubstr("recverror ErrorParse \"receiveHTTP unrecognized Content-Length value\"\n"));
  EXPECT_EQ(proxy.get("/tarnwick-test"), kAlive);
}

// The ways a browser connection can sit on the proxy without finishing its request.
void holdConnections(int port, std::vector<std::unique_ptr<HeldConnection>>& held) {
  held.push_back(std::make_unique<HeldConnection>(port));  // silent
  held.push_back(std::make_unique<HeldConnection>(port));
  // The head breaks off inside a header line.
  held.back()->send("GET /main.php HTTP/1.1\r\nHost: loc");  // half a head
  held.push_back(std::make_unique<HeldConnection>(port));
  // Even when all of this has been sent, the blank line that ends a head is missing, so the
  // request stays unfinished however long it trickles.
  held.back()->trickle("GET /main.php HTTP/1.1\r\nHost: localhost\r\nUser-Agent: slow\r\n",
                       std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // all accepted and waiting
}

// Answered well within this, or not at all: the accept loop used to wait for the held connections.
constexpr auto kPrompt = std::chrono::seconds(2);

TEST(AcceptLoop, NoUnfinishedConnectionHoldsUpAnother) {
  InProcessServer proxy(echoHandler("page"), echoHandler("chat"), opener.opener());
  // Declared after the proxy and so destroyed before it: the connections stay open through all the
  // requests below.
  std::vector<std::unique_ptr<HeldConnection>> held;
  holdConnections(proxy.port(), held);
  // Each round asks for one of the proxy's own pages and one page from the handler, so both routes
  // are tried while the held connections are open.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sendRawRequest(proxy.port(), "GET /tarnwick-test HTTP/1.1\r\n\r\n", kPrompt), kAlive);
    EXPECT_EQ(body(sendRawRequest(proxy.port(), "GET /main.php HTTP/1.1\r\n\r\n", kPrompt)),
              "page /main.php");
  }
}

TEST(AcceptLoop, ShutdownEndsTheLoopAtOnceWhileOtherConnectionsWait) {
  InProcessServer proxy(echoHandler("page"), echoHandler("chat"), opener.opener());
  std::vector<std::unique_ptr<HeldConnection>> held;
  holdConnections(proxy.port(), held);
  EXPECT_EQ(sendRawRequest(proxy.port(),
                           "GET /tarnwick-shutdown?secretkey=" + std::string(kTestKey) + " HTTP/1.1\r\n\r\n",
                           kPrompt),
            kClosing);
  // The held connections are still open here, so the loop cannot have ended by waiting for them to
  // finish.
  EXPECT_TRUE(proxy.waitEnded(kPrompt));
  EXPECT_EQ(proxy.failure(), nullptr);
}

TEST(AcceptLoop, DecidesWhetherDataIsLoadingOnceTheRequestIsRead) {
  InProcessServer proxy(echoHandler("page"), echoHandler("chat"), opener.opener(), /*dataLoaded=*/false);
  HeldConnection early(proxy.port());
  // Request line only. The head still lacks its closing blank line, so the server can accept the
  // connection but not answer it.
  early.send("GET /tarnwick-test HTTP/1.1\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // accepted while loading
  // Set between the two halves of the request. A server that read the flag on accepting would
  // answer with the loading page.
  proxy.server().dataLoadedFlag->store(true);
  early.send("\r\n");
  EXPECT_EQ(early.answer(), kAlive);
}

TEST(AcceptLoop, RefusesARequestPastItsBoundsWithAClearLineAndAnswer) {
  const std::string textHead = "Content-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n";
  // Each case passes one bound: a pad of 70000 bytes against 65536 for the head, a declared body
  // of 67108865 against 67108864, and a head that stops halfway. The second sends only "ab", so
  // the refusal must come from the declared length and not from counting received bytes.
  struct Case {
    std::string sent;  // the connection is held open after these bytes
    std::string answer;
    std::string line;
  } cases[] = {
      {"GET / HTTP/1.1\r\nX-Pad: " + std::string(70000, 'p') + "\r\n\r\n",
       "HTTP/1.1 431 \r\n" + textHead + "Error: the request head is larger than 65536 bytes.",
       "recverror ErrorParse \"receiveHTTP request head larger than 65536 bytes\""},
      {"POST /x.php HTTP/1.1\r\nContent-Length: 67108865\r\n\r\nab",
       "HTTP/1.1 413 \r\n" + textHead + "Error: the request body is larger than 67108864 bytes.",
       "recverror ErrorParse \"receiveHTTP body larger than 67108864 bytes\""},
      {"GET /main.php HTTP/1.1\r\nHost: loc",
       "HTTP/1.1 408 \r\n" + textHead + "Error: the request head did not arrive within 300 ms.",
       "recverror ErrorMisc \"receiveHTTP request head not complete within 300 ms\""},
  };
  // The short head timeout keeps the 408 cases quick, and its 300 ms appears in the expected
  // answer and console line, so the three must change together.
  InProcessServer proxy(echoHandler("page"), echoHandler("chat"), opener.opener(), true,
                        std::chrono::milliseconds(300));
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    HeldConnection client(proxy.port());
    client.send(c.sent);
    std::string answer = client.answer();
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(answer, c.answer);
    // The added newline pins the end of the console line, so extra text after the message would
    // fail.
    EXPECT_THAT(console, HasSubstr(c.line + "\n"));
  }
  // A silent connection is let go as well, and the loop goes on.
  HeldConnection silent(proxy.port());
  EXPECT_THAT(silent.answer(), StartsWith("HTTP/1.1 408 \r\n"));
  EXPECT_EQ(proxy.get("/tarnwick-test"), kAlive);
}

TEST(ShutdownKey, Is32LowercaseHexDigitsNewAtEveryStart) {
  // A set drops duplicates, so 20 entries at the end mean that all 20 keys differed.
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
  // Port 0 lets the system pick a free port. The descriptor must stay in scope, since the second
  // bind fails only while this listener holds the port.
  Fd first = openListeningSocket(0);
  int port = listeningPort(first);
  EXPECT_GT(port, 0);
  try {
    openListeningSocket(port);
    FAIL() << "a second listener on the same port";
  } catch (const IoError& e) {
    EXPECT_THAT(e.textForm(), StartsWith("bind port " + std::to_string(port) + ": "));
    // SO_REUSEADDR does not let a second socket bind a port that another one is listening on, so
    // the option checked below does not hide this error.
    EXPECT_EQ(e.code(), EADDRINUSE);
  }
  int reuse = 0;
  socklen_t length = sizeof reuse;
  ASSERT_EQ(getsockopt(first.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, &length), 0);
  EXPECT_EQ(reuse, 1);
}

// Connects the socket to the port and sends the request; false when it cannot connect.
bool sendOn(int client, int port, const std::string& request) {
  // Bounds later reads on this socket: after 5 seconds without data recv fails with EAGAIN instead
  // of blocking.
  timeval wait{5, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // The kernel completes the connection from the listen backlog, so this can succeed even when the
  // server has no descriptor left to accept it.
  if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would kill the process. A partial send counts as failure.
  return ::send(client, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
}

// Runs in a child process (a death test), since it lowers the descriptor limit of the whole process.
// A slow page holds the descriptor of the first connection, so the accept of the second finds none.
int shedsAConnectionWhenOutOfDescriptors() {
  // The handler holds its own share of the cell, so the cell lives as long as the handler may wait
  // on it.
  auto release = std::make_shared<BlockingCell<bool>>();
  RequestHandler slow = [release](const Uri&, const std::optional<Params>&, const RefType&) {
    release->readFor(std::chrono::seconds(10));
    return HttpResponse{{2, 0, 0}, "", {}, "slow"};
  };
  InProcessServer proxy(slow, echoHandler("chat"), opener.opener());
  // Each failure has its own exit code, from 2 to 6, which tells the parent process where the
  // child stopped.
  if (proxy.get("/tarnwick-test") != kAlive) return 2;
  // On Linux a waiting accept has already reserved its descriptor number, so the slow connection
  // still gets one after the limit drops.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the loop waits in accept again
  testing::internal::CaptureStdout();
  // Both client sockets are made before the limit drops, as there would be no descriptors for them
  // afterwards.
  int slowClient = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int shedClient = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit low = old;
  // The limit is one more than the highest permitted descriptor: with clients 8 and 9 it becomes
  // 10. Only the soft limit changes, so it can be raised again without privileges.
  low.rlim_cur = static_cast<rlim_t>(std::max(slowClient, shedClient) + 1);  // none above the clients
  ::setrlimit(RLIMIT_NOFILE, &low);
  // The order matters: the slow request must take the last descriptor before the second connection
  // arrives.
  bool sent = sendOn(slowClient, proxy.port(), "GET /slow HTTP/1.1\r\n\r\n") &&
              sendOn(shedClient, proxy.port(), "GET /tarnwick-test HTTP/1.1\r\n\r\n");
  char buffer[64];
  ssize_t got = ::recv(shedClient, buffer, sizeof buffer, 0);
  // Saved at once, since the calls that follow may overwrite errno.
  int error = errno;
  ::setrlimit(RLIMIT_NOFILE, &old);
  // Done before the results are judged, so every return below leaves the slow handler released.
  release->put(true);
  // Reading the capture back opens its file, which needs the restored descriptor limit.
  std::string console = testing::internal::GetCapturedStdout();
  if (!sent) return 3;
  // A shed connection shows up as end of stream (0) or as an error such as a reset. EAGAIN means
  // the 5 second receive timeout ran out.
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
  // This style runs the test binary anew for the child instead of going on from a bare fork, which
  // suits code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _Exit skips exit handlers and static destructors. The server is already gone by then, as it is
  // local to the function that returned the code.
  EXPECT_EXIT(std::_Exit(shedsAConnectionWhenOutOfDescriptors()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarnwick::test

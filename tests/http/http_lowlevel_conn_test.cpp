// Outgoing plain connections: targets, ports, look-up failures, refused and dead peers.
#include "http/http_lowlevel_conn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "support/test_server.hpp"

namespace tarnwick::test {
namespace {

// Returns a text even when nothing is thrown, so a missing error shows up as a readable mismatch.
std::string errorText(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    return currentExceptionText();
  }
  return "no error";
}

TEST(Connections, TargetsConnectToTheirAuthority) {
  TestServer server;
  std::string port = std::to_string(server.port());
  // The scheme does not change how the connection is made: http and proxy targets both go to their
  // authority, and a missing final slash is accepted.
  for (const std::string& target :
       {"http://127.0.0.1:" + port + "/", "proxy://127.0.0.1:" + port + "/", "http://localhost:" + port}) {
    auto conn = openTargetConnection(target);
    conn->connWrite("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    conn->connFlush();
    EXPECT_EQ(conn->connReadLine(), "HTTP/1.1 200 OK\r\n") << target;
  }
  EXPECT_EQ(server.connectionCount(), 3);
}

TEST(Connections, TargetAuthorities) {
  using HP = std::optional<std::pair<std::string, int>>;
  EXPECT_EQ(authorityHostPort("http://game.example/"), (HP{{"game.example", 80}}));
  EXPECT_EQ(authorityHostPort("http://game.example:8080/x"), (HP{{"game.example", 8080}}));
  EXPECT_EQ(authorityHostPort("proxy://10.1.2.3:3128/"), (HP{{"10.1.2.3", 3128}}));
  EXPECT_EQ(authorityHostPort("proxy://squid/"), (HP{{"squid", 80}}));
  EXPECT_EQ(authorityHostPort("http://h:/"), (HP{{"h", 80}}));
  EXPECT_EQ(authorityHostPort("/relative"), std::nullopt);
  // 99999 is past 65535, the highest port, so the whole target is refused rather than given the
  // default.
  EXPECT_EQ(authorityHostPort("proxy://host:99999/"), std::nullopt);
  EXPECT_EQ(parseHostPort("game.example:8443"), (HP{{"game.example", 8443}}));
  EXPECT_EQ(parseHostPort("game.example"), (HP{{"game.example", 80}}));
}

TEST(Connections, FailuresHaveTheirTexts) {
  EXPECT_EQ(errorText([] { openTCPConnection("nosuchhost.invalid", 80); }),
            R"(user error (openTCPConnection: host lookup failure for "nosuchhost.invalid"))");
  EXPECT_EQ(errorText([] { openTargetConnection("not a uri"); }),
            R"(InternalError "openTargetConnection: no URI with an authority in \"not a uri\"")");
  // A port nobody listens on: the socket is refused at once.
  int freePort;
  {
    // The server picks a free port and gives it up at the end of this block, so the connections
    // below should find nobody listening.
    TestServer probe;
    freePort = probe.port();
  }
  std::string refused = errorText([&] { openTCPConnection("127.0.0.1", freePort); });
  // The text holds the host as it was asked for and then the address it resolved to, which are the
  // same here.
  EXPECT_EQ(refused, "connect to 127.0.0.1:" + std::to_string(freePort) +
                         " (127.0.0.1:" + std::to_string(freePort) + "): Connection refused");
  try {
    openTCPConnection("127.0.0.1", freePort);
  } catch (const IoError& e) {
    EXPECT_EQ(e.code(), ECONNREFUSED);
  }
}

TEST(Connections, SocketsKeepAliveAndCloseOnExec) {
  Fd s = newTCPSocket();
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(s.get(), SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
  EXPECT_EQ(on, 1);
  EXPECT_TRUE(::fcntl(s.get(), F_GETFD) & FD_CLOEXEC);
  int type = 0;
  // getsockopt writes the size it used into len, so len is set again before each call.
  len = sizeof type;
  ::getsockopt(s.get(), SOL_SOCKET, SO_DOMAIN, &type, &len);
  EXPECT_EQ(type, AF_INET);
}

TEST(Connections, ADeadPeerTimesOutAndCloseWakesABlockedReader) {
  TestServer server;
  server.onRequest([](const RecordedRequest&) { return Answer::silence(); });
  auto conn = openTCPConnection("127.0.0.1", server.port());
  // The server takes the request and stays silent, so this bound is what ends the read below.
  conn->setIoTimeout(std::chrono::milliseconds(150));
  conn->connWrite("GET / HTTP/1.1\r\n\r\n");
  conn->connFlush();
  try {
    conn->connReadLine();
    ADD_FAILURE() << "no time-out";
  } catch (const ReadError& e) {
    EXPECT_EQ(e.code(), ETIMEDOUT);
    EXPECT_EQ(e.textForm(),
              "recv from 127.0.0.1:" + std::to_string(server.port()) + ": timed out waiting for data");
  }

  auto second = openTCPConnection("127.0.0.1", server.port());
  std::string got = "unset";
  std::thread reader([&] { got = second->connReadLine(); });
  // Gives the reader time to block in its read, so that the close really has to wake it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  second->connClose();  // from another thread, while the reader waits
  reader.join();
  // The woken reader gets an empty line, the same as at the end of the input, and not an
  // exception. Writing to the closed stream does throw.
  EXPECT_EQ(got, "");
  EXPECT_THROW(second->connWrite(std::string(100000, 'x')), IoError);
}

TEST(Connections, ServerClosingMidAnswerGivesWhatArrived) {
  TestServer server;
  server.enqueue(Answer::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", true));
  auto conn = openTCPConnection("127.0.0.1", server.port());
  conn->connWrite("GET / HTTP/1.1\r\n\r\n");
  conn->connFlush();
  while (conn->connReadLine() != "\r\n") {
  }
  // Asks for 100 bytes and gets the 7 that came before the close. A caller must compare the size
  // itself, since a short block raises no error.
  EXPECT_EQ(conn->connReadBlock(100), "partial");
  // Once the input has ended, further reads keep giving an empty result.
  EXPECT_EQ(conn->connReadLine(), "");
  EXPECT_EQ(conn->connGetContents(), "");
}

}  // namespace
}  // namespace tarnwick::test

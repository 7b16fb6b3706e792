// The test server's own switches, seen from a raw client: what later layers' tests rely on.
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include "http/http_lowlevel_conn.hpp"

namespace tarnwick::test {
namespace {

// Writes `count` pipelined GETs at once and reads what comes back until the server closes.
std::string pipeline(TestServer& server, int count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
  auto conn = openTCPConnection("127.0.0.1", server.port());
  // The limit turns a server that stays silent into a ReadError, so a test ends instead of
  // hanging.
  conn->setIoTimeout(timeout);
  for (int i = 0; i < count; ++i)
    conn->connWrite("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n");
  conn->connFlush();
  try {
    return conn->connGetContents();
  } catch (const ReadError& e) {
    // A read error other than a reset comes back as "timed out"; an orderly close is no error and
    // gives the bytes read so far.
    return e.code() == ECONNRESET ? "reset" : "timed out";
  }
}

TEST(TestServer, RecordsPipelinedRequestsAndAppliesItsSwitches) {
  TestServer server;
  server.onRequest([](const RecordedRequest& r) { return Answer::text(r.path()); });
  server.closeAfterAnswers(2);
  EXPECT_EQ(pipeline(server, 3),
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n/0HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n/1");
  ASSERT_TRUE(server.waitForRequests(2));
  std::vector<RecordedRequest> got = server.requests();
  EXPECT_EQ(got.size(), 2u);  // the third was never read: the connection closed after two answers
  EXPECT_EQ(got[0].raw, "GET /0 HTTP/1.1\r\nHost: h\r\n\r\n");
  // Sequence and connection numbers start at 1, so the second request has sequence 2 and shares
  // connection 1 with the first.
  EXPECT_EQ(got[1].sequence, 2);
  EXPECT_EQ(got[1].connection, 1);

  // Zero lifts the two-answer limit. The close after /0 in the next check therefore comes from the
  // Connection: close switch alone.
  server.closeAfterAnswers(0);
  server.answerConnectionClose(true);
  EXPECT_EQ(pipeline(server, 2), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n/0");
  EXPECT_EQ(server.connectionCount(), 2);

  server.answerConnectionClose(false);
  server.refuseConnections(true);
  std::string refused = pipeline(server, 1);  // closed unread: an end of input or a reset, no answer
  EXPECT_TRUE(refused == "" || refused == "reset") << refused;
  server.refuseConnections(false);

  // Without a Content-Length the client can tell the end of the body only by the close, which the
  // true flag asks for. Queued answers go before the onRequest handler, which would have answered
  // "/0" here.
  server.enqueue(Answer::raw("HTTP/1.1 200 OK\r\n\r\nno length", true));
  server.enqueue(Answer::text("never"));
  EXPECT_EQ(pipeline(server, 1), "HTTP/1.1 200 OK\r\n\r\nno length");
  // Four pipeline calls make four connections: the refused one is counted too.
  EXPECT_EQ(server.connectionCount(), 4);
}

TEST(TestServer, DelaysAndSilence) {
  TestServer server;
  server.delayAnswers(std::chrono::milliseconds(150));
  server.answerConnectionClose(true);
  auto start = std::chrono::steady_clock::now();
  // The 150 ms delay stays well under the default limit of two seconds, so the answer must still
  // arrive.
  EXPECT_NE(pipeline(server, 1), "timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));

  server.delayAnswers(std::chrono::milliseconds(0));
  // Silence sends nothing, so the wait ends by the client's own limit, kept at 100 ms for a quick
  // test.
  server.enqueue(Answer::silence());
  EXPECT_EQ(pipeline(server, 1, std::chrono::milliseconds(100)), "timed out");
}

TEST(TestServer, ChunkedAnswersAndProxyTargets) {
  // Five bytes in chunks of two give ab, cd and e. The extra header is a trailer, so it follows
  // the zero-size chunk and not the status line.
  Answer a = Answer::chunkedBody("abcde", 2, {{"X-T", "1"}});
  EXPECT_EQ(answerBytes(a),
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n2\r\ncd\r\n1\r\ne\r\n0\r\nX-T: "
            "1\r\n\r\n");
  RecordedRequest r;
  // The path leaves out scheme, host, port and query; a target with nothing after the host gives
  // "/".
  r.target = "http://game.example:81/a/b.php?x=1";
  EXPECT_EQ(r.path(), "/a/b.php");
  r.target = "http://game.example";
  EXPECT_EQ(r.path(), "/");
}

}  // namespace
}  // namespace tarnwick::test

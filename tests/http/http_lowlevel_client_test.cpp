// Requests to the game server and the reading of its answers, against the test server on loopback.
#include "http/http_lowlevel_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "core/show.hpp"
#include "core/util.hpp"
#include "http/http_lowlevel_conn.hpp"
#include "http/http_lowlevel_headers.hpp"
#include "support/test_server.hpp"

namespace tarnwick::test {
namespace {

// Keeps the order and any repeats of the headers, so a comparison with this list checks the
// sequence too.
std::vector<std::string> namesOf(const Headers& headers) {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

// Sets or clears an environment variable for one scope.
class EnvScope {
 public:
  // Stores the pointer and not the text, so the name must outlive the scope; the callers here pass
  // literals.
  EnvScope(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before set() runs, since setenv may invalidate what getenv returned.
    // An unset variable leaves old_ empty.
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  // Restores the state found at the start: an empty old_ makes set() unset the variable again,
  // rather than leave it as an empty string.
  ~EnvScope() { set(old_); }

 private:
  void set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_, v->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

TEST(MkRequest, HeadersBodyAndRequestLine) {
  // Without params the request becomes a GET with no Content-Type or Content-Length. The last
  // argument, true, puts the whole URI in the request line.
  UriRequest get =
      mkRequest("agent/1", std::nullopt, mkUri("http://game.example/main.php?a=1"), std::nullopt, true);
  EXPECT_EQ(get.first.buffer(), "http://game.example/main.php?a=1");
  EXPECT_EQ(get.second.method, (Method{MethodKind::GET, {}}));
  EXPECT_EQ(get.second.headers, (Headers{{"User-Agent", "agent/1"}, {"Host", "game.example"}}));
  EXPECT_EQ(get.second.body, "");
  EXPECT_EQ(
      requestHeadText(get.second),
      "GET http://game.example/main.php?a=1 HTTP/1.1\r\nUser-Agent: agent/1\r\nHost: game.example\r\n\r\n");

  // Covers the form encoding: a space becomes +, while &, =, + and % in a value become %26, %3D,
  // %2B and %25. Brackets in a name are escaped as well, the byte e9 becomes %E9, and ~._- stay as
  // they are. An empty value keeps its "empty=".
  Params params = {{"name", "Some One"}, {"pwd", "a&b=c+d%"}, {"empty", ""}, {"x[1]", "\xe9~._-"}};
  UriRequest post =
      mkRequest("agent/1", "PHPSESSID=abc; x=y", mkUri("http://127.0.0.1:8080/login.php"), params, true);
  const std::string body = "name=Some+One&pwd=a%26b%3Dc%2Bd%25&empty=&x%5B1%5D=%E9~._-";
  EXPECT_EQ(post.second.method, (Method{MethodKind::POST, {}}));
  EXPECT_EQ(post.second.body, body);
  // The order matters, since Headers are compared in sequence: Cookie comes after User-Agent, and
  // Host is last. Content-Length counts the encoded body, here 58 bytes. Host carries the port
  // because the URI names one.
  EXPECT_EQ(post.second.headers, (Headers{{"User-Agent", "agent/1"},
                                          {"Cookie", "PHPSESSID=abc; x=y"},
                                          {"Content-Type", "application/x-www-form-urlencoded"},
                                          {"Content-Length", std::to_string(body.size())},
                                          {"Host", "127.0.0.1:8080"}}));

  // An empty Params is not the same as none: it still makes a POST, with the two content headers.
  // The URI has no path, so the request line gets "/".
  UriRequest bare = mkRequest("a", std::nullopt, mkUri("http://h.example:81"), Params{}, true);
  EXPECT_EQ(namesOf(bare.second.headers),
            (std::vector<std::string>{"User-Agent", "Content-Type", "Content-Length", "Host"}));
  // 36 is the length of the request line with its line end, so the headers are left out of the
  // comparison.
  EXPECT_EQ(requestHeadText(bare.second).substr(0, 36), "POST http://h.example:81/ HTTP/1.1\r\n");

  // With false the request line holds just the path and query, while the URI returned beside the
  // request stays absolute, for the caller to connect to.
  UriRequest origin = mkRequest("a", std::nullopt, mkUri("http://h.example/p?q=1"), std::nullopt, false);
  EXPECT_EQ(origin.first.buffer(), "http://h.example/p?q=1");
  EXPECT_EQ(requestHeadText(origin.second),
            "GET /p?q=1 HTTP/1.1\r\nUser-Agent: a\r\nHost: h.example\r\n\r\n");
}

// Sends a request on a fresh connection to the test server and reads the answer.
struct Exchange {
  // Starts as a failure, so an exchange that never got its answer does not read as a success.
  Result<HttpResponse> answer = ReadFailure::closed();
  std::shared_ptr<SocketStream> conn;
};

// Plays one whole round: connect, write head and body, flush, read. bodySent defaults to true
// because the body is written here before the answer is read, so an interim answer must not cause
// it to be written again.
Exchange exchangeWith(TestServer& server, const HttpRequest& request, bool bodySent = true) {
  Exchange e;
  e.conn = openTCPConnection("127.0.0.1", server.port());
  e.conn->connWrite(requestHeadText(request));
  e.conn->connWrite(request.body);
  // Flushed before the first read, so that the two ends do not wait for each other.
  e.conn->connFlush();
  // switchResponse gets the head already read and takes the rest from the same stream. It needs
  // the request too: a HEAD tells it to expect no body, and a 417 makes it write the request
  // again.
  e.answer = switchResponse(*e.conn, true, bodySent, readAnswerHead(*e.conn), request);
  return e;
}

HttpRequest getRequest(const TestServer& server, const std::string& path = "/x") {
  return mkRequest("ua", std::nullopt, mkUri(server.baseUrl() + path), std::nullopt, true).second;
}

TEST(SwitchResponse, AnswersFramedEveryWay) {
  struct Case {
    std::string name;
    // The "length" case sends more than it announces, and the rest must stay out of the body. A
    // 304 has no body even though it announces 10 bytes. In "1xx first" both interim answers are
    // skipped and the 404 is the result.
    std::string bytes;
    // In the chunked case 4 bytes "Wiki" and 5 bytes "pedia" join to 9, and the extension after
    // the semicolon is ignored. "short" announces 10 bytes and gets 3 before the connection ends,
    // which still counts as an answer.
    std::string body;
    // Known names get their usual spelling and values lose outer spaces, so "transfer-encoding:
    // CHUNKED " becomes Transfer-Encoding with "CHUNKED". The trailer's unknown name stays as
    // sent, and is appended after the headers.
    Headers headers;
  } cases[] = {
      {"length",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA",
       "hello",
       {{"Content-Length", "5"}}},
      {"304", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", "", {{"Content-Length", "10"}}},
      {"204", "HTTP/1.1 204 No Content\r\n\r\n", "", {}},
      {"101", "HTTP/1.1 101 Switching\r\nUpgrade: x\r\n\r\n", "", {{"Upgrade", "x"}}},
      {"chunked",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: CHUNKED \r\n\r\n4;x=y\r\nWiki\r\n5\r\npedia\r\n0\r\nx-trailer: "
       "t\r\n\r\n",
       "Wikipedia",
       {{"Transfer-Encoding", "CHUNKED"}, {"x-trailer", "t"}}},
      {"1xx first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 P\r\n\r\nHTTP/1.1 404 NF\r\nContent-Length: 2\r\n\r\nno",
       "no",
       {{"Content-Length", "2"}}},
      {"short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "abc", {{"Content-Length", "10"}}},
      {"length line end", "HTTP/1.1 500 X\r\nContent-Length: 3\n\r\nabc", "abc", {{"Content-Length", "3"}}},
  };
  for (const Case& c : cases) {
    // A new server for each case, so bytes left unread by one case cannot reach the next.
    TestServer server;
    server.enqueue(Answer::raw(c.bytes, true));
    Exchange e = exchangeWith(server, getRequest(server));
    // Must be an ASSERT, since the lines below read the response, which a failed result does not
    // hold.
    ASSERT_TRUE(e.answer.ok()) << c.name << ": " << show(e.answer.failure());
    EXPECT_EQ(e.answer->body, c.body) << c.name;
    EXPECT_EQ(e.answer->headers, c.headers) << c.name;
  }
}

TEST(SwitchResponse, BadAnswersGiveTheNamedFailure) {
  struct Case {
    // An empty line before the status line ends in ErrorClosed here, while receiveHTTP skips such
    // lines before a request. A length of "5x" is refused whole rather than read as 5. The chunk
    // size is hexadecimal: "10" asks for 16 bytes, 3 come, and unlike a body that falls short of
    // its Content-Length this is a failure.
    std::string bytes;
    // Compared as the full text from show(), so a changed word in a message fails the test as a
    // changed kind would.
    std::string failure;
  } cases[] = {
      {"", "ErrorClosed"},
      {"HTTP/1.1 200 OK\r\nContent-Le", "ErrorClosed"},
      {"\r\nHTTP/1.1 200 OK\r\n\r\n", "ErrorClosed"},
      {"HTTP/1.1 abc OK\r\n\r\n",
       R"(ErrorParse "readAnswerHead Response status line parse failure: HTTP/1.1 abc OK")"},
      {"HTTP/1.1\r\n\r\n", R"(ErrorParse "readAnswerHead Response status line parse failure: HTTP/1.1")"},
      {"garbage\r\n\r\n", R"(ErrorParse "readAnswerHead Response status line parse failure: garbage")"},
      {"HTTP/1.1 200 OK\r\nBroken\r\n\r\n", R"(ErrorParse "parseHeaders Unable to parse header: Broken")"},
      {"HTTP/1.1 600 Odd\r\n\r\n", R"(ErrorParse "Invalid response: Response code 600 not recognised")"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello",
       R"(ErrorParse "switchResponse unrecognized content-length value")"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello",
       R"(ErrorParse "switchResponse unrecognized content-length value")"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",
       R"(ErrorParse "switchResponse Unknown Transfer-Encoding")"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", "ErrorClosed"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n",
       R"(ErrorParse "switchResponse Chunk size parse failure: xyz")"},
  };
  for (const Case& c : cases) {
    TestServer server;
    server.enqueue(Answer::raw(c.bytes, true));
    Exchange e = exchangeWith(server, getRequest(server));
    ASSERT_FALSE(e.answer.ok()) << showString(c.bytes);
    EXPECT_EQ(show(e.answer.failure()), c.failure) << showString(c.bytes);
  }
}

TEST(SwitchResponse, PipelinedAnswersAreReadInTurnOnOneConnection) {
  TestServer server;
  server.enqueue(Answer::text("first"));
  // Answers framed by length, by chunks and by status alone stand side by side. Were one read a
  // byte too far or too short, the next readAnswerHead would start in the wrong place.
  server.enqueue(Answer::chunkedBody(std::string(100000, 'c'), 4096, {{"X-T", "1"}}));
  server.enqueue(Answer::text("", 304));
  server.enqueue(Answer::text("last"));
  auto conn = openTCPConnection("127.0.0.1", server.port());
  // One request serves all four reads, as switchResponse takes it along for its method and for a
  // retry.
  HttpRequest request = getRequest(server);
  for (int i = 0; i < 4; ++i) conn->connWrite(requestHeadText(request));
  conn->connFlush();  // all four requests go out before any answer is read
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; ++i) {
    Result<HttpResponse> a = switchResponse(*conn, true, true, readAnswerHead(*conn), request);
    ASSERT_TRUE(a.ok()) << show(a.failure());
    bodies.push_back(a->body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"first", std::string(100000, 'c'), "", "last"}));
  ASSERT_TRUE(server.waitForRequests(4));
  // Every request must have come in on the first connection, which shows that reading an answer
  // did not make the client reconnect.
  for (const auto& r : server.requests()) EXPECT_EQ(r.connection, 1);
}

TEST(SwitchResponse, AnswerWithoutLengthIsReadToTheEndWithAWarning) {
  TestServer server;
  // This answer has no length and no chunks, so the end of the connection is the sole mark of
  // where the body stops.
  server.enqueue(Answer::untilClose(std::string(200000, 'z')));
  testing::internal::CaptureStdout();
  Exchange e = exchangeWith(server, getRequest(server));
  // The capture ends before the first assertion, so that a failure message is printed and the
  // capture is not left running by an early return.
  std::string console = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(e.answer.ok()) << show(e.answer.failure());
  EXPECT_EQ(e.answer->body, std::string(200000, 'z'));
  EXPECT_EQ(console, "WARNING! No content-length header!\n");
}

TEST(SwitchResponse, HeadRequestsHaveNoBody) {
  TestServer server;
  // 1000 bytes are announced and none are sent, as is right for a HEAD. The method in the request
  // must keep switchResponse from reading them.
  server.enqueue(Answer::raw("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"));
  server.enqueue(Answer::text("next"));
  HttpRequest head = getRequest(server);
  // mkRequest chooses between GET and POST by the params, so HEAD has to be set by hand.
  head.method = Method{MethodKind::HEAD, {}};
  Exchange e = exchangeWith(server, head);
  ASSERT_TRUE(e.answer.ok());
  EXPECT_EQ(e.answer->body, "");
  EXPECT_EQ(e.answer->code, (StatusCode{2, 0, 0}));
}

TEST(SwitchResponse, ExpectationFailedIsRetriedOnce) {
  // The URI's port plays no part in the connection: exchangeWith connects to the test server's own
  // port.
  UriRequest post = mkRequest("ua", std::nullopt, mkUri("http://127.0.0.1/p"), Params{{"a", "1"}}, true);
  TestServer server;
  server.enqueue(Answer::text("expectation failed", 417));
  server.enqueue(Answer::text("again", 417));
  Exchange e = exchangeWith(server, post.second);
  ASSERT_TRUE(e.answer.ok());
  // The request was written again; the second 417 is the answer, not another retry.
  EXPECT_EQ(e.answer->code, (StatusCode{4, 1, 7}));
  ASSERT_TRUE(server.waitForRequests(2));
  // The retry must repeat the first request byte for byte, and the check below makes sure that its
  // body went along.
  EXPECT_EQ(server.requests()[1].raw, server.requests()[0].raw);
  EXPECT_EQ(server.requests()[1].body, "a=1");
}

// A listening socket on loopback whose accepted end the test drives by hand.
struct HandPeer {
  // Connecting before accepting works in a single thread, because the kernel completes the
  // handshake for a socket that is already listening.
  HandPeer() {
    // The zeroed address leaves the port at 0, so the kernel picks a free one, and getsockname
    // then reports it for the client to use.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("listen failed");
    client = openTCPConnection("127.0.0.1", ntohs(addr.sin_port));
    peer = std::make_shared<SocketStream>(acceptSocket(listener), "peer");
  }
  // The initialiser runs before the constructor's body, which needs this socket for bind.
  Fd listener = newTCPSocket();
  std::shared_ptr<SocketStream> client;
  std::shared_ptr<SocketStream> peer;
};

TEST(SwitchResponse, InterimAnswerWritesTheBodyOnlyWhenNotYetSent) {
  UriRequest post = mkRequest("ua", std::nullopt, mkUri("http://127.0.0.1/p"), Params{{"k", "v"}}, true);
  // Without bodySent the client has sent the head alone, and the 100 must bring out the body. With
  // it the body is already on its way, and the 100 must add nothing.
  for (bool bodySent : {false, true}) {
    HandPeer h;
    h.client->connWrite(requestHeadText(post.second));
    if (bodySent) h.client->connWrite(post.second.body);
    h.client->connFlush();
    // Written before switchResponse is called, so readAnswerHead finds the interim head waiting.
    h.peer->connWrite("HTTP/1.1 100 Continue\r\n\r\n");
    h.peer->connFlush();
    // Needs its own thread: switchResponse does not return until the final answer, and the peer
    // sends that after it has read the body.
    std::thread answerer([&] {
      while (h.peer->connReadLine() != "\r\n") {
      }
      EXPECT_EQ(h.peer->connReadBlock(3), "k=v");
      h.peer->connWrite("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
      h.peer->connFlush();
      // Bounds the next read, which would otherwise wait without end. A body sent twice would
      // deliver its "k" here instead of the time-out.
      h.peer->setIoTimeout(std::chrono::milliseconds(100));
      EXPECT_THROW(h.peer->connReadBlock(1), ReadError);  // nothing more was written: the body went once
    });
    Result<HttpResponse> a =
        switchResponse(*h.client, true, bodySent, readAnswerHead(*h.client), post.second);
    // Joined before the ASSERT, because a failed one returns at once, and destroying a thread that
    // is still joinable ends the program.
    answerer.join();
    ASSERT_TRUE(a.ok()) << show(a.failure());
    EXPECT_EQ(a->body, "done");
  }
}

// The retried request carries its body; an interim answer after the retry must not send the body again.
TEST(SwitchResponse, InterimAnswerAfterARetryDoesNotSendTheBodyAgain) {
  UriRequest post = mkRequest("ua", std::nullopt, mkUri("http://127.0.0.1/p"), Params{{"k", "v"}}, true);
  HandPeer h;
  // The head goes out without its body, which matches the false passed to switchResponse below.
  h.client->connWrite(requestHeadText(post.second));
  h.client->connFlush();
  h.peer->connWrite("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n");
  h.peer->connFlush();
  std::thread answerer([&] {
    // Counts empty lines: the first ends the original head, the second the head written again
    // after the 417.
    for (int heads = 0; heads < 2;) heads += h.peer->connReadLine() == "\r\n" ? 1 : 0;
    EXPECT_EQ(h.peer->connReadBlock(3), "k=v");  // the body, with the retried head
    // Interim and final answer go out together after the retry. By then the body has been sent, so
    // the false that switchResponse was given at the start must no longer count.
    h.peer->connWrite("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
    h.peer->connFlush();
    h.peer->setIoTimeout(std::chrono::milliseconds(200));
    EXPECT_THROW(h.peer->connReadBlock(1), ReadError);  // nothing more came
  });
  Result<HttpResponse> a = switchResponse(*h.client, true, false, readAnswerHead(*h.client), post.second);
  answerer.join();
  ASSERT_TRUE(a.ok()) << show(a.failure());
  EXPECT_EQ(a->body, "done");
}

TEST(DoHttpReq, SendsOneRequestWithConnectionClose) {
  // Clears the variable, so that a proxy set in the tester's own environment cannot redirect the
  // request.
  EnvScope noProxy("TARNWICK_USE_PROXY_SERVER", std::nullopt);
  TestServer server;
  server.onRequest([](const RecordedRequest&) {
    Answer a = Answer::text("page");
    a.headers.emplace_back("Set-Cookie", "PHPSESSID=x");
    return a;
  });
  UriRequest r =
      mkRequest("tarnwick/x", "c=1", mkUri(server.baseUrl() + "/api.php?what=status"), std::nullopt, true);
  OneShotAnswer a = doHTTPreq(r);
  EXPECT_EQ(a.uri.buffer(), server.baseUrl() + "/api.php?what=status");
  EXPECT_EQ(a.body, "page");
  EXPECT_EQ(a.code, (StatusCode{2, 0, 0}));
  EXPECT_EQ(a.headers, (Headers{{"Content-Length", "4"}, {"Set-Cookie", "PHPSESSID=x"}}));
  ASSERT_TRUE(server.waitForRequests(1));
  RecordedRequest got = server.requests()[0];
  // Checks the exact bytes: doHTTPreq adds "Connection: close" after the headers made by
  // mkRequest.
  EXPECT_EQ(got.raw,
            "GET " + server.baseUrl() +
                "/api.php?what=status HTTP/1.1\r\nUser-Agent: tarnwick/x\r\nCookie: c=1\r\nHost: 127.0.0.1:" +
                std::to_string(server.port()) + "\r\nConnection: close\r\n\r\n");
}

TEST(DoHttpReq, GoesThroughTheUpstreamProxyReadOnEveryCall) {
  TestServer proxy;
  proxy.onRequest([](const RecordedRequest& r) { return Answer::text("via proxy " + r.target); });
  // Names under .invalid do not resolve, so an answer can come just from the proxy.
  UriRequest https =
      mkRequest("ua", std::nullopt, mkUri("https://game.invalid:8443/login.php"), Params{{"a", "b"}}, true);
  {
    EnvScope useProxy("TARNWICK_USE_PROXY_SERVER", "127.0.0.1:" + std::to_string(proxy.port()));
    OneShotAnswer a = doHTTPreq(https);  // plain HTTP to the proxy, not TLS
    // The proxy echoes its request target, which must be the absolute URI, because that is how it
    // learns where the request should go.
    EXPECT_EQ(a.body, "via proxy https://game.invalid:8443/login.php");
    ASSERT_TRUE(proxy.waitForRequests(1));
    RecordedRequest got = proxy.requests()[0];
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.body, "a=b");
    EXPECT_EQ(got.headerNames(), (std::vector<std::string>{"User-Agent", "Content-Type", "Content-Length",
                                                           "Host", "Connection"}));
    // Host names the game server and not the proxy the connection was made to.
    EXPECT_EQ(*got.header("Host"), "game.invalid:8443");
  }
  {
    // The inner scope has ended and the variable is cleared, so this call connects to the host in
    // the URI, which is the same test server.
    EnvScope noProxy("TARNWICK_USE_PROXY_SERVER", std::nullopt);
    UriRequest plain = mkRequest("ua", std::nullopt, mkUri(proxy.baseUrl() + "/direct"), std::nullopt, true);
    EXPECT_EQ(doHTTPreq(plain).body, "via proxy " + proxy.baseUrl() + "/direct");
  }
}

TEST(DoHttpReq, FailedAnswerIsPrintedAndRaised) {
  EnvScope noProxy("TARNWICK_USE_PROXY_SERVER", std::nullopt);
  TestServer server;
  server.enqueue(Answer::raw("HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", true));
  UriRequest r = mkRequest("ua", std::nullopt, mkUri(server.baseUrl() + "/"), std::nullopt, true);
  testing::internal::CaptureStdout();
  // Declared outside the try for the check below; if nothing is thrown it stays empty and the
  // comparison fails.
  std::string error;
  try {
    doHTTPreq(r);
  } catch (const UserError& e) {
    error = e.textForm();
  }
  // The failure shows up twice: printed as a line on standard output, then raised as a UserError
  // whose text wraps it in a list.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "doHTTPreq: ErrorParse \"switchResponse unrecognized content-length value\"\n");
  EXPECT_EQ(error,
            R"(user error (doHTTPreq [ErrorParse "switchResponse unrecognized content-length value"]))");

  server.enqueue(Answer::raw("", true));  // the server closes without answering
  testing::internal::CaptureStdout();
  EXPECT_THROW(doHTTPreq(r), UserError);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "doHTTPreq: ErrorClosed\n");
}

}  // namespace
}  // namespace tarnwick::test

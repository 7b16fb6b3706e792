// The browser side over real loopback sockets: requests as a browser sends them, malformed ones, bodies
// framed every way, and answers written byte for byte.
#include "http/http_lowlevel_server.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/show.hpp"
#include "http_test_util.hpp"

namespace tarnwick::test {
namespace {

// Sends `bytes` from the browser end, ends its sending side, and reads the request on our end.
Result<HttpRequest> receiveFrom(const std::string& bytes, bool endInput = true) {
  LoopbackPair pair = makeLoopbackPair();
  sendRaw(pair.client.get(), bytes);
  if (endInput) ::shutdown(pair.client.get(), SHUT_WR);
  return receiveHTTP(*pair.accepted);
}

std::string failureText(const std::string& bytes) {
  Result<HttpRequest> r = receiveFrom(bytes);
  return r ? "no failure" : show(r.failure());
}

TEST(ReceiveHttp, ReadsABrowserRequest) {
  Result<HttpRequest> r = receiveFrom(
      "GET /main.php?x=1 HTTP/1.1\r\nhost: localhost:18481\r\nuser-agent: Mozilla/5.0\r\n"
      "X-Custom-thing: a:b \r\ncookie: PHPSESSID=abc\r\n\r\n");
  ASSERT_TRUE(r.ok()) << show(r.failure());
  EXPECT_EQ(r->method, (Method{MethodKind::GET, {}}));
  EXPECT_EQ(r->uri.buffer(), "/main.php?x=1");
  Headers expected = {{"Host", "localhost:18481"},
                      {"User-Agent", "Mozilla/5.0"},
                      {"X-Custom-thing", "a:b"},
                      {"Cookie", "PHPSESSID=abc"}};
  EXPECT_EQ(r->headers, expected);
  EXPECT_EQ(r->body, "");
}

TEST(ReceiveHttp, RequestLinesAndTargets) {
  struct Case {
    std::string line;
    Method method;
    std::string uri;
    Headers headers;  // headers added by the request line
  } cases[] = {
      {"GET /a.php?which[1]=2&x[]=y HTTP/1.1", {MethodKind::GET, {}}, "/a.php?which%5B1%5D=2&x%5B%5D=y", {}},
      {"get / HTTP/1.1", {MethodKind::Custom, "get"}, "/", {}},
      {"PATCH /p HTTP/1.1", {MethodKind::Custom, "PATCH"}, "/p", {}},
      {"POST http://game.example/login.php HTTP/1.1",
       {MethodKind::POST, {}},
       "http://game.example/login.php",
       {}},
      {"HEAD / HTTP/1.0", {MethodKind::HEAD, {}}, "/", {{"X-HTTP-Version", "HTTP/1.0"}}},
      {"OPTIONS *", {MethodKind::OPTIONS, {}}, "*", {}},
      {"DELETE  /d   HTTP/1.1  extra", {MethodKind::DELETE, {}}, "/d", {}},
      {"TRACE / junk", {MethodKind::TRACE, {}}, "/", {{"X-HTTP-Version", "junk"}}},
  };
  for (const Case& c : cases) {
    Result<HttpRequest> r = receiveFrom(c.line + "\r\nAccept: */*\r\n\r\n");
    ASSERT_TRUE(r.ok()) << c.line << ": " << show(r.failure());
    EXPECT_EQ(r->method, c.method) << c.line;
    EXPECT_EQ(r->uri.buffer(), c.uri) << c.line;
    Headers headers = c.headers;
    headers.emplace_back("Accept", "*/*");
    EXPECT_EQ(r->headers, headers) << c.line;
  }
}

TEST(ReceiveHttp, MalformedInputGivesTheNamedFailure) {
  struct Case {
    std::string bytes;
    std::string failure;
  } cases[] = {
      {"", "ErrorClosed"},
      {"\r\n\r\n\n", "ErrorClosed"},
      {"GET\r\n\r\n", R"(ErrorParse "parseRequestHead Request command line parse failure: GET")"},
      {"GET /a|b{c} HTTP/1.1\r\n\r\n",
       R"(ErrorParse "parseRequestHead Request command line parse failure: GET /a|b{c} HTTP/1.1")"},
      {"   \r\n\r\n", R"(ErrorParse "parseRequestHead Request command line parse failure:    ")"},
      {"GET / HTTP/1.1\r\nNoColonHere\r\n\r\n",
       R"(ErrorParse "parseHeaders Unable to parse header: NoColonHere")"},
      {"GET / HTTP/1.1\r\n: empty name\r\n\r\n",
       R"(ErrorParse "parseHeaders Unable to parse header: : empty name")"},
      {"POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\nxyz",
       R"(ErrorParse "receiveHTTP unrecognized Content-Length value")"},
      {"POST / HTTP/1.1\r\nContent-Length: \r\n\r\nxyz",
       R"(ErrorParse "receiveHTTP unrecognized Content-Length value")"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       R"(ErrorParse "receiveHTTP Unknown Transfer-Encoding")"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       R"(ErrorParse "receiveHTTP Unknown Transfer-Encoding")"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       R"(ErrorParse "receiveHTTP Chunk size parse failure: zz")"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n",
       R"(ErrorParse "receiveHTTP Chunk size parse failure: ffffffffffffffffff")"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "ErrorClosed"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n", "ErrorClosed"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nBad trailer\r\n\r\n",
       R"(ErrorParse "parseHeaders Unable to parse header: Bad trailer")"},
  };
  for (const Case& c : cases) EXPECT_EQ(failureText(c.bytes), c.failure) << showString(c.bytes);
}

TEST(ReceiveHttp, BodiesFramedByTheirHeaders) {
  struct Case {
    std::string bytes;
    std::string body;
  } cases[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\nhello world!MORE", "hello world!"},
      {"POST / HTTP/1.1\r\nContent-Length:    5\r\n\r\n12345678", "12345"},
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\nxx", ""},
      {"POST / HTTP/1.1\r\nContent-Length: -3\r\n\r\nxx", ""},
      {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort", "short"},  // the connection ended first
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\nall of it", "all of it"},
      {"POST / HTTP/1.1\r\n\r\nbytes that follow", ""},
      {"POST / HTTP/1.1\r\nTransfer-Encoding:  Chunked \r\n\r\n5\r\nhello\r\n1;ext=1\r\n \r\n0\r\n\r\n",
       "hello "},
      {"\r\n\r\nPOST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nok", "ok"},
  };
  for (const Case& c : cases) {
    Result<HttpRequest> r = receiveFrom(c.bytes);
    ASSERT_TRUE(r.ok()) << showString(c.bytes) << ": " << show(r.failure());
    EXPECT_EQ(r->body, c.body) << showString(c.bytes);
  }
}

TEST(ReceiveHttp, ChunkedTrailersAreAppendedAndContinuationLinesJoined) {
  Result<HttpRequest> r = receiveFrom(
      "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nX-Long: one\r\n  two\r\n\r\n"
      "3\r\nabc\r\n0\r\nexpires: never\r\nX-Sum: 3\r\n\r\n");
  ASSERT_TRUE(r.ok()) << show(r.failure());
  EXPECT_EQ(r->body, "abc");
  Headers expected = {
      {"Transfer-Encoding", "chunked"}, {"X-Long", "one two"}, {"Expires", "never"}, {"X-Sum", "3"}};
  EXPECT_EQ(r->headers, expected);
}

TEST(ReceiveHttp, ReadsOnlyItsOwnRequestWhileTheBrowserWaits) {
  // The browser keeps its connection open: the body must be read by its length, not to the end.
  Result<HttpRequest> r = receiveFrom("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, "abc");
}

TEST(ReceiveHttp, SocketFailuresAreValues) {
  {
    LoopbackPair pair = makeLoopbackPair();
    sendRaw(pair.client.get(), "GET / HTTP/1.1\r\n");
    resetClose(pair.client);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Result<HttpRequest> r = receiveHTTP(*pair.accepted);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(show(r.failure()), "ErrorReset");
  }
  {
    LoopbackPair pair = makeLoopbackPair();
    pair.accepted->setIoTimeout(std::chrono::milliseconds(200));
    sendRaw(pair.client.get(), "GET / HTTP/1.1\r\n");  // and then nothing more
    Result<HttpRequest> r = receiveHTTP(*pair.accepted);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(show(r.failure()), R"(ErrorMisc "recv from ???: timed out waiting for data")");
  }
  {
    LoopbackPair pair = makeLoopbackPair();
    std::thread writer([fd = pair.client.get()] {
      try {
        sendRaw(fd, "GET /" + std::string(2 << 20, 'a'));
      } catch (...) {
      }
    });
    Result<HttpRequest> r = receiveHTTP(*pair.accepted);
    pair.accepted->connClose();
    writer.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(show(r.failure()), R"(ErrorMisc "line from ??? longer than 1048576 bytes")");
  }
}

TEST(RespondHttp, WritesTheAnswerExactlyAndClosingEndsTheConnection) {
  struct Case {
    HttpResponse answer;
    std::string bytes;
  } cases[] = {
      {{{2, 0, 0}, "OK", {}, "body"}, "HTTP/1.1 200 OK\r\n\r\nbody"},
      {{{5, 0, 3},
        "",
        {{"Content-Type", "text/plain; charset=UTF-8"}, {"Cache-Control", "no-cache"}},
        "Error"},
       "HTTP/1.1 503 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\nError"},
      {{{3, 0, 2}, "", {{"Location", "/a"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}, ""},
       "HTTP/1.1 302 \r\nLocation: /a\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\n"},
      {{{2, 0, 0}, "", {}, std::string(300000, '\xff')},
       "HTTP/1.1 200 \r\n\r\n" + std::string(300000, '\xff')},
  };
  for (const Case& c : cases) {
    LoopbackPair pair = makeLoopbackPair();
    std::string got;
    std::thread reader([&] { got = readUntilClosed(pair.client.get()); });
    respondHTTP(*pair.accepted, c.answer);
    closeStream(*pair.accepted);
    reader.join();
    EXPECT_EQ(got, c.bytes);
  }
}

TEST(RespondHttp, IgnoresAGoneBrowser) {
  LoopbackPair pair = makeLoopbackPair();
  resetClose(pair.client);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  HttpResponse big{{2, 0, 0}, "", {}, std::string(4 << 20, 'x')};
  respondHTTP(*pair.accepted, big);  // must neither throw nor raise SIGPIPE
  respondHTTP(*pair.accepted, big);
  closeStream(*pair.accepted);
  closeStream(*pair.accepted);
}

TEST(RespondHttp, AnswersARequestWhoseUnreadBytesFollow) {
  // A POST without a length leaves its body unread; closing must still deliver the whole answer.
  LoopbackPair pair = makeLoopbackPair();
  sendRaw(pair.client.get(), "POST / HTTP/1.1\r\n\r\n" + std::string(100000, 'u'));
  Result<HttpRequest> r = receiveHTTP(*pair.accepted);
  ASSERT_TRUE(r.ok());
  std::string got;
  std::thread reader([&] { got = readUntilClosed(pair.client.get()); });
  respondHTTP(*pair.accepted, HttpResponse{{2, 0, 0}, "", {}, "done"});
  closeStream(*pair.accepted);
  reader.join();
  EXPECT_EQ(got, "HTTP/1.1 200 \r\n\r\ndone");
}

}  // namespace
}  // namespace tarnwick::test

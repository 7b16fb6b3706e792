// The browser side over real loopback sockets: requests as a browser sends them, malformed ones, bodies
// framed every way, and answers written byte for byte.
#include "http/http_lowlevel_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/show.hpp"
#include "http_test_util.hpp"

namespace tarnwick::test {
namespace {

// Sends `bytes` from the browser end, ends its sending side, and reads the request on our end.
Result<HttpRequest> receiveFrom(const std::string& bytes, bool endInput = true) {
  LoopbackPair pair = makeLoopbackPair();
  sendRaw(pair.client.get(), bytes);
  // Closes the sending half alone: the reader sees the end of the input, while the connection
  // itself stays up.
  if (endInput) ::shutdown(pair.client.get(), SHUT_WR);
  return receiveHTTP(*pair.accepted);
}

// The fixed text for a request that was read makes an unexpected success fail the comparison with
// a clear message.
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
  // Known names get their usual spelling, whatever case the browser used, while the unknown
  // X-Custom-thing is kept as sent. A header is split at its first colon, so "a:b" survives, and
  // its trailing space is dropped.
  Headers expected = {{"Host", "localhost:18481"},
                      {"User-Agent", "Mozilla/5.0"},
                      {"X-Custom-thing", "a:b"},
                      {"Cookie", "PHPSESSID=abc"}};
  EXPECT_EQ(r->headers, expected);
  EXPECT_EQ(r->body, "");
}

TEST(ReceiveHttp, RequestLinesAndTargets) {
  struct Case {
    // Runs of spaces separate the words, and those after the third are ignored. The version may be
    // missing, as in "OPTIONS *".
    std::string line;
    // Methods are matched with their case: "get" is not GET but a Custom method that keeps its
    // text, as PATCH does.
    Method method;
    // Square brackets, which browsers leave bare in a query, are escaped so that the target
    // parses: "x[]" becomes "x%5B%5D".
    std::string uri;
    // Any third word other than HTTP/1.1 is kept as X-HTTP-Version, even "junk". A missing one
    // adds no header.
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
    // The header made from the request line must stand before those that were sent, so Accept is
    // appended after it.
    Headers headers = c.headers;
    headers.emplace_back("Accept", "*/*");
    EXPECT_EQ(r->headers, headers) << c.line;
  }
}

TEST(ReceiveHttp, MalformedInputGivesTheNamedFailure) {
  struct Case {
    // Empty lines alone count as a closed connection, but a line of spaces is a bad request line.
    // The size of 18 f digits needs 72 bits and is refused instead of wrapping round. A chunked
    // body must reach its 0 chunk: both one cut inside a chunk and one that stops after a whole
    // chunk give ErrorClosed.
    std::string bytes;
    // The text names the step that gave up, and for a line that could not be parsed it quotes the
    // line without its line end.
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
    // Content-Length is read by its leading number, so "12abc" means 12, and a negative length
    // means no body. Without a length or chunks the bytes that follow are left unread. Empty lines
    // before the request line are skipped.
    std::string bytes;
    // In the chunked case 5 bytes "hello" and one chunk of a single space make "hello ". The
    // length of 67108864 is 64 MiB; the input ends long before that, and what arrived is the body.
    std::string body;
  } cases[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\nhello world!MORE", "hello world!"},
      {"POST / HTTP/1.1\r\nContent-Length:    5\r\n\r\n12345678", "12345"},
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\nxx", ""},
      {"POST / HTTP/1.1\r\nContent-Length: -3\r\n\r\nxx", ""},
      {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort", "short"},  // the connection ended first
      // The largest length taken; a length past it is refused (see the bounds below).
      {"POST / HTTP/1.1\r\nContent-Length: 67108864\r\n\r\nall of it", "all of it"},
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
  // The continuation line is joined to "one" with a single space in place of its indentation.
  // Trailers follow the headers in the order they came, with known names respelled in the same
  // way.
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
    // A reset, unlike an orderly close, must come out as ErrorReset and not as ErrorClosed.
    resetClose(pair.client);
    // Leaves time for the reset to arrive before the read starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Result<HttpRequest> r = receiveHTTP(*pair.accepted);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(show(r.failure()), "ErrorReset");
  }
  {
    LoopbackPair pair = makeLoopbackPair();
    // The stream's own time-out comes back as a failed result with the text of the exception;
    // receiveHTTP does not let the exception through.
    pair.accepted->setIoTimeout(std::chrono::milliseconds(200));
    sendRaw(pair.client.get(), "GET / HTTP/1.1\r\n");  // and then nothing more
    Result<HttpRequest> r = receiveHTTP(*pair.accepted);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(show(r.failure()), R"(ErrorMisc "recv from ???: timed out waiting for data")");
  }
  {
    LoopbackPair pair = makeLoopbackPair();
    // The 2 MiB line is far more than the 64 KiB bound, and the sockets may not hold it all, so it
    // is written from a second thread. That write may fail when the other end closes, hence the
    // empty catch: an exception leaving the thread would end the program.
    std::thread writer([fd = pair.client.get()] {
      try {
        sendRaw(fd, "GET /" + std::string(2 << 20, 'a'));
      } catch (...) {
      }
    });
    Result<HttpRequest> r = receiveHTTP(*pair.accepted);
    // Closed before the join, because a writer still blocked on full buffers would otherwise hold
    // up the test for good.
    pair.accepted->connClose();
    writer.join();
    ASSERT_FALSE(r.ok());
    // A line without end is refused as soon as it passes the bound of the whole head.
    EXPECT_EQ(show(r.failure()), R"(ErrorParse "receiveHTTP request head larger than 65536 bytes")");
    EXPECT_EQ(r.failure().bound, ReadFailure::Bound::HeadSize);
  }
}

// A head of exactly n bytes: the request line, one header padded to fit, the empty line.
std::string headOfSize(size_t n, const std::string& more = "") {
  // The text in more goes between the request line and the padding, so it has to consist of whole
  // lines with their line ends.
  std::string start = "POST / HTTP/1.1\r\n" + more + "X-Pad: ";
  // The 4 bytes taken off are the two line ends added at the back. With no extra lines the start
  // is 24 bytes, so a head of 65536 gets 65508 bytes of padding. n must be at least start.size() +
  // 4, since the unsigned subtraction would wrap.
  return start + std::string(n - start.size() - 4, 'p') + "\r\n\r\n";
}

TEST(ReceiveHttp, RefusesAHeadOrBodyPastItsBoundAndTakesOneAtTheBound) {
  struct Case {
    // The pairs sit on both sides of the bound: 2 bytes of empty line with a head of 65534 make
    // 65536 and pass, 4 with 65533 make 65537 and fail. Chunk sizes are hexadecimal: 3fffffe is
    // 67108862, which with the 3 bytes already read is one past 67108864.
    std::string bytes;
    std::string failure;  // "" when the request is read
    // Tells which bound was passed, apart from the text, so that a caller can tell the cases apart
    // without parsing the message.
    ReadFailure::Bound bound;
  } cases[] = {
      {headOfSize(kMaxRequestHead), "", ReadFailure::Bound::None},
      {headOfSize(kMaxRequestHead + 1), R"(ErrorParse "receiveHTTP request head larger than 65536 bytes")",
       ReadFailure::Bound::HeadSize},
      // Empty lines before the request line count too.
      {"\r\n" + headOfSize(kMaxRequestHead - 2), "", ReadFailure::Bound::None},
      {"\r\n\r\n" + headOfSize(kMaxRequestHead - 3),
       R"(ErrorParse "receiveHTTP request head larger than 65536 bytes")", ReadFailure::Bound::HeadSize},
      // Many short header lines are one head.
      {"GET / HTTP/1.1\r\n" +
           [] {
             // Each line has 8 bytes, and the loop stops at the first size above 65536, which is
             // 8193 lines or 65544 bytes.
             std::string lines;
             while (lines.size() <= kMaxRequestHead) lines += "X-A: b\r\n";
             return lines;
           }() +
           "\r\n",
       R"(ErrorParse "receiveHTTP request head larger than 65536 bytes")", ReadFailure::Bound::HeadSize},
      {"POST / HTTP/1.1\r\nContent-Length: 67108865\r\n\r\nabc",
       R"(ErrorParse "receiveHTTP body larger than 67108864 bytes")", ReadFailure::Bound::BodySize},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       R"(ErrorParse "receiveHTTP body larger than 67108864 bytes")", ReadFailure::Bound::BodySize},
      // A chunked body is refused at the chunk that would pass the bound, before its data is read.
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3fffffe\r\n",
       R"(ErrorParse "receiveHTTP body larger than 67108864 bytes")", ReadFailure::Bound::BodySize},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4000001\r\n",
       R"(ErrorParse "receiveHTTP body larger than 67108864 bytes")", ReadFailure::Bound::BodySize},
      // Negative lengths read no body, as before.
      {"POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", "", ReadFailure::Bound::None},
  };
  for (const Case& c : cases) {
    // The peer keeps its connection open: a refusal must come without waiting for more bytes.
    Result<HttpRequest> r = receiveFrom(c.bytes, /*endInput=*/false);
    // Some cases are over 64 KiB long, so the messages show just their beginning.
    std::string label = c.bytes.substr(0, 60);
    if (c.failure.empty()) {
      EXPECT_TRUE(r.ok()) << label << ": " << show(r.failure());
      // A request that was read has no failure to compare.
      continue;
    }
    ASSERT_FALSE(r.ok()) << label;
    EXPECT_EQ(show(r.failure()), c.failure) << label;
    EXPECT_EQ(r.failure().bound, c.bound) << label;
  }
}

TEST(ReceiveHttp, ABodyAtTheBoundIsReadWholeAndTrailersCountWithIt) {
  std::string body(kMaxRequestBody, 'b');
  LoopbackPair pair = makeLoopbackPair();
  // 64 MiB does not fit into the socket buffers, so writing it in the reading thread would block
  // before receiveHTTP was ever called.
  std::thread writer([&] {
    sendRaw(pair.client.get(),
            "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    sendRaw(pair.client.get(), body);
  });
  Result<HttpRequest> r = receiveHTTP(*pair.accepted);
  writer.join();
  ASSERT_TRUE(r.ok()) << show(r.failure());
  EXPECT_EQ(r->body.size(), kMaxRequestBody);

  RequestBounds small;
  // Leaves room for the 5 bytes of data and 5 more. The trailer "X:1" with its line end takes
  // exactly those 5, so the first request is accepted.
  small.maxBodyBytes = 10;
  LoopbackPair chunked = makeLoopbackPair();
  sendRaw(chunked.client.get(),
          "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n0\r\nX:1\r\n\r\n");
  Result<HttpRequest> within = receiveHTTP(*chunked.accepted, small);
  ASSERT_TRUE(within.ok()) << show(within.failure());
  EXPECT_EQ(within->body, "12345");
  LoopbackPair trailing = makeLoopbackPair();
  sendRaw(trailing.client.get(),
          "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n0\r\nX-Trailer: 1\r\n\r\n");
  // The data is the same, but "X-Trailer: 1" has 12 bytes where 5 are left. Trailers are thus held
  // to the bound of the body.
  Result<HttpRequest> past = receiveHTTP(*trailing.accepted, small);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(show(past.failure()), R"(ErrorParse "receiveHTTP body larger than 10 bytes")");
}

TEST(ReceiveHttp, TheWholeHeadMustArriveInTimeHoweverItTrickles) {
  RequestBounds bounds;
  // Long enough to let several pieces of a trickle through, short enough to keep the test quick.
  bounds.headTime = std::chrono::milliseconds(400);
  struct Case {
    std::string label;
    // In the trickle each gap is well below the 400 ms, so a time-out that began anew with each
    // read would not end it. The nine pieces take 900 ms, so the bound falls in the middle of
    // them.
    std::vector<std::string> pieces;  // sent 100 ms apart
  } cases[] = {
      {"silent", {}},
      {"half a head", {"GET /main.php HTTP/1.1\r\nHost: loc"}},
      {"a trickle of header lines",
       {"GET / HTTP/1.1\r\n", "A: 1\r\n", "B: 2\r\n", "C: 3\r\n", "D: 4\r\n", "E: 5\r\n", "F: 6\r\n",
        "G: 7\r\n", "H: 8\r\n"}},
  };
  for (const Case& c : cases) {
    LoopbackPair pair = makeLoopbackPair();
    // Shared between the threads, hence atomic: it stops the trickle once receiveHTTP has
    // returned.
    std::atomic<bool> done{false};
    std::thread trickle([&] {
      for (const std::string& piece : c.pieces) {
        if (done) break;
        sendRaw(pair.client.get(), piece);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    auto start = std::chrono::steady_clock::now();
    // The head's time runs from this moment, which the caller sets, so it has to be set anew for
    // each connection.
    bounds.start = start;
    Result<HttpRequest> r = receiveHTTP(*pair.accepted, bounds);
    auto took = std::chrono::steady_clock::now() - start;
    done = true;
    trickle.join();
    ASSERT_FALSE(r.ok()) << c.label;
    EXPECT_EQ(show(r.failure()), R"(ErrorMisc "receiveHTTP request head not complete within 400 ms")")
        << c.label;
    EXPECT_EQ(r.failure().bound, ReadFailure::Bound::HeadTime) << c.label;
    // The lower limit shows that the refusal does not come early. The upper one is wide, to allow
    // for a busy machine.
    EXPECT_GE(took, std::chrono::milliseconds(400)) << c.label;
    EXPECT_LT(took, std::chrono::seconds(5)) << c.label;
  }
  // The body is not timed by the head's bound: a head in time, then a slow body, is read whole.
  LoopbackPair pair = makeLoopbackPair();
  // The start left by the loop is more than 400 ms old, and with it this head would be late before
  // a byte was read.
  bounds.start = std::chrono::steady_clock::now();
  std::thread slowBody([&] {
    sendRaw(pair.client.get(), "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\na");
    // Longer than the head's 400 ms, so the request would fail here if that clock still ran during
    // the body.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    sendRaw(pair.client.get(), "b");
  });
  Result<HttpRequest> r = receiveHTTP(*pair.accepted, bounds);
  slowBody.join();
  ASSERT_TRUE(r.ok()) << show(r.failure());
  EXPECT_EQ(r->body, "ab");
}

TEST(RespondHttp, WritesTheAnswerExactlyAndClosingEndsTheConnection) {
  struct Case {
    // The answer is written as given: no length or date is added, headers keep their order, and
    // the two Set-Cookie lines are not merged. An empty reason still leaves the space after the
    // code.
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
    // Reads while the answer is written, since the 300000 bytes of the last case may not fit into
    // the socket buffers.
    std::thread reader([&] { got = readUntilClosed(pair.client.get()); });
    respondHTTP(*pair.accepted, c.answer);
    // Comes before the join, because readUntilClosed returns when the connection ends.
    closeStream(*pair.accepted);
    reader.join();
    EXPECT_EQ(got, c.bytes);
  }
}

TEST(RespondHttp, IgnoresAGoneBrowser) {
  LoopbackPair pair = makeLoopbackPair();
  resetClose(pair.client);
  // Lets the reset arrive first, so that the writes below meet a connection that is already
  // broken.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // 4 MiB, so that the answer is unlikely to vanish into the send buffer without the failure being
  // noticed.
  HttpResponse big{{2, 0, 0}, "", {}, std::string(4 << 20, 'x')};
  respondHTTP(*pair.accepted, big);  // must neither throw nor raise SIGPIPE
  // Answering again after a failed write must be harmless, and so must closing twice, because
  // callers may do both without knowing that the browser has gone.
  respondHTTP(*pair.accepted, big);
  closeStream(*pair.accepted);
  closeStream(*pair.accepted);
}

TEST(RespondHttp, AnswersARequestWhoseUnreadBytesFollow) {
  // A POST without a length leaves its body unread; closing must still deliver the whole answer.
  LoopbackPair pair = makeLoopbackPair();
  // A TCP socket closed with unread input sends a reset, which can destroy an answer still on its
  // way. These 100000 bytes bring about that situation for closeStream.
  sendRaw(pair.client.get(), "POST / HTTP/1.1\r\n\r\n" + std::string(100000, 'u'));
  Result<HttpRequest> r = receiveHTTP(*pair.accepted);
  ASSERT_TRUE(r.ok());
  std::string got;
  std::thread reader([&] { got = readUntilClosed(pair.client.get()); });
  respondHTTP(*pair.accepted, HttpResponse{{2, 0, 0}, "", {}, "done"});
  closeStream(*pair.accepted);
  reader.join();
  // The whole answer must arrive, although none of the bytes after the head were taken by
  // receiveHTTP.
  EXPECT_EQ(got, "HTTP/1.1 200 \r\n\r\ndone");
}

}  // namespace
}  // namespace tarnwick::test

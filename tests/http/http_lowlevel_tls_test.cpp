// TLS connections against an in-process TLS server with a CA made at test time: the offered cipher
// suites, SNI, certificate and name verification, and the one-shot https request on port 443.
#include "http/http_lowlevel_tls.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/util.hpp"
#include "http/http_lowlevel_client.hpp"
#include "support/test_server.hpp"
#include "support/test_tls.hpp"

namespace tarnwick::test {
namespace {

// The CA and the localhost identity are shared by the suite through static pointers, while trust_
// is rebuilt with the fixture of each test.
class Tls : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new TestCa();
    localhost_ = new TlsIdentity(ca_->issue({"localhost"}, {"127.0.0.1"}));
  }
  static void TearDownTestSuite() {
    delete localhost_;
    delete ca_;
  }

  // Port 0 lets the system choose a free port, so tests read the real one from server.port(). The
  // identity comes in by value and is moved on, which leaves the shared *localhost_ intact for the
  // next test.
  static TestServerOptions serverOptions(TlsIdentity id, int port = 0) {
    TestServerOptions o;
    o.port = port;
    o.tls = std::move(id);
    // OpenSSL's names for suites 0x003D and 0x0035, the pair the client must offer, so both sides
    // have a suite in common.
    o.tlsCiphers = "AES256-SHA256:AES256-SHA";
    return o;
  }

  static UriRequest request(const std::string& url, std::optional<Params> params = std::nullopt) {
    return mkRequest("tarnwick/test", std::nullopt, mkUri(url), params, true);
  }

  static TestCa* ca_;
  static TlsIdentity* localhost_;
  // Dereferences ca_ during fixture construction, which works because googletest runs
  // SetUpTestSuite before it builds the first fixture.
  TrustedCa trust_{*ca_};
};
TestCa* Tls::ca_ = nullptr;
TlsIdentity* Tls::localhost_ = nullptr;

TEST_F(Tls, ClientHelloOffersExactlyTheTwoSuitesAndTheServerName) {
  TestServer server(serverOptions(*localhost_));
  server.onRequest([](const RecordedRequest& r) { return Answer::text("secure " + r.body); });
  OneShotAnswer a =
      doHTTPSreqOnPort(request("https://localhost/login.php", Params{{"p", "w"}}), server.port());
  EXPECT_EQ(a.body, "secure p=w");
  EXPECT_EQ(a.code, (StatusCode{2, 0, 0}));
  ASSERT_EQ(server.clientHelloCiphers().size(), 1u);
  std::vector<unsigned> offered = server.clientHelloCiphers()[0];
  // OpenSSL appends the renegotiation signalling value 0x00FF (RFC 5746) to a TLS 1.2 hello; it is not a
  // cipher suite. Nothing else may be there: no TLS 1.3 suites (0x13xx), no others.
  if (offered.size() == 3 && offered.back() == 0x00FF) offered.pop_back();
  EXPECT_EQ(offered, (std::vector<unsigned>{0x003D, 0x0035}));
  EXPECT_EQ(server.clientHelloServerNames(), std::vector<std::string>{"localhost"});
}

// Each certificate in the first two blocks has a single fault: the right CA with the wrong name,
// then the right name from an unknown CA. A request count of zero shows that the client gave up in
// the handshake, before it sent any HTTP text.
TEST_F(Tls, RefusesACertificateForAnotherNameOrFromAnotherCa) {
  {
    TestServer server(serverOptions(ca_->issue({"other.example"})));
    try {
      doHTTPSreqOnPort(request("https://localhost/"), server.port());
      ADD_FAILURE() << "the handshake succeeded";
    } catch (const IoError& e) {
      EXPECT_EQ(e.textForm(),
                "TLS handshake with localhost: error:0A000086:SSL routines::certificate verify failed "
                "(hostname mismatch)");
    }
    EXPECT_EQ(server.requestCount(), 0u);
  }
  {
    TestCa stranger("Stranger CA");
    TestServer server(serverOptions(stranger.issue({"localhost"})));
    EXPECT_THROW(doHTTPSreqOnPort(request("https://localhost/"), server.port()), IoError);
    EXPECT_EQ(server.requestCount(), 0u);
  }
  {  // a dotted address is checked against the certificate's IP addresses
    TestServer server(serverOptions(ca_->issue({"localhost"})));
    EXPECT_THROW(doHTTPSreqOnPort(request("https://127.0.0.1/"), server.port()), IoError);
  }
}

TEST_F(Tls, AnswersFramedByLengthOrChunksAndNotByTheEnd) {
  TestServer server(serverOptions(*localhost_));
  // 70000 bytes are more than one TLS record can hold (16384), so the body has to be joined from
  // several records. The trailer must end up after the ordinary headers.
  server.enqueue(Answer::chunkedBody(std::string(70000, 'q'), 1000, {{"X-Trailer", "t"}}));
  OneShotAnswer a = doHTTPSreqOnPort(request("https://localhost/a"), server.port());
  EXPECT_EQ(a.body, std::string(70000, 'q'));
  EXPECT_EQ(a.headers.back(), (Header{"X-Trailer", "t"}));

  // With neither a length nor chunks, only the end of the connection would mark the end of the
  // body; the client warns and then raises instead of reading on.
  server.enqueue(Answer::untilClose("to the end"));
  testing::internal::CaptureStdout();
  std::string error;
  try {
    doHTTPSreqOnPort(request("https://localhost/b"), server.port());
  } catch (...) {
    error = currentExceptionText();
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "WARNING! No content-length header!\n");
  EXPECT_EQ(error, "SslConn:connGetContents should not be called");

  server.enqueue(Answer::raw("HTTP/1.1 200 OK\r\nContent-Length: nope\r\n\r\n"));
  testing::internal::CaptureStdout();
  EXPECT_THROW(doHTTPSreqOnPort(request("https://localhost/c"), server.port()), UserError);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "doHTTPSreq: ErrorParse \"switchResponse unrecognized content-length value\"\n");
}

TEST_F(Tls, SslConnectionWritesOnlyOnFlushAndReadsLinesAndBlocks) {
  TestServer server(serverOptions(*localhost_));
  // A bare \n ends a line just as \r\n does, and connReadLine keeps the ending in its result.
  server.enqueue(Answer::raw("line one\nline two\r\nblock-of-ten-bytes-and-the-rest", true));
  SslConnection conn(openTlsSession("localhost", server.port()));
  conn.connWrite("GET / HTTP/1.1\r\n");
  conn.connWrite("Host: localhost\r\n\r\n");
  EXPECT_FALSE(server.waitForRequests(1, std::chrono::milliseconds(100)));  // nothing sent yet
  conn.connFlush();
  ASSERT_TRUE(server.waitForRequests(1));
  EXPECT_EQ(conn.connReadLine(), "line one\n");
  EXPECT_EQ(conn.connReadLine(), "line two\r\n");
  EXPECT_EQ(conn.connReadBlock(10), "block-of-t");
  // Asks for 100 bytes, but only 21 of the 31-byte block are left after the first ten.
  EXPECT_EQ(conn.connReadBlock(100), "en-bytes-and-the-rest");  // the server closed: fewer bytes
  EXPECT_EQ(conn.connReadLine(), "");
  conn.connClose();
  EXPECT_THROW(conn.connFlush(), IoError);
}

TEST_F(Tls, OneShotHttpsAlwaysUsesPort443) {
  std::unique_ptr<TestServer> server;
  // Listening on 443 often needs extra rights, so a failure to start skips the test. The pointer
  // is declared outside because the server must outlive the try block.
  try {
    server = std::make_unique<TestServer>(serverOptions(*localhost_, 443));
  } catch (const std::exception& e) {
    GTEST_SKIP() << "cannot listen on 127.0.0.1:443 here (" << e.what() << ")";
  }
  server->onRequest([](const RecordedRequest& r) { return Answer::text("443 " + r.target); });
  ::unsetenv("TARNWICK_USE_PROXY_SERVER");
  // The URI names port 8443; the connection goes to 443 all the same, through doHTTPreq and doHTTPSreq.
  EXPECT_EQ(doHTTPSreq(request("https://localhost:8443/x")).body, "443 https://localhost:8443/x");
  EXPECT_EQ(doHTTPreq(request("https://localhost:8443/y")).body, "443 https://localhost:8443/y");
  ASSERT_TRUE(server->waitForRequests(2));
  // The Host header keeps the port from the URI even though the connection went to 443.
  EXPECT_EQ(*server->requests()[0].header("Host"), "localhost:8443");
}

}  // namespace
}  // namespace tarnwick::test

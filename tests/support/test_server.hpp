// A scriptable HTTP/1.1 server on loopback for tests of every layer: the fake game server, a fake upstream
// proxy (it records absolute URIs in the request line as received) and, with a TLS identity, an https peer.
//
// It parses requests with its own small reader, independent of the system's HTTP code, so it can check it.
// Each accepted connection gets a thread; requests on it are read in order (keep-alive, pipelining) and
// each is answered in turn by the next queued canned answer, else by the handler, else with 200 "ok".
// Every request is recorded with its raw bytes, its parsed parts and its connection number.
//
//   TestServer server;
//   server.onRequest([](const RecordedRequest& r) { return Answer::text("hi"); });
//   ... connect to 127.0.0.1:server.port() ...
//   ASSERT_TRUE(server.waitForRequests(1));
//   EXPECT_EQ(server.requests()[0].path(), "/x");
//
// Every method may be called from any thread while the server runs. The destructor stops the server,
// closes every connection and joins its threads. Waits take a timeout and never block for ever.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/concurrency.hpp"

namespace tarnwick::test {

using TestHeaders = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

struct RecordedRequest {
  int connection = 0;  // 1 for the first accepted connection, and so on
  int sequence = 0;    // 1 for the first request on its connection
  std::string raw;     // the bytes of head and body as received
  std::string method;
  std::string target;   // the request target as received ("/a?b" or an absolute URI)
  std::string version;  // "" when the request line had none
  TestHeaders headers;  // as received, names unchanged, values trimmed
  std::string body;     // decoded (Content-Length or chunked)

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // The names of the headers in order.
  std::vector<std::string> headerNames() const;
  // The path of the target, also when it is an absolute URI ("" query stripped).
  std::string path() const;
};

struct Answer {
  int status = 200;
  TestHeaders headers;
  std::string body;
  std::string reason = "OK";
  bool chunked = false;                 // body sent in chunked coding ("Transfer-Encoding: chunked" added)
  size_t chunkSize = 0;                 // bytes per chunk; 0 = the whole body in one chunk
  TestHeaders trailers;                 // trailer lines after the last chunk
  std::optional<std::string> rawBytes;  // sent verbatim instead of status line, headers and body
  bool closeAfter = false;              // close the connection after this answer
  bool noAnswer = false;                // send nothing; the connection stays open until the server stops
  std::chrono::milliseconds delay{0};   // wait before answering

  // 200 with Content-Length.
  static Answer text(std::string body, int status = 200);
  // Chunked coding with the given chunk size and trailers.
  static Answer chunkedBody(std::string body, size_t chunkSize, TestHeaders trailers = {});
  // No length and no chunking: the body ends when the server closes the connection.
  static Answer untilClose(std::string body);
  // Exactly these bytes, then optionally close (a malformed or truncated answer).
  static Answer raw(std::string bytes, bool close = false);
  static Answer silence();
};

// A certificate chain and key (PEM) for the TLS mode; see support/test_tls.hpp.
struct TlsIdentity {
  std::string certificatePem;
  std::string privateKeyPem;
};

struct TestServerOptions {
  std::string address = "127.0.0.1";
  int port = 0;  // 0 = an ephemeral port
  std::optional<TlsIdentity> tls;
  // Cipher list of the TLS server (TLS 1.2 and below); empty = OpenSSL's default.
  std::string tlsCiphers;
};

class TestServer {
 public:
  using Handler = std::function<Answer(const RecordedRequest&)>;

  TestServer();
  // Throws std::runtime_error when the address cannot be bound (e.g. port 443 without the right).
  explicit TestServer(TestServerOptions options);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (https for TLS), no trailing slash.
  std::string baseUrl() const;

  void onRequest(Handler handler);
  // Canned answers, used in order before the handler.
  void enqueue(Answer answer);

  // Fault switches, applied to every later answer.
  void closeAfterAnswers(int n);        // close each connection after n answers (0 = never)
  void answerConnectionClose(bool on);  // add "Connection: close" and close after each answer
  void delayAnswers(std::chrono::milliseconds delay);
  void refuseConnections(bool on);  // accept and close at once, reading nothing

  std::vector<RecordedRequest> requests() const;
  size_t requestCount() const;
  int connectionCount() const { return connections_.load(); }
  // Connections accepted and not yet closed by the server.
  size_t openConnectionCount() const { return openFds_.read().size(); }
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout = 5s) const;
  bool waitForConnections(int n, std::chrono::milliseconds timeout = 5s) const;
  // TLS mode: the cipher-suite codes of each ClientHello received, in offer order.
  std::vector<std::vector<unsigned>> clientHelloCiphers() const;
  // TLS mode: the server name (SNI) of each ClientHello, "" when none was sent.
  std::vector<std::string> clientHelloServerNames() const;

  struct Impl;

 private:
  struct Switches {
    int closeAfter = 0;
    bool connectionClose = false;
    std::chrono::milliseconds delay{0};
    bool refuse = false;
  };

  void acceptLoop();
  void serveConnection(int fd, int number);
  void joinEndedConnections();
  Answer nextAnswer(const RecordedRequest& request);

  TestServerOptions options_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::shared_ptr<Impl> impl_;
  Cell<Handler> handler_;
  Cell<std::vector<Answer>> canned_;
  Cell<Switches> switches_;
  mutable Cell<std::vector<RecordedRequest>> requests_;
  Cell<std::vector<int>> openFds_;
  // By connection number; a connection's thread is joined once it has ended (by the next accept), so a
  // server that has served thousands of connections keeps nothing of the closed ones.
  Cell<std::map<int, std::thread>> connectionThreads_;
  Cell<std::vector<int>> endedConnections_;
  std::thread acceptThread_;
};

// Bytes of an answer as the server would send them (for tests that write answers themselves).
std::string answerBytes(const Answer& answer);

}  // namespace tarnwick::test

/*
 * Drives a request channel over real loopback sockets and checks which answer each request gets
 * and which connection carried it. A test puts requests into the channel through a helper that
 * returns a result cell at once, then waits on the cells, so several requests can be under way
 * together. The server side records connection numbers, while a wrapper around the client's
 * connections counts opens and closes and injects failures. Idle limits are mostly tested with a
 * clock the test moves by hand. Objects that the channel's callbacks point to are declared before
 * the channel, so that they outlive it.
 */
#include "http/conn_chan.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "http/http_lowlevel_client.hpp"
#include "http/http_lowlevel_conn.hpp"
#include "support/process_usage.hpp"
#include "support/test_server.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::TestServer;

std::string targetOf(const TestServer& server) { return server.baseUrl() + "/"; }

// Queues one request and returns its cell without waiting for the answer, so consecutive calls can
// put requests behind one another on a connection. The same path may be sent repeatedly, since
// each call makes its own cell.
std::shared_ptr<ChanResultCell> send(RequestChan& chan, const std::string& base, const std::string& path) {
  Uri uri(base + path);
  auto [absolute, request] = mkRequest("chan-test", std::nullopt, uri, std::nullopt, true);
  auto cell = std::make_shared<ChanResultCell>();
  chan.put(ConnChanItem{absolute, request, cell, RefType{}});
  return cell;
}

// The body of the answer, or "failed: " + the failure's text; "timeout" when no result came.
std::string outcome(const std::shared_ptr<ChanResultCell>& cell, std::chrono::milliseconds limit = 5s) {
  // A limit of 0ms turns this into a probe that asks whether the result is there already.
  std::optional<ChanResult> result = cell->readFor(limit);
  if (!result) return "timeout";
  if (auto* failure = std::get_if<std::exception_ptr>(&*result)) return "failed: " + exceptionText(*failure);
  return std::get<ChanAnswer>(*result).body();
}

// Answers every request with its path as the body. The path `closing` is answered after 150 ms (so the
// requests behind it are written meanwhile) with "Connection: close", and the server closes; the path
// `slow` is answered after 300 ms.
void echoPaths(TestServer& server, std::string closing = "", std::string slow = "") {
  server.onRequest([closing, slow](const test::RecordedRequest& r) {
    Answer a = Answer::text(r.path());
    // The empty defaults match no request in these tests, because the paths sent all start with a
    // slash.
    if (r.path() == closing) {
      a.headers.emplace_back("Connection", "close");
      a.closeAfter = true;
      a.delay = 150ms;
    }
    if (r.path() == slow) a.delay = 300ms;
    return a;
  });
}

// (connection number, path) of each request the server received, in order.
std::vector<std::pair<int, std::string>> seen(const TestServer& server) {
  std::vector<std::pair<int, std::string>> out;
  for (const auto& r : server.requests()) out.emplace_back(r.connection, r.path());
  return out;
}

// A connection that counts how often it was closed and can be told to fail the write of a request.
class WatchedConn final : public ConnFunctionsBundle {
 public:
  // The text to fail on is copied when the connection is made, so changing it in Watch later
  // affects just the connections opened after that. The counter is held by reference and must
  // outlive the connection.
  WatchedConn(std::shared_ptr<ConnFunctionsBundle> inner, std::string failWriteOf, std::atomic<int>& closes)
      : inner_(std::move(inner)), failWriteOf_(std::move(failWriteOf)), closes_(closes) {}

  size_t connReadBlockAppend(std::string& out, size_t n) override {
    return inner_->connReadBlockAppend(out, n);
  }
  std::string connReadLineUpTo(size_t maxLength) override { return inner_->connReadLineUpTo(maxLength); }
  void connWrite(std::string_view bytes) override {
    // The empty check is needed because an empty text is found in any bytes, which would fail each
    // write. Throwing before the inner write means that no byte of the matching write reaches the
    // server.
    if (!failWriteOf_.empty() && bytes.find(failWriteOf_) != std::string_view::npos)
      throw IoError("send: Broken pipe", EPIPE);
    inner_->connWrite(bytes);
  }
  void connFlush() override { inner_->connFlush(); }
  std::string connGetContents() override { return inner_->connGetContents(); }
  void connClose() noexcept override {
    // The exchange counts a connection once however often, or from however many threads, it is
    // closed.
    if (!closed_.exchange(true)) ++closes_;
    inner_->connClose();
  }

 private:
  std::shared_ptr<ConnFunctionsBundle> inner_;
  std::string failWriteOf_;
  std::atomic<int>& closes_;
  std::atomic<bool> closed_{false};
};

// Shared between the test and the channel's threads, hence the atomics. The plain string has no
// such protection and must be set before the channel is opened.
struct Watch {
  std::atomic<int> opened{0};
  std::atomic<int> closes{0};
  std::atomic<bool> refuse{false};
  std::string failWriteOf;

  // Channel options whose connections are watched; the clock too when one is given.
  ConnChanOptions options(std::function<TimePoint()> clock = nullptr) {
    ConnChanOptions o;
    // Without a clock the option keeps its default.
    if (clock) o.clock = std::move(clock);
    // The function keeps a pointer to this Watch and is called again for each new connection, so
    // the Watch must live as long as the channel.
    o.connect = [this](const std::string& target) -> std::shared_ptr<ConnFunctionsBundle> {
      // Checked at each connect, so a test can refuse reconnects while a connection already open
      // goes on working. A refused attempt is not counted as opened.
      if (refuse) throw IoError("connect: Connection refused", ECONNREFUSED);
      ++opened;
      return std::make_shared<WatchedConn>(openTargetConnection(target), failWriteOf, closes);
    };
    return o;
  }
};

using test::eventually;

// ----- Pipelining ----------------------------------------------------------------------------------------

// A peer that reads until `count` whole GET requests have arrived and only then answers them all, so a
// client that waits for an answer before writing the next request never gets one.
class BatchPeer {
 public:
  // Binds to port 0, so the system picks a free port, which is then read back. The socket is
  // listening before the thread starts, so a client may connect as soon as the constructor
  // returns.
  explicit BatchPeer(int count) : count_(count) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_, 4) != 0)
      throw std::runtime_error("BatchPeer: cannot listen");
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting down the listening socket wakes a thread still blocked in accept, so the join ends
  // even if no client came. The socket is closed after the join, when the thread can no longer be
  // using it.
  ~BatchPeer() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  std::string target() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string received() const { return received_.read(); }

 private:
  // Handles a single connection, then ends.
  void serve() {
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // The deadline keeps a client that holds back its requests from hanging the test; it then gets
    // no answers and the connection is closed.
    while (countHeads(got) < count_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // The short poll brings the loop back to the deadline check every 50 ms when nothing
      // arrives.
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero means the client closed its side, and a negative value is an error; either way
      // nothing more will come.
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    // Stored before the answers go out, so a test that has seen an answer finds the bytes here.
    received_.write(got);
    if (countHeads(got) == count_) {
      std::string answers;
      // Answers are numbered in the order of the requests and sent as one block, so the client
      // must split them itself.
      for (int i = 1; i <= count_; ++i)
        answers += test::answerBytes(Answer::text("answer " + std::to_string(i)));
      (void)!::send(fd, answers.data(), answers.size(), MSG_NOSIGNAL);
    }
    // Leaves the client time to read the answers before the connection closes.
    std::this_thread::sleep_for(200ms);
    ::close(fd);
  }
  // Counts the blank lines that end request heads, which equals the number of requests as long as
  // none has a body containing one. A head that has arrived in part is not counted yet. Two
  // complete heads and half of a third give 2.
  static int countHeads(const std::string& bytes) {
    int n = 0;
    for (size_t at = bytes.find("\r\n\r\n"); at != std::string::npos; at = bytes.find("\r\n\r\n", at + 4))
      ++n;
    return n;
  }

  int count_;
  int listen_ = -1;
  int port_ = 0;
  // Written by the serving thread and read by the test's thread.
  Cell<std::string> received_;
  std::thread thread_;
};

TEST(ConnChanPipelining, RequestsAreWrittenWithoutWaitingForAnswers) {
  BatchPeer peer(3);
  auto chan = openConnChan(peer.target());
  // Has no port on purpose: the channel connects to the peer's target, and the request's own
  // address appears just in the request line.
  std::string base = "http://127.0.0.1";
  std::vector<std::shared_ptr<ChanResultCell>> cells;
  for (const char* path : {"/one", "/two", "/three"}) cells.push_back(send(*chan, base, path));
  EXPECT_EQ(outcome(cells[0]), "answer 1");
  EXPECT_EQ(outcome(cells[1]), "answer 2");
  EXPECT_EQ(outcome(cells[2]), "answer 3");
  std::string got = peer.received();
  EXPECT_LT(got.find("GET http://127.0.0.1/one HTTP/1.1\r\n"),
            got.find("GET http://127.0.0.1/two HTTP/1.1\r\n"));
  EXPECT_LT(got.find("/two"), got.find("/three"));
}

TEST(ConnChanPipelining, ManyRequestsShareOneConnectionInOrder) {
  TestServer server;
  echoPaths(server);
  auto chan = openConnChan(targetOf(server));
  std::vector<std::shared_ptr<ChanResultCell>> cells;
  for (int i = 0; i < 30; ++i) cells.push_back(send(*chan, server.baseUrl(), "/p" + std::to_string(i)));
  for (int i = 0; i < 30; ++i) EXPECT_EQ(outcome(cells[i]), "/p" + std::to_string(i));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 30u);
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(requests[i].connection, 1);
    // The sequence starts at 1 on each connection, so with a single connection it runs from 1 to
    // 30.
    EXPECT_EQ(requests[i].sequence, i + 1);
    EXPECT_EQ(requests[i].path(), "/p" + std::to_string(i));
  }
}

TEST(ConnChanPipelining, EightyOnAConnectionTheRestOnTheNext) {
  TestServer server;
  echoPaths(server);
  auto chan = openConnChan(targetOf(server));
  std::vector<std::shared_ptr<ChanResultCell>> cells;
  for (int i = 0; i < 85; ++i) cells.push_back(send(*chan, server.baseUrl(), "/r" + std::to_string(i)));
  for (int i = 0; i < 85; ++i) EXPECT_EQ(outcome(cells[i]), "/r" + std::to_string(i));
  std::vector<std::pair<int, std::string>> expected;
  // Indexes 0 to 79 fill the first connection with 80 requests; 80 to 84 go to the second.
  for (int i = 0; i < 85; ++i) expected.emplace_back(i < 80 ? 1 : 2, "/r" + std::to_string(i));
  EXPECT_EQ(seen(server), expected);
}

TEST(ConnChanPipelining, AnInterimAnswerDoesNotSendTheBodyAgain) {
  // The worker writes a request's body with its head; a 100 Continue before the answer must not make the
  // reader write it a second time, in front of the next request on the connection.
  TestServer server;
  server.onRequest([](const test::RecordedRequest& r) {
    if (r.path() != "/form") return Answer::text(r.path());
    // The interim and the final answer are sent together as raw bytes, so the reader must skip the
    // first head to find the body "form".
    return Answer::raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nform");
  });
  auto chan = openConnChan(targetOf(server));
  auto [absolute, request] =
      mkRequest("chan-test", std::nullopt, Uri(server.baseUrl() + "/form"), Params{{"k", "v"}}, true);
  auto cell = std::make_shared<ChanResultCell>();
  chan->put(ConnChanItem{absolute, request, cell, RefType{}});
  EXPECT_EQ(outcome(cell), "form");
  EXPECT_EQ(outcome(send(*chan, server.baseUrl(), "/after")), "/after");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, "k=v");
  // A body written a second time would stand in front of this request and spoil its method.
  EXPECT_EQ(requests[1].method, "GET");
  // Both requests share connection 1, which shows that the interim answer did not cause a
  // reconnect either.
  EXPECT_EQ(seen(server), (std::vector<std::pair<int, std::string>>{{1, "/form"}, {1, "/after"}}));
}

// ----- Replacing the connection --------------------------------------------------------------------------

TEST(ConnChanRefresh, ConnectionCloseMovesTheRequestsBehindToANewConnection) {
  TestServer server;
  echoPaths(server, "/c2");  // /c3 and /c4 are written behind it
  Watch watch;
  auto chan = openConnChan(targetOf(server), watch.options());
  std::vector<std::shared_ptr<ChanResultCell>> cells;
  for (const char* path : {"/c1", "/c2", "/c3", "/c4"}) cells.push_back(send(*chan, server.baseUrl(), path));
  for (size_t i = 0; i < cells.size(); ++i) EXPECT_EQ(outcome(cells[i]), "/c" + std::to_string(i + 1));
  auto next = send(*chan, server.baseUrl(), "/c5");
  EXPECT_EQ(outcome(next), "/c5");
  using Seen = std::vector<std::pair<int, std::string>>;
  // The requests behind /c2 reach the server on connection 2 in their old order, and the later /c5
  // follows them there.
  EXPECT_EQ(seen(server), (Seen{{1, "/c1"}, {1, "/c2"}, {2, "/c3"}, {2, "/c4"}, {2, "/c5"}}));
  EXPECT_EQ(watch.opened.load(), 2);
  // The replaced connection is closed exactly once and the new one stays open. The close happens
  // on another thread, so the test waits for it.
  EXPECT_TRUE(eventually([&] { return watch.closes.load() == 1; }));
}

// Game servers often end idle keep-alive connections long before our own idle limit: the next request
// must go out on a new connection instead of failing on the ended one.
TEST(ConnChanRefresh, AConnectionTheServerEndedWhileIdleIsReplacedBeforeSending) {
  TestServer server;
  echoPaths(server);
  // Applies to each connection, so /k1 uses up the first one.
  server.closeAfterAnswers(1);  // closes without saying "Connection: close"
  auto chan = openConnChan(targetOf(server));
  EXPECT_EQ(outcome(send(*chan, server.baseUrl(), "/k1")), "/k1");
  std::this_thread::sleep_for(200ms);  // the server's close reaches us while the connection is idle
  EXPECT_EQ(outcome(send(*chan, server.baseUrl(), "/k2")), "/k2");
  using Seen = std::vector<std::pair<int, std::string>>;
  EXPECT_EQ(seen(server), (Seen{{1, "/k1"}, {2, "/k2"}}));
}

TEST(ConnChanRefresh, AWriteFailureAnswersOnlyThatRequest) {
  TestServer server;
  echoPaths(server);
  server.delayAnswers(100ms);  // all three are handed to the connection before the first answer
  Watch watch;
  // Set before the channel is opened, because a connection copies this text when it is made.
  watch.failWriteOf = "/broken";
  auto chan = openConnChan(targetOf(server), watch.options());
  // The failure is logged from the channel's side, so capturing must begin before the requests are
  // sent.
  testing::internal::CaptureStdout();
  auto first = send(*chan, server.baseUrl(), "/w1");
  auto broken = send(*chan, server.baseUrl(), "/broken");
  auto third = send(*chan, server.baseUrl(), "/w3");
  EXPECT_EQ(outcome(first), "/w1");
  EXPECT_EQ(outcome(broken), "failed: send: Broken pipe");
  EXPECT_EQ(outcome(third), "/w3");
  std::string printed = testing::internal::GetCapturedStdout();
  // An exact match of the whole output: one line for the failed request and nothing for the other
  // two.
  EXPECT_EQ(printed, "log_http:HTTP asking: " + server.baseUrl() + "/broken exception: send: Broken pipe\n");
  auto requests = seen(server);
  // Asks just that /w3 arrived on connection 2; the rest of the list is left open.
  EXPECT_NE(std::find(requests.begin(), requests.end(), std::pair<int, std::string>(2, "/w3")),
            requests.end());
  // The write was stopped before the real connection, so the server must not have seen this path
  // on either connection.
  for (const auto& r : requests) EXPECT_NE(r.second, "/broken");
}

struct NoLengthCase {
  const char* name;
  bool connectionClose;
  const char* secondOutcome;  // of the request written behind the answer without length
};

TEST(ConnChanRefresh, AnAnswerWithoutLengthIsReadToTheEnd) {
  // Without the header, the client learns that the connection is over when it ends, and /u2, next
  // in line, fails with ErrorClosed. With the header, the requests behind are moved to a new
  // connection and /u2 is answered.
  const NoLengthCase cases[] = {
      {"plain", false,
       "failed: user error (HTTP answer read failed for http://127.0.0.1:PORT/u2: ErrorClosed)"},
      {"with Connection: close", true, "/u2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    server.onRequest([&](const test::RecordedRequest& r) {
      if (r.path() != "/u1") return Answer::text(r.path());
      Answer a = Answer::untilClose("everything until the end");
      // Gives /u2 and /u3 time to be written behind /u1 before its answer starts.
      a.delay = 100ms;
      if (c.connectionClose) a.headers.emplace_back("Connection", "close");
      return a;
    });
    auto chan = openConnChan(targetOf(server));
    testing::internal::CaptureStdout();
    auto first = send(*chan, server.baseUrl(), "/u1");
    auto second = send(*chan, server.baseUrl(), "/u2");
    auto third = send(*chan, server.baseUrl(), "/u3");
    EXPECT_EQ(outcome(first), "everything until the end");
    std::string expected = c.secondOutcome;
    // The port is chosen at run time, so the expected text carries a marker that is replaced here.
    // The second case has no marker and is compared as it stands.
    if (size_t at = expected.find("PORT"); at != std::string::npos)
      expected.replace(at, 4, std::to_string(server.port()));
    EXPECT_EQ(outcome(second), expected);
    EXPECT_EQ(outcome(third), "/u3");
    std::string printed = testing::internal::GetCapturedStdout();
    // Position 0 means the warning is the first thing printed; other output may follow it.
    EXPECT_EQ(printed.find("WARNING! No content-length header!\n"), 0u) << printed;
    // In both cases the last request arrives on the second connection, whether /u2 failed or was
    // moved.
    EXPECT_EQ(server.requests().back().connection, 2);
  }
}

// ----- No connection -------------------------------------------------------------------------------------

int unusedPort() {
  TestServer probe;
  return probe.port();  // closed again when the probe goes
}

// Refused connects must give each waiting item a result instead of leaving it to time out, and
// must not disable the channel.
TEST(ConnChanNoConnection, ItemsFailWithTheConnectErrorAndALaterItemReconnects) {
  int port = unusedPort();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto chan = openConnChan(base + "/");
  auto started = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<ChanResultCell>> cells;
  for (int i = 0; i < 3; ++i) cells.push_back(send(*chan, base, "/down" + std::to_string(i)));
  for (auto& cell : cells) {
    std::string text = outcome(cell, 3s);
    // Searching backwards from position 0 can match just at the start, so this tests the beginning
    // of the text.
    EXPECT_EQ(text.rfind("failed: ", 0), 0u) << text;
    EXPECT_NE(text.find("refused"), std::string::npos) << text;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  test::TestServerOptions options;
  // Takes the same port, so the existing channel can now reach a server at its old target.
  options.port = port;
  TestServer server(options);
  echoPaths(server);
  EXPECT_EQ(outcome(send(*chan, base, "/back")), "/back");
}

TEST(ConnChanNoConnection, AFailedReconnectFailsTheRequestsBehindAndTheChannelRecovers) {
  TestServer server;
  echoPaths(server, "/a");
  Watch watch;
  auto chan = openConnChan(targetOf(server), watch.options());
  // The channel connects before any request is put. Waiting for that makes sure the refusal set
  // next hits the reconnect and not the first connect.
  ASSERT_TRUE(eventually([&] { return watch.opened.load() == 1; }));
  watch.refuse = true;
  auto a = send(*chan, server.baseUrl(), "/a");
  auto b = send(*chan, server.baseUrl(), "/b");
  auto c = send(*chan, server.baseUrl(), "/c");
  EXPECT_EQ(outcome(a), "/a");
  // /a ends the connection and the replacement is refused, so the requests behind it get the
  // connect error.
  EXPECT_EQ(outcome(b), "failed: connect: Connection refused");
  EXPECT_EQ(outcome(c), "failed: connect: Connection refused");
  EXPECT_TRUE(eventually([&] { return watch.closes.load() == 1; }));
  // The failed reconnect must not be remembered: /d triggers a fresh attempt.
  watch.refuse = false;
  EXPECT_EQ(outcome(send(*chan, server.baseUrl(), "/d")), "/d");
}

// ----- The idle rule -------------------------------------------------------------------------------------

struct FakeClock {
  // Atomic because the channel's threads read it while the test moves it. The clock function
  // points to this object, which must outlive the channel.
  std::atomic<long long> seconds{1'000'000};
  std::function<TimePoint()> clock() {
    return [this] { return TimePoint(std::chrono::seconds(seconds.load())); };
  }
};

TEST(ConnChanIdle, AConnectionIdleForMoreThanTheLimitIsReplacedAndClosed) {
  TestServer server;
  echoPaths(server);
  FakeClock time;
  Watch watch;
  auto chan = openConnChan(targetOf(server), watch.options(time.clock()));
  EXPECT_EQ(outcome(send(*chan, server.baseUrl(), "/i1")), "/i1");
  time.seconds += 1;
  EXPECT_EQ(outcome(send(*chan, server.baseUrl(), "/i2")), "/i2");
  time.seconds += 60;  // exactly the limit since the last answer: still in use
  EXPECT_EQ(outcome(send(*chan, server.baseUrl(), "/i3")), "/i3");
  // More than the limit since the answer to /i3, so /i4 opens a second connection. Measured from
  // the start, the four requests go out at 0, 1, 61 and 122 seconds.
  time.seconds += 61;
  EXPECT_EQ(outcome(send(*chan, server.baseUrl(), "/i4")), "/i4");
  using Seen = std::vector<std::pair<int, std::string>>;
  EXPECT_EQ(seen(server), (Seen{{1, "/i1"}, {1, "/i2"}, {1, "/i3"}, {2, "/i4"}}));
  EXPECT_TRUE(eventually([&] { return watch.closes.load() == 1; }));  // the idle one, with nothing left
}

TEST(ConnChanIdle, ASupersededConnectionAnswersWhatItHoldsAndLeavesTheNewOneAlone) {
  TestServer server;
  echoPaths(server, "/n1", "/slow");
  FakeClock time;
  Watch watch;
  auto chan = openConnChan(targetOf(server), watch.options(time.clock()));
  auto slow = send(*chan, server.baseUrl(), "/slow");
  // Makes sure /slow has reached connection 1 before the clock moves; otherwise it could go out on
  // the new connection.
  ASSERT_TRUE(server.waitForRequests(1));
  // An unanswered request does not keep its connection in use for new ones: past the limit, /fast
  // goes to a new connection while /slow is still pending.
  time.seconds += 61;
  auto fast = send(*chan, server.baseUrl(), "/fast");
  EXPECT_EQ(outcome(fast), "/fast");
  EXPECT_EQ(outcome(slow, 0ms), "timeout");  // still on its way on the old connection
  EXPECT_EQ(outcome(slow), "/slow");
  EXPECT_TRUE(eventually([&] { return watch.closes.load() == 1; }));

  // The old connection's answer did not touch the new one's bookkeeping: a refresh there re-sends exactly
  // the requests written behind.
  std::vector<std::shared_ptr<ChanResultCell>> cells;
  for (const char* path : {"/n1", "/n2", "/n3"}) cells.push_back(send(*chan, server.baseUrl(), path));
  EXPECT_EQ(outcome(cells[0]), "/n1");
  EXPECT_EQ(outcome(cells[1]), "/n2");
  EXPECT_EQ(outcome(cells[2]), "/n3");
  using Seen = std::vector<std::pair<int, std::string>>;
  // /n1 asks for the close on connection 2, so /n2 and /n3 move to connection 3, each sent there
  // once.
  EXPECT_EQ(seen(server), (Seen{{1, "/slow"}, {2, "/fast"}, {2, "/n1"}, {3, "/n2"}, {3, "/n3"}}));
  // Connections 1 and 2 are closed by now; connection 3 is still open.
  EXPECT_TRUE(eventually([&] { return watch.closes.load() == 2; }));
}

// ----- Idle channels -------------------------------------------------------------------------------------

TEST(ConnChanIdleEnd, AnIdleChannelHoldsNoThreadNorSocketAndTheNextRequestOpensAgain) {
  TestServer server;
  echoPaths(server);
  FakeClock time;
  Watch watch;
  ConnChanOptions options = watch.options(time.clock());
  // The check interval runs in real time while the limit follows the fake clock, so a short
  // interval lets the channel notice a moved clock quickly.
  options.idleCheck = 5ms;
  // Both counts are taken with the server running but before the channel exists, so they are the
  // level to return to in each round.
  size_t threads = test::threadCount();
  size_t descriptors = test::openDescriptorCount();
  auto chan = openConnChan(targetOf(server), options);
  using Seen = std::vector<std::pair<int, std::string>>;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    std::string path = "/round" + std::to_string(round);
    EXPECT_EQ(outcome(send(*chan, server.baseUrl(), path)), path);
    EXPECT_EQ(seen(server).back(), (std::pair<int, std::string>(round, path)));
    time.seconds += 30;  // within the limit: the connection stays
    // Long enough for several idle checks, so a connection closed too early would show up in the
    // next line.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(watch.closes.load(), round - 1);
    // Together with the 30 seconds before, this makes 61 since the answer, past the limit of 60.
    time.seconds += 31;
    // The worker and the reader end and the socket is closed (the server's side of it then ends too).
    EXPECT_TRUE(eventually([&] { return watch.closes.load() == round; }));
    EXPECT_TRUE(eventually([&] {
      return test::threadCount() <= threads && test::openDescriptorCount() <= descriptors;
    })) << test::threadCount()
        << " threads (" << threads << " before), " << test::openDescriptorCount() << " descriptors ("
        << descriptors << " before)";
  }
  EXPECT_EQ(seen(server), (Seen{{1, "/round1"}, {2, "/round2"}, {3, "/round3"}}));
  // One connection per round: an ended channel does not reconnect by itself but waits for the next
  // request.
  EXPECT_EQ(watch.opened.load(), 3);
}

TEST(ConnChanIdleEnd, RequestsPutWhileTheChannelEndsAreEachAnsweredOnce) {
  // A limit of one millisecond: the worker and the readers end between nearly any two requests, so puts
  // meet a worker on its way out, and readers meet requests sent while they give their connection up.
  TestServer server;
  echoPaths(server);
  ConnChanOptions options;
  options.idleLimit = 1ms;
  options.idleCheck = 1ms;
  auto chan = openConnChan(targetOf(server), options);
  std::vector<std::thread> senders;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        std::string path = "/s" + std::to_string(t) + "-" + std::to_string(i);
        // Each thread waits for its answer before sending again, so at most four requests are
        // under way at once.
        if (outcome(send(*chan, server.baseUrl(), path)) != path) ++wrong;
        // Pauses of 0, 700, 1400 or 2100 microseconds, on both sides of the 1 ms limit. For t = 1
        // and i = 2, 17 modulo 4 is 1, so 700.
        std::this_thread::sleep_for(std::chrono::microseconds((i * 7 + t * 3) % 4 * 700));
      }
    });
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(wrong.load(), 0);
  // 4 threads times 40 requests. A higher count would mean that a request was sent twice, even if
  // its sender saw one correct answer.
  EXPECT_EQ(server.requestCount(), 160u);
}

}  // namespace
}  // namespace tarnwick

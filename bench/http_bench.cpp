// The HTTP transport's hot paths: a browser request head, 1 MB answers over loopback (by length and
// chunked), and building a form POST.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "core/util.hpp"
#include "http/http_lowlevel_client.hpp"
#include "http/http_lowlevel_conn.hpp"
#include "http/http_lowlevel_server.hpp"
#include "support/test_server.hpp"

namespace tarnwick {
namespace {

// Times four jobs: parsing a head already split into lines, receiving the same head through a
// socket pair, reading 1 MB answers from an in-process test server, and building a form request.
// The two head benchmarks share one text, cut up by headLines for the first and sent raw for the
// second. Both 1 MB benchmarks run through readAnswers and differ only in the answer they hand it.
// Inputs are built before the timed loops, and the two reading loops report an error when a read
// fails.
const std::string kBrowserHead =
    "GET /inventory.php?which=2&action=use&whichitem[]=4511&pwd=0123456789abcdef0123456789abcdef HTTP/1.1\r\n"
    "Host: localhost:18481\r\n"
    "Connection: keep-alive\r\n"
    "sec-ch-ua: \"Chromium\";v=\"120\", \"Not?A_Brand\";v=\"24\"\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "sec-ch-ua-platform: \"Windows\"\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-Dest: frame\r\n"
    "Referer: http://localhost:18481/main.php\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n"
    "Cookie: PHPSESSID=0123456789abcdefghijklmnop; appserver=www3; chatpwd=1234\r\n"
    "\r\n";

// Cuts the head after each line feed, so a line keeps its "\r\n", and leaves out the blank line
// that ends the head. The text must end in a line feed: without one, find gives npos, lf + 1 wraps
// to 0 and the loop starts over from the beginning without end.
std::vector<std::string> headLines() {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < kBrowserHead.size()) {
    size_t lf = kBrowserHead.find('\n', pos);
    std::string line = kBrowserHead.substr(pos, lf + 1 - pos);
    pos = lf + 1;
    if (line != "\r\n") lines.push_back(std::move(line));
  }
  return lines;
}

void BM_ParseRequestHead(benchmark::State& state) {
  std::vector<std::string> lines = headLines();
  for (auto _ : state) {
    auto head = parseRequestHead(lines);
    benchmark::DoNotOptimize(head);
  }
}
BENCHMARK(BM_ParseRequestHead);

// receiveHTTP on a real stream socket: the head written by the peer, then read and parsed.
void BM_ReceiveRequestHead(benchmark::State& state) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  Fd peer(fds[0]);
  SocketStream stream(Fd(fds[1]), "???");
  for (auto _ : state) {
    ::send(peer.get(), kBrowserHead.data(), kBrowserHead.size(), 0);
    // Sender and receiver share this thread, which works because the head, less than 1 KB, fits in
    // the socket's buffer and send returns before anything is read. The stream lives across
    // rounds, so each round has to use up exactly the one head it sent.
    auto request = receiveHTTP(stream);
    if (!request) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBrowserHead.size()));
}
BENCHMARK(BM_ReceiveRequestHead);

// A 1 MB answer read off a kept-alive loopback connection to the test server, one request per round.
void readAnswers(benchmark::State& state, test::Answer answer) {
  test::TestServer server;
  // Rendered once here, so that the handler only returns ready bytes during the timed rounds.
  std::string bytes = test::answerBytes(answer);
  server.onRequest([&bytes](const test::RecordedRequest&) { return test::Answer::raw(bytes); });
  auto conn = openTCPConnection("127.0.0.1", server.port());
  HttpRequest request =
      mkRequest("bench", std::nullopt, mkUri(server.baseUrl() + "/big"), std::nullopt, true).second;
  std::string head = requestHeadText(request);
  for (auto _ : state) {
    conn->connWrite(head);
    conn->connFlush();
    Result<HttpResponse> a = switchResponse(*conn, true, true, readAnswerHead(*conn), request);
    // Compares the length only, not the content. The next round reuses the connection, so an
    // answer has to be read to its end.
    if (!a || a->body.size() != answer.body.size()) state.SkipWithError("bad answer");
    benchmark::DoNotOptimize(a);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.body.size()));
}

void BM_ReadAnswerContentLength1MB(benchmark::State& state) {
  readAnswers(state, test::Answer::text(std::string(1 << 20, 'p')));
}
// Wall-clock time, since this thread's CPU time would miss the waits for the server's bytes.
BENCHMARK(BM_ReadAnswerContentLength1MB)->UseRealTime();

void BM_ReadAnswerChunked1MB(benchmark::State& state) {
  readAnswers(state,
              test::Answer::chunkedBody(std::string(1 << 20, 'c'), static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_ReadAnswerChunked1MB)->Arg(4096)->Arg(16384)->UseRealTime();

void BM_MkRequestPost20Fields(benchmark::State& state) {
  Params params;
  // Every value holds blanks and an "&", which form encoding must escape.
  for (int i = 0; i < 20; ++i)
    params.emplace_back("field" + std::to_string(i), "value with blanks & symbols " + std::to_string(i));
  Uri uri = mkUri("http://www.example-game.invalid/inv_use.php");
  std::optional<std::string> cookie = "PHPSESSID=0123456789abcdefghijklmnop; appserver=www3";
  for (auto _ : state) {
    UriRequest r = mkRequest("tarnwick/3.0-rc6-beta", cookie, uri, params, true);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_MkRequestPost20Fields);

}  // namespace
}  // namespace tarnwick

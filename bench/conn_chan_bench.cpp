// 1,000 small GET requests to one loopback test server, two ways in the same run: queued at once on one
// connection channel (pipelined, 80 per connection) and as 1,000 one-shot requests, each on a connection of
// its own. The one-shot benchmark reports "channel_speedup": its time per batch over the channel's.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/conn_chan.hpp"
#include "http/http_lowlevel_client.hpp"
#include "support/test_server.hpp"

namespace {

using namespace tarnwick;
using namespace std::chrono_literals;

constexpr int kRequests = 1000;

// Both function statics are initialised on the first call, in this order: the server, then the
// flag whose initialiser installs the handler. So the handler is set once, before a caller sees
// the base URL.
test::TestServer& server() {
  static test::TestServer s;
  static bool ready = [] {
    s.onRequest([](const test::RecordedRequest&) { return test::Answer::text("small answer"); });
    return true;
  }();
  (void)ready;
  return s;
}

std::vector<Uri> requestUris() {
  std::vector<Uri> uris;
  for (int i = 0; i < kRequests; ++i)
    uris.emplace_back(server().baseUrl() + "/page.php?n=" + std::to_string(i));
  return uris;
}

// Carries the channel's result over to BM_OneShot. It stays 0 when BM_ChannelPipelined was
// filtered out; a repeated run overwrites it.
std::atomic<double> channelSecondsPerBatch{0};

void checkBody(const std::string& body) {
  if (body != "small answer") throw std::runtime_error("unexpected answer: " + body);
}

// The channel and the URIs are made before the clock starts, so batches share one channel and
// setup is not timed.
void BM_ChannelPipelined(benchmark::State& state) {
  auto chan = openConnChan(server().baseUrl() + "/");
  std::vector<Uri> uris = requestUris();
  std::vector<std::shared_ptr<ChanResultCell>> cells(kRequests);
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      auto [uri, request] = mkRequest("bench", std::nullopt, uris[i], std::nullopt, true);
      cells[i] = std::make_shared<ChanResultCell>();
      // The cell is shared with the queued item, so the answer can be collected here after the
      // item has been handed over.
      chan->put(ConnChanItem{std::move(uri), std::move(request), cells[i], RefType{}});
    }
    // Collecting starts only after the whole batch is queued; taking each result inside the loop
    // above would wait per request and leave nothing to pipeline.
    for (auto& cell : cells) {
      ChanResult result = cell->take();
      // A failed request arrives as an exception pointer in the variant, so it must be ruled out
      // before the get below.
      if (auto* failure = std::get_if<std::exception_ptr>(&result)) std::rethrow_exception(*failure);
      checkBody(std::get<ChanAnswer>(result).body());
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  channelSecondsPerBatch = seconds / static_cast<double>(state.iterations());
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRequests, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChannelPipelined)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OneShot(benchmark::State& state) {
  ::unsetenv("TARNWICK_USE_PROXY_SERVER");  // straight to the server, as the channel goes
  std::vector<Uri> uris = requestUris();
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i)
      checkBody(doHTTPreq(mkRequest("bench", std::nullopt, uris[i], std::nullopt, true)).body);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  double perBatch = seconds / static_cast<double>(state.iterations());
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRequests, benchmark::Counter::kIsRate);
  // Skipped without a channel time, which would divide by zero. For example, 0.2 s per batch here
  // against 0.02 s gives 10.
  if (channelSecondsPerBatch > 0) state.counters["channel_speedup"] = perBatch / channelSecondsPerBatch;
}
// Registered after the channel benchmark because they run in registration order and this one needs
// its time.
BENCHMARK(BM_OneShot)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

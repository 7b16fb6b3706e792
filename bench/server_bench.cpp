// The proxy server as a browser meets it: one new loopback connection per request, as the program
// answers one request per connection and closes it.
//
//   BM_TestPage       "/tarnwick-test", answered on the accept loop's thread (requests per second).
//   BM_ProxiedRequest an ordinary path: accept, read, request thread, session look-up, page-worker job
//                     (three log lines and a timing interval), a handler that answers at once, write and
//                     close (the latency of one proxied request without the game server).
//
// runproxyserver runs in this process on a free port, in a temp working directory with logs/info/ and a
// fresh data-file stamp;
// TARNWICK_SERVER points at a closed loopback port, so the session's channels never reach the network.
// For a load generator outside the process, see bench/wrk_connection_close.lua.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_proxy.hpp"
#include "core/show.hpp"
#include "core/util.hpp"
#include "proxy/tarnwick_server.hpp"
#include "support/process_runner.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tarnwick;

HttpResponse quickPage(const Uri&, const std::optional<Params>&, const RefType&) {
  return HttpResponse{{2, 0, 0}, "", {{"Content-Type", "text/html; charset=UTF-8"}}, "<html>page</html>"};
}

// Starts the server once for the whole run; gives its port.
int proxyPort() {
  static int port = [] {
    static test::TempDir dir;
    std::filesystem::create_directories(dir.path() / "logs/info");
    // A data-file stamp of this version made now: start-up downloads nothing.
    dir.write("cache/data/last_update",
              show(std::make_pair(std::string(tarnwick_user_agent), std::chrono::system_clock::now())));
    return bench::startInProcessProxy(dir.path(), "http://127.0.0.1:9/", quickPage, quickPage);
  }();
  return port;
}

void runRequests(benchmark::State& state, const std::string& request) {
  int port = proxyPort();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string answer = test::sendRawRequest(port, request);
    if (answer.rfind("HTTP/1.1 200 ", 0) != 0) {
      state.SkipWithError(("unexpected answer: " + answer).c_str());
      break;
    }
    bytes += answer.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_TestPage(benchmark::State& state) {
  runRequests(state, "GET /tarnwick-test HTTP/1.1\r\nHost: localhost\r\n\r\n");
}
BENCHMARK(BM_TestPage)->UseRealTime();

void BM_ProxiedRequest(benchmark::State& state) {
  runRequests(state,
              "GET /main.php HTTP/1.1\r\nHost: localhost\r\nCookie: PHPSESSID=abc123\r\n"
              "User-Agent: Mozilla/5.0 Chrome/120.0 Safari/537.36\r\n\r\n");
}
BENCHMARK(BM_ProxiedRequest)->UseRealTime();

}  // namespace

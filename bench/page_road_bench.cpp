// The whole road of a game page: a 40 KB page fetched through the proxy, against the same page fetched
// directly from the same test server in the same run. One new browser connection per request, as the
// proxy answers one request per connection.
//
//   BM_DirectFetch             the test server alone: connect, GET, read the Content-Length body, close
//   BM_ProxiedPage/0           the proxy with automation off: state check, fetch through the session's
//                              connection channel, process-page.lua, page-load row, printer.lua
//   BM_ProxiedPage/1           automation on: intercept.lua fetches the page with submit_page, then
//                              process-page.lua, automate.lua, printer.lua
// The shipped pass-through scripts are used (scripts/ of the source tree); page-load logging is on (a
// row per page in a real SQLite file). Counters: p50_us and p99_us of the per-request latency;
// items_per_second is pages per second for one client sending one request after another.
//
// runproxyserver runs in this process with the real page handler, in a temp working directory that is
// removed once the proxy's last log writes have had time to finish.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_proxy.hpp"
#include "core/sqlite.hpp"
#include "core/util.hpp"
#include "fetch_once.hpp"
#include "proxy/page_handler.hpp"
#include "proxy/tarnwick_server.hpp"
#include "support/process_runner.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

constexpr size_t kPageSize = 40 * 1024;

std::string statusFor(const std::string& name) {
  return "{\"status\":{\"name\":\"" + name +
         "\",\"turnsplayed\":100,\"ascensions\":2,\"daysthisrun\":5,\"pwd\":\"pwdtoken\"},\"inventory\":{}}";
}

test::TestServer& game() {
  static test::TestServer server;
  static bool ready = [] {
    static const std::string page = bench::gamePage(kPageSize);
    server.onRequest([](const test::RecordedRequest& r) {
      std::string path = r.path();
      if (path == "/api.php") {
        std::string cookie = r.header("Cookie").value_or("");
        return test::Answer::text(statusFor(cookie.find("plain") != std::string::npos ? "Plain" : "Auto"));
      }
      return test::Answer::text(page);
    });
    return true;
  }();
  (void)ready;
  return server;
}

fs::path sourceDir() { return fs::path(__FILE__).parent_path().parent_path(); }

// The proxy's working directory; its threads never end, so it is removed by main just before the exit.
fs::path& workDir() {
  static fs::path dir;
  return dir;
}

// Starts the proxy once for the whole run; gives its port.
int proxyPort() {
  static int port = [] {
    fs::path dir = fs::temp_directory_path() / ("tarnwick-page-road-bench-" + std::to_string(::getpid()));
    workDir() = dir;
    for (const char* sub : {"logs/info", "cache/data", "cache/files", "scripts"})
      fs::create_directories(dir / sub);
    for (const auto& entry : fs::directory_iterator(sourceDir() / "scripts"))
      fs::copy_file(entry.path(), dir / "scripts" / entry.path().filename());
    // The character "Plain" has automation switched off.
    fs::create_directories(dir / "base/state");
    Db db = Db::open((dir / "base/state/character-Plain.state.sqlite3").string());
    doQuery_(db, "CREATE TABLE character(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));", {});
    doQuery_(db, "INSERT INTO character VALUES('setting: run automation scripts', 'no');", {});
    return bench::startInProcessProxy(dir, game().baseUrl() + "/", proxyHandler, proxyHandler);
  }();
  return port;
}

// One request on a new connection; the answer's body.
std::string fetchOnce(int port, const std::string& request) {
  return bench::answerBody(bench::fetchOnce(port, request));
}

void measure(benchmark::State& state, int port, const std::string& request) {
  std::vector<double> micros;
  size_t bytes = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::string body = fetchOnce(port, request);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (body.size() < kPageSize - 1024) {
      state.SkipWithError(("short answer: " + body.substr(0, 300)).c_str());
      break;
    }
    bytes += body.size();
  }
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_DirectFetch(benchmark::State& state) {
  measure(state, game().port(), "GET /page.php HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}
BENCHMARK(BM_DirectFetch)->UseRealTime()->MinTime(2.0);

void BM_ProxiedPage(benchmark::State& state) {
  int port = proxyPort();
  std::string cookie = state.range(0) == 0 ? "plain" : "auto";
  std::string request = "GET /page.php HTTP/1.1\r\nHost: localhost\r\nCookie: PHPSESSID=" + cookie +
                        "\r\nUser-Agent: Mozilla/5.0 Chrome/120.0\r\n\r\n";
  fetchOnce(port, request);  // the session, its state and its script instances are made outside the timing
  measure(state, port, request);
}
BENCHMARK(BM_ProxiedPage)->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) { return bench::runBenchmarksThenExit(argc, argv, workDir); }

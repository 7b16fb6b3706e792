// The database workers under load, on real SQLite files.
//
//   BM_PageLoadRows40KB/M  1000 page-load rows with 40 KB pages queued through print_log_msg at once, then
//                          waited for: rows per second the log database's worker writes.
//   BM_StateWrites/M       1000 state writes (the two statements of a setState each) queued at once,
//                          then waited for.
//     M = 0: SQLite's defaults (rollback journal, synchronous=FULL); 1: the file made in WAL mode first.
//   BM_WrkLoad/S           `wrk -c64` for 20 s on the proxy (started in this process) with the real page
//                          handler and 40 KB pages from the test server; S = 0: a process-page script
//                          that calls set_state 50 times a page, 1: the shipped pass-through script (as
//                          many page-load rows as the proxy can make). Counters: pages answered, page-load
//                          rows stored, backlog_s (from the end of the load until the last row and state
//                          write is in the files), rss_start_mb / rss_peak_mb / rss_after_mb (5 s after the
//                          backlog). Needs wrk on PATH. One proxy serves both (a session each); RSS is the
//                          whole process's, so run WrkLoad alone (--benchmark_filter=WrkLoad).
//   BM_KillNine            the built binary (../tarnwick beside bench/) under 8 clients asking for pages
//                          whose script writes 50 state values each, killed with SIGKILL at a random
//                          moment 1-3 s in: acknowledged writes (50 per answered page) and page loads
//                          against what the files hold afterwards; lost_ms is the loss in milliseconds
//                          of the run's own write rate.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_proxy.hpp"
#include "core/sqlite.hpp"
#include "core/util.hpp"
#include "game/page_log.hpp"
#include "proxy/page_handler.hpp"
#include "proxy/tarnwick_server.hpp"
#include "support/base_dir.hpp"
#include "support/fake_session.hpp"
#include "support/process_runner.hpp"
#include "support/test_server.hpp"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kPageSize = 40 * 1024;
constexpr int kBurst = 1000;

std::string statusFor(const std::string& name) { return test::FakeSession::statusJson(name, 100, 2, 5); }

// Makes the database file in WAL mode (the mode is kept in the file) when the benchmark's mode asks.
void prepareFile(const benchmark::State& state, const std::string& path) {
  if (state.range(0) == 0) return;
  Db db = Db::open(path);
  sqlite3_exec(db.get(), "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
}

const char* labelOf(const benchmark::State& state) {
  return state.range(0) == 0 ? "rollback journal" : "WAL";
}

// A context whose session runners are the real database workers, on maps of their own.
RefType workerContext() {
  auto logs = std::make_shared<OpenDbs>(OpenDbs::Kind::log);
  auto states = std::make_shared<OpenDbs>(OpenDbs::Kind::state);
  auto info = std::make_shared<Cell<std::optional<std::string>>>(statusFor("Bench"));
  SessionDataType data;
  data.characterInfo = info;
  data.logDb = sessionLogDb(logs, info);
  data.stateDb = sessionStateDb(states, info);
  ConnectionType connection;
  connection.cookie = "PHPSESSID=abc123";
  RefType ref;
  ref.otherstuffSlot = OtherRefStuff{std::move(connection), std::move(data)};
  return ref;
}

void BM_PageLoadRows40KB(benchmark::State& state) {
  test::ScopedBaseDir base;
  prepareFile(state, getFilePath("sqlite3 log", "Bench-3.ascension-log.sqlite3"));
  RefType ref = workerContext();
  const std::string page = bench::gamePage(kPageSize);
  StateMaps snapshot{{}, {}, {{"setting", "x"}}, {{"a", "1"}}, {{"fight.round", "2"}}};
  Uri uri = mkUri("/fight.php?action=attack");
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i)
      print_log_msg(ref, LogItem{WallClock::now(), "{\"status\":{}}", "{\"status\":{}}", snapshot, snapshot,
                                 md5hex("abc123"), uri, Params{{"action", "attack"}}, uri, page});
    awaitDbJob(refSessionData(ref).logDb, ref, [](Db&) {});
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  state.SetBytesProcessed(state.iterations() * kBurst * static_cast<int64_t>(page.size()));
  state.SetLabel(labelOf(state));
}
BENCHMARK(BM_PageLoadRows40KB)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_StateWrites(benchmark::State& state) {
  test::ScopedBaseDir base;
  prepareFile(state, getFilePath("state", "character-Bench.state.sqlite3"));
  RefType ref = workerContext();
  const std::string create =
      "CREATE TABLE IF NOT EXISTS day_3_5(name TEXT NOT NULL, value TEXT NOT NULL, "
      "PRIMARY KEY(name));";
  long n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i, ++n)
      refSessionData(ref).stateDb(ref, [create, n](Db& db) {
        doQuery_(db, create, {});
        doQuery_(db, "INSERT OR REPLACE INTO day_3_5(name, value) VALUES(?, ?);",
                 {"fight.v" + std::to_string(n % 50), std::to_string(n)});
      });
    awaitDbJob(refSessionData(ref).stateDb, ref, [](Db&) {});
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  state.SetLabel(labelOf(state));
}
BENCHMARK(BM_StateWrites)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// ----- The whole proxy under wrk --------------------------------------------------------------------

const char* kWritingScript = R"(local count = 0
return function(a)
  count = count + 1
  for i = 1, 50 do set_state("session", "w" .. i, tostring(count)) end
  return a.text
end)";

double rssMegabytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Made absolute on the first call, before the proxy changes the working directory.
fs::path sourceDir() {
  static const fs::path dir = fs::absolute(fs::path(__FILE__).parent_path().parent_path());
  return dir;
}

const std::string kLastStateValueSql =
    "SELECT value FROM session_3_5_" + md5hex("abc123") + " WHERE name = 'w50';";

// What the files hold: the page-load rows and the last state value written, or nothing yet.
std::string filesState(const fs::path& base) {
  std::string seen;
  for (auto [file, sql] :
       {std::pair{"logs/raw/Load-3.ascension-log.sqlite3", "SELECT count(*) FROM pageloads;"},
        std::pair{"state/character-Load.state.sqlite3", kLastStateValueSql.c_str()}}) {
    try {
      Db db = Db::open((base / file).string());
      sqlite3_busy_timeout(db.get(), 1000);
      auto rows = doQuery(db, sql, {});
      seen += (rows.empty() ? "-" : rows[0][0].value_or("-")) + "/";
    } catch (const std::exception&) {
      seen += "?/";
    }
  }
  return seen;
}

// Runs wrk and gives the number of requests it completed (-1 when it did not run).
long runWrk(int port, const std::string& sessionCookie, int seconds) {
  std::string command = "wrk -t4 -c64 -d" + std::to_string(seconds) + "s -s " +
                        (sourceDir() / "bench/wrk_connection_close.lua").string() +
                        " -H 'Cookie: PHPSESSID=" + sessionCookie +
                        "' http://127.0.0.1:" + std::to_string(port) + "/page.php";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return -1;
  long requests = -1;
  char line[512];
  while (std::fgets(line, sizeof line, out) != nullptr) std::sscanf(line, " %ld requests in", &requests);
  ::pclose(out);
  return requests;
}

// The working directory of the load benchmarks' proxy; removed by main just before the exit.
fs::path& loadDir() {
  static fs::path dir;
  return dir;
}

// The proxy of the load benchmarks, started once in a directory of its own; gives its port.
int loadProxyPort(const fs::path& dir) {
  static int port = [&] {
    static test::TestServer game;
    static const std::string page = bench::gamePage(kPageSize);
    game.onRequest([](const test::RecordedRequest& r) {
      return test::Answer::text(r.path() == "/api.php" ? statusFor("Load") : page);
    });
    for (const char* sub : {"logs/info", "cache/data", "cache/files", "scripts"})
      fs::create_directories(dir / sub);
    for (const auto& entry : fs::directory_iterator(sourceDir() / "scripts"))
      fs::copy_file(entry.path(), dir / "scripts" / entry.path().filename(),
                    fs::copy_options::overwrite_existing);
    return bench::startInProcessProxy(dir, game.baseUrl() + "/", proxyHandler, proxyHandler);
  }();
  return port;
}

long rowsIn(const std::string& seen) {
  std::string rows = seen.substr(0, seen.find('/'));
  return rows == "-" || rows == "?" ? 0 : std::stol(rows);
}

void BM_WrkLoad(benchmark::State& state) {
  if (loadDir().empty())
    loadDir() = fs::temp_directory_path() / ("tarnwick-db-load-bench-" + std::to_string(::getpid()));
  const fs::path dir = loadDir();
  int port = loadProxyPort(dir);
  // Each variant is a session of its own, whose script instance reads the script written here.
  bool writing = state.range(0) == 0;
  if (writing)
    std::ofstream(dir / "scripts/process-page.lua") << kWritingScript;
  else
    fs::copy_file(sourceDir() / "scripts/process-page.lua", dir / "scripts/process-page.lua",
                  fs::copy_options::overwrite_existing);
  const fs::path base = dir / "base";
  for (auto _ : state) {
    long rowsBefore = rowsIn(filesState(base));
    double start = rssMegabytes();
    std::atomic<bool> loading{true};
    std::atomic<double> peak{start};
    std::thread sampler([&] {
      while (loading) {
        peak = std::max(peak.load(), rssMegabytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    long requests = runWrk(port, writing ? "abc123" : "passthrough", 20);
    auto loadEnd = Clock::now();
    if (requests < 0) {
      loading = false;
      sampler.join();
      state.SkipWithError("wrk did not run (it comes with TARNWICK_DEV_TOOLS=1 tools/install-deps.sh)");
      break;
    }
    // The backlog: until what the files hold stops changing (for a second), at most two minutes.
    std::string last = filesState(base);
    auto lastChange = loadEnd;
    while (Clock::now() - lastChange < std::chrono::seconds(1) &&
           Clock::now() - loadEnd < std::chrono::minutes(2)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::string now = filesState(base);
      if (now != last) lastChange = Clock::now(), last = now;
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    loading = false;
    sampler.join();
    state.counters["requests"] = static_cast<double>(requests);
    state.counters["rows"] = static_cast<double>(rowsIn(last) - rowsBefore);
    state.counters["backlog_s"] = std::chrono::duration<double>(lastChange - loadEnd).count();
    state.counters["rss_start_mb"] = start;
    state.counters["rss_peak_mb"] = peak.load();
    state.counters["rss_after_mb"] = rssMegabytes();
    state.SetLabel(last);
  }
}
BENCHMARK(BM_WrkLoad)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// ----- kill -9 ---------------------------------------------------------------------------------------

const char* kNamedWritesScript = R"(return function(a)
  for i = 1, 50 do set_state("session", a.path .. "/" .. i, "v") end
  return a.text
end)";

void BM_KillNine(benchmark::State& state) {
  static test::TestServer game;
  static const std::string page = bench::gamePage(kPageSize);
  game.onRequest([](const test::RecordedRequest& r) {
    return test::Answer::text(r.path() == "/api.php" ? statusFor("Kill") : page);
  });
  std::mt19937 random(std::random_device{}());
  double lostWrites = 0, lostRows = 0, acknowledged = 0, lostMs = 0, worstMs = 0;
  for (auto _ : state) {
    test::ProcessOptions options;
    options.env = {{"TARNWICK_SERVER", game.baseUrl() + "/"}};
    test::TarnwickProcess proxy(
        (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tarnwick").string(), options);
    for (const auto& entry : fs::directory_iterator(sourceDir() / "scripts"))
      fs::copy_file(entry.path(), proxy.workDir().path() / "scripts" / entry.path().filename(),
                    fs::copy_options::overwrite_existing);
    proxy.workDir().write("scripts/process-page.lua", kNamedWritesScript);
    std::atomic<bool> running{true};
    std::atomic<int> next{0};
    Cell<std::vector<int>> answered;
    std::vector<std::thread> clients;
    auto started = Clock::now();
    for (int c = 0; c < 8; ++c)
      clients.emplace_back([&] {
        while (running) {
          int n = next++;
          try {
            std::string answer = test::sendRawRequest(
                proxy.port(),
                "GET /p" + std::to_string(n) + ".php HTTP/1.1\r\nCookie: PHPSESSID=abc123\r\n\r\n", 5s);
            if (answer.rfind("HTTP/1.1 200 ", 0) == 0 && answer.find("</body>") != std::string::npos)
              answered.modify([&](auto& list) { list.push_back(n); });
          } catch (const std::exception&) {
          }
        }
      });
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(1000, 3000)(random)));
    ::kill(proxy.pid(), SIGKILL);
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    running = false;
    for (auto& client : clients) client.join();
    proxy.waitForExit();
    std::vector<int> pages = answered.read();
    const fs::path base = proxy.workDir().path() / "base";
    long stored = 0, rows = 0;
    try {
      Db stateDb = Db::open((base / "state/character-Kill.state.sqlite3").string());
      for (int n : pages)
        stored += std::stol(
            *doQuery(stateDb, "SELECT count(*) FROM session_3_5_" + md5hex("abc123") + " WHERE name LIKE ?;",
                     {"/p" + std::to_string(n) + ".php/%"})[0][0]);
      Db logDb = Db::open((base / "logs/raw/Kill-3.ascension-log.sqlite3").string());
      rows = std::stol(*doQuery(logDb, "SELECT count(*) FROM pageloads;", {})[0][0]);
    } catch (const std::exception&) {
    }
    double writes = 50.0 * static_cast<double>(pages.size());
    double lost = writes - static_cast<double>(stored);
    double ms = writes > 0 ? lost / (writes / seconds) * 1000.0 : 0;
    acknowledged += writes;
    lostWrites += lost;
    lostRows += static_cast<double>(pages.size()) - static_cast<double>(rows);
    lostMs += ms;
    worstMs = std::max(worstMs, ms);
  }
  double runs = static_cast<double>(state.iterations());
  state.counters["acked_writes"] = acknowledged / runs;
  state.counters["lost_writes"] = lostWrites / runs;
  state.counters["lost_rows"] = lostRows / runs;
  state.counters["lost_ms"] = lostMs / runs;
  state.counters["worst_lost_ms"] = worstMs;
}
BENCHMARK(BM_KillNine)->Iterations(5)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return bench::runBenchmarksThenExit(argc, argv, loadDir); }

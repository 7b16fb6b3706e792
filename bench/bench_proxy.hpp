// Starts the proxy server inside a benchmark process: working directory `dir` (which must already hold
// logs/info/ and what else the run needs), game server `serverBase`, no browser, no upstream proxy, the
// base directory `dir`/base. Waits until "/tarnwick-test" answers and gives the port; aborts the benchmark
// when the server does not come up. The server's threads run until the process ends. Also the game page
// that the benchmarks serve, and their main: runBenchmarksThenExit.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "proxy/tarnwick_server.hpp"
#include "support/process_runner.hpp"

namespace tarnwick::bench {

inline int startInProcessProxy(const std::filesystem::path& dir, const std::string& serverBase,
                               RequestHandler pageHandler, RequestHandler chatHandler) {
  if (::chdir(dir.c_str()) != 0) std::abort();
  ::setenv("TARNWICK_LAUNCH_BROWSER", "0", 1);
  ::setenv("TARNWICK_SERVER", serverBase.c_str(), 1);
  ::setenv("TARNWICK_DIRECTORY", (dir / "base").c_str(), 1);
  ::unsetenv("TARNWICK_USE_PROXY_SERVER");
  int chosen = test::freePort();
  std::thread([chosen, pageHandler, chatHandler] {
    runproxyserver(pageHandler, chatHandler, chosen);
  }).detach();
  for (int i = 0; i < 500; ++i) {
    try {
      if (test::sendRawRequest(chosen, "GET /tarnwick-test HTTP/1.1\r\n\r\n").find("200") !=
          std::string::npos)
        return chosen;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::abort();
}

// Runs the benchmarks of the command line, then removes the proxy's working directory (none when the
// path is empty; after a moment for the proxy's last writes) and ends the process at once: the proxy's
// threads never end, so static objects they use must not be destroyed.
inline int runBenchmarksThenExit(int argc, char** argv,
                                 const std::function<std::filesystem::path()>& workDir) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!workDir().empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::error_code ignored;
    std::filesystem::remove_all(workDir(), ignored);
  }
  std::fflush(stdout);
  std::_Exit(0);
}

// A game page of about `size` bytes, lines of markup as the game sends them.
inline std::string gamePage(size_t size) {
  std::string page = "<html><head><title>The Game</title></head><body>\n";
  while (page.size() < size - 200)
    page += "<tr><td class=small><a href=\"inventory.php?which=2\">An item with a long name</a></td></tr>\n";
  page +=
      "<div style='overflow: "
      "auto'><center><table><tr><td>main</td></tr></table></center></div></body></html>\n";
  return page;
}

}  // namespace tarnwick::bench

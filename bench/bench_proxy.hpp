// Starts the proxy server inside a benchmark process: working directory `dir` (which must already hold
// logs/info/ and what else the run needs), game server `serverBase`, no browser, no upstream proxy, the
// base directory `dir`/base. Waits until "/tarnwick-test" answers and gives the port; aborts the benchmark
// when the server does not come up. The server's threads run until the process ends.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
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
  std::thread([chosen, pageHandler, chatHandler] { runproxyserver(pageHandler, chatHandler, chosen); }).detach();
  for (int i = 0; i < 500; ++i) {
    try {
      if (test::sendRawRequest(chosen, "GET /tarnwick-test HTTP/1.1\r\n\r\n").find("200") != std::string::npos)
        return chosen;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::abort();
}

}  // namespace tarnwick::bench

// The tarnwick executable: checks the scripts folder, takes the port from TARNWICK_PORT (18481 when
// unset) and runs the proxy server until it is shut down. An escaping failure is printed as
// "mainError: " + its text. The process then ends at once (std::_Exit after flushing), so the detached
// worker threads never meet static destructors.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/console.hpp"
#include "core/read.hpp"
#include "core/show.hpp"
#include "core/util.hpp"
#include "proxy/chat.hpp"
#include "proxy/page_handler.hpp"
#include "proxy/platform.hpp"
#include "proxy/tarnwick_server.hpp"

namespace tarnwick {
namespace {

constexpr int kDefaultPort = 18481;

int portSetting() {
  std::optional<std::string> text = getEnvSetting("TARNWICK_PORT");
  if (!text) return kDefaultPort;
  std::optional<int> port = read_maybe<int>(*text);
  if (!port || *port < 1 || *port > 65535)
    throw UserError("TARNWICK_PORT is not a port number: " + showString(*text));
  return *port;
}

void runMain() {
  std::error_code unreadable;
  if (std::filesystem::exists("scripts/process-page.lua", unreadable)) {
    consoleLine("Starting...");
  } else {
    consoleLine("WARNING: Trying to start without required files in the \"scripts\" directory.");
    consoleLine("         Did you unzip the files correctly?");
  }
  try {
    runproxyserver(proxyHandler, chatHandler, portSetting());
  } catch (...) {
    consoleLine("mainError: " + currentExceptionText());
  }
  consoleLine("Done! (main finished)");
}

}  // namespace
}  // namespace tarnwick

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  // A browser that goes away while its answer is written must not end the program.
  ::signal(SIGPIPE, SIG_IGN);
  tarnwick::keepPageSizedBlocks();
  tarnwick::withSocketsDo([] { tarnwick::runMain(); });
  tarnwick::consoleFlush();
  std::fflush(stderr);
  std::_Exit(0);
}

// Runs the built tarnwick binary for a test: in a fresh working directory (scripts/, logs/info/,
// cache/data/, cache/files/, and a base directory for TARNWICK_DIRECTORY), with environment settings,
// reading its console output on background threads, and killing its process group at the end.
//
//   TarnwickProcess proxy(TARNWICK_BINARY);      // a free port, no browser, listening when it returns
//   std::string answer = sendRawRequest(proxy.port(), "GET /tarnwick-test HTTP/1.1\r\n\r\n");
//   ASSERT_TRUE(proxy.waitForLine("Done! (main finished)"));
//
// Defaults: TARNWICK_PORT a free port, TARNWICK_LAUNCH_BROWSER "0", TARNWICK_DIRECTORY below the working
// directory, TARNWICK_SERVER and TARNWICK_USE_PROXY_SERVER unset; ProcessOptions::env overrides each
// (a value of none unsets the variable). The shutdown key is read through the binary's test-only
// TARNWICK_TEST_SHUTDOWN_KEY_FILE, which the runner sets (a file in the working directory).
//
// runCommand runs any other program of a test (a browser driver) the same way, bounded in time.
//
// Every wait takes a timeout and never blocks for ever. Methods may be called from the test thread
// while the reader threads run; the destructor kills the process (SIGKILL) and joins them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/concurrency.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::test {

using namespace std::chrono_literals;

struct ProcessOptions {
  // Variables to set (a value) or unset (none), applied over the runner's defaults.
  std::map<std::string, std::optional<std::string>> env;
  // Writes scripts/process-page.lua, so the binary prints "Starting...".
  bool processPageScript = true;
  // Makes logs/info/ in the working directory (without it start-up fails).
  bool infoLogDirectory = true;
  // Writes a data-file stamp of this version made now, so start-up loads no data files.
  bool freshDataFiles = true;
  // Waits in the constructor until the port listens and the data files are loaded (a test-page request
  // that is not answered 503).
  bool waitUntilListening = true;
};

class TarnwickProcess {
 public:
  // binary: the path of the built program (TARNWICK_BINARY in the test binaries).
  explicit TarnwickProcess(std::string binary, ProcessOptions options = {});
  ~TarnwickProcess();
  TarnwickProcess(const TarnwickProcess&) = delete;
  TarnwickProcess& operator=(const TarnwickProcess&) = delete;

  // The port the process should listen on: TARNWICK_PORT as a number, 18481 when it is unset, 0 when it
  // holds no number.
  int port() const { return port_; }
  const TempDir& workDir() const { return dir_; }
  pid_t pid() const { return pid_; }

  // Console lines (standard output) so far, without their line ends.
  std::vector<std::string> lines() const;
  // Standard error so far.
  std::string errorOutput() const;
  // Both, for failure messages.
  std::string describe() const;

  // True once a console line equal to `line` has appeared.
  bool waitForLine(std::string_view line, std::chrono::milliseconds timeout = 10s) const;
  // The first console line beginning with `prefix`, once one has appeared.
  std::optional<std::string> waitForLineStartingWith(std::string_view prefix,
                                                     std::chrono::milliseconds timeout = 10s) const;
  // How many console lines equal `line`.
  int countLines(std::string_view line) const;
  // countLines once it has reached n, or when the time runs out. The console is read on a thread of its
  // own, so lines the process printed before it answered a request may still be on their way.
  int waitForLineCount(std::string_view line, int n, std::chrono::milliseconds timeout = 10s) const;

  // The exit status once the process has ended (128 + signal for a signal).
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = 10s);
  bool running();
  // True once the port is in the listening state; false when the process ended or the time ran out.
  bool waitUntilListening(std::chrono::milliseconds timeout = 10s);

  // True once /tarnwick-test is answered with something other than the 503 loading answer.
  bool waitUntilLoaded(std::chrono::milliseconds timeout = 10s);

  // This run's shutdown key, once the binary has written it.
  std::optional<std::string> shutdownKey(std::chrono::milliseconds timeout = 10s) const;

 private:
  void start(const std::string& binary, const ProcessOptions& options);
  void readInto(int fd, bool console);
  // Kills the process group unless the process has ended, and joins the readers.
  void stop();

  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  Cell<std::string> stdout_;
  Cell<std::string> stderr_;
  std::atomic<bool> stdoutClosed_{false};
  std::atomic<bool> stderrClosed_{false};
  std::thread stdoutReader_;
  std::thread stderrReader_;
};

// A free TCP port on this machine at the moment of the call.
int freePort();

// Connects to 127.0.0.1:port (retrying while the connection is refused, until the timeout), sends the
// bytes, and gives everything the peer sends until it closes the connection. Throws std::runtime_error
// when no connection could be made or the peer did not close within the timeout.
std::string sendRawRequest(int port, std::string_view bytes, std::chrono::milliseconds timeout = 10s);

// Connects to 127.0.0.1:port, sends the bytes and closes the connection without reading an answer.
// Throws std::runtime_error when no connection could be made.
void sendAndClose(int port, std::string_view bytes);

// The parts of a raw HTTP answer.
struct RawAnswer {
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
// Splits at the first empty line; header lines at ": ". Throws std::runtime_error for text without one.
RawAnswer splitAnswer(std::string_view raw);

// What a command run by runCommand left.
struct CommandResult {
  std::optional<int> exitStatus;  // 128 + signal for a signal; none when it was stopped at the timeout
  std::string output;             // standard output
  std::string errors;             // standard error
};

// Runs argv[0] (a path) with the test's environment in a process group of its own and collects both of
// its outputs. A command still running at the timeout gets SIGTERM, 3 s later SIGKILL, and no exit
// status. Throws std::runtime_error when it cannot be started.
CommandResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// The path of an executable file of this name in a directory of PATH, or none.
std::optional<std::string> findOnPath(std::string_view name);

}  // namespace tarnwick::test

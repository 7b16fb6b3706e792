// The few places where the system touches the operating system: the socket start-up wrapper, the
// platform name, the browser launch and the whole-file write that never leaves a torn file.
//
// Linux layer: sockets need no start-up; the browser opens with xdg-open through /bin/sh -c; the file
// replace is rename(2). Any thread may call these. launch_browser and write_file_safely throw
// std::system_error (with the failed call and its errno text) as described below.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tarnwick {

// Runs the whole program inside the platform's socket start-up; on POSIX it only runs the action.
template <typename F>
auto withSocketsDo(F&& action) -> decltype(action()) {
  return action();
}

// The platform word of the upstream user agent.
std::string_view platform_name();

// Starts the command through /bin/sh -c with the proxy's standard streams and environment; does not wait
// for it (a detached thread reaps it, so no zombie is left). Throws when the shell cannot be started.
void startShellCommand(const std::string& command);

// The browser command for the proxy's own address: "xdg-open http://localhost:" + port + "/".
std::string browserCommand(int port);

// Runs browserCommand(port) with the runner (startShellCommand by default) and returns at once.
using CommandRunner = std::function<void(const std::string&)>;
void launch_browser(int port, const CommandRunner& run = startShellCommand);

// Afterwards targetPath holds exactly text + "\n". The text goes to a new "temp-file<N>.tmp" in
// tempDirectory (created exclusively; N starts at the process id), which is then renamed onto the target.
// When the rename fails, prints "windows file write error: " + the failure and "  perfoming an unsafe
// non-atomic write instead", writes the target directly and removes the temporary file.
// Requires: tempDirectory lies on the same file system as targetPath.
// Throws: when the temporary file cannot be made or written, or the direct write fails; the temporary
// file is removed before the failure passes on.
void write_file_safely(const std::string& targetPath, const std::string& tempDirectory, std::string_view text);

}  // namespace tarnwick

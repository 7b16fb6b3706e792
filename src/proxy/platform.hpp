// The few places where the system touches the operating system: the socket start-up wrapper, the
// platform name, the browser launch, giving free memory back, and (from core/safe_file.hpp)
// write_file_safely, the whole-file write that never leaves a torn file.
//
// Linux layer: sockets need no start-up; the browser opens with xdg-open through /bin/sh -c; the file
// replace is rename(2). Any thread may call these. startShellCommand throws std::system_error when the
// shell cannot be started.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/safe_file.hpp"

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

// Page jobs run on their request threads, so a page's blocks come from the heap of whichever thread runs
// it; glibc would give each heap's freed top back at once and fault it in again for the next page (a
// 400 KB page then costs hundreds of page faults). From this call on, blocks below kKeptBlockSize come
// from the heaps and each heap keeps up to twice that free for reuse. Call once at start.
inline constexpr size_t kKeptBlockSize = size_t{4} << 20;
void keepPageSizedBlocks() noexcept;

// Gives the allocator's free memory back to the operating system: glibc keeps what was freed in its heaps
// for reuse, so without this the memory of retired sessions would stay with the process. Takes a few
// milliseconds per hundred megabytes free; nothing where the allocator has no such call.
void releaseFreeMemory() noexcept;

}  // namespace tarnwick

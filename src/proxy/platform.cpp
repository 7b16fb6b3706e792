/*
 * Linux calls for starting shell commands, opening the browser and tuning glibc's allocator;
 * without glibc the two memory functions do nothing.
 */
#include "proxy/platform.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace tarnwick {

std::string_view platform_name() { return "linux"; }

void startShellCommand(const std::string& command) {
  std::string shell = "/bin/sh";
  std::string dashC = "-c";
  // argv takes writable char pointers, so the arguments are held in local strings that last
  // through the spawn call.
  std::string commandCopy = command;
  char* argv[] = {shell.data(), dashC.data(), commandCopy.data(), nullptr};
  pid_t pid = 0;
  int error = ::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ);
  // posix_spawn returns its error number instead of setting errno.
  if (error != 0) throw std::system_error(error, std::generic_category(), "start /bin/sh -c " + command);
  // The shell is not waited for; this thread only collects its exit status so no zombie is left.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

std::string browserCommand(int port) { return "xdg-open http://localhost:" + std::to_string(port) + "/"; }

void launch_browser(int port, const CommandRunner& run) { run(browserCommand(port)); }

void keepPageSizedBlocks() noexcept {
#if defined(__GLIBC__)
  // kKeptBlockSize is 4 << 20 = 4194304 bytes, so the trim threshold below becomes 8388608.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kKeptBlockSize));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kKeptBlockSize));
#endif
}

void releaseFreeMemory() noexcept {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace tarnwick

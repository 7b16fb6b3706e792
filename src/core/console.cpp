/*
 * The lock is a function-local static, built on first use, so even calls made before main find it
 * ready; one hold covers text, newline and flush.
 */
#include "core/console.hpp"

#include <cstdio>
#include <mutex>

namespace tarnwick {

namespace {
std::mutex& consoleMutex() {
  static std::mutex mutex;
  return mutex;
}
}  // namespace

void consoleLine(std::string_view line) {
  std::lock_guard lock(consoleMutex());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void consoleFlush() {
  std::lock_guard lock(consoleMutex());
  std::fflush(stdout);
}

}  // namespace tarnwick

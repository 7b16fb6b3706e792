// What this process holds right now, read from /proc/self: threads, open descriptors, resident memory.
// For tests that show a resource is given back; compare with a reading taken at the test's start.
//
//   size_t before = threadCount();
//   ... work, then let it go idle ...
//   EXPECT_TRUE(eventually([&] { return threadCount() <= before + 2; }));
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace tarnwick::test {

inline size_t entriesOf(const char* directory) {
  size_t n = 0;
  std::error_code ignored;
  for (auto it = std::filesystem::directory_iterator(directory, ignored);
       it != std::filesystem::directory_iterator(); it.increment(ignored))
    ++n;
  return n;
}

inline size_t threadCount() { return entriesOf("/proc/self/task"); }
// The descriptor of the listing itself is among them; it is there in every reading.
inline size_t openDescriptorCount() { return entriesOf("/proc/self/fd"); }

inline size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// True once done() holds, polled every few milliseconds; false when the time runs out first.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tarnwick::test

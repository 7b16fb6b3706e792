// Waits for a condition that another thread or process makes true: polls the predicate every few
// milliseconds until it holds or the timeout passes, and gives its last answer.
//
//   EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(log); }));
#pragma once

#include <chrono>
#include <thread>

namespace tarnwick::test {

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return predicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tarnwick::test

// FifoLock with real threads: the lock goes to its takers in the order they came, one at a time.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "core/concurrency.hpp"

namespace tarnwick {
namespace {

// Each taker is started only once the one before it waits, so the arrival order is known; a lock that
// woke every waiter (or let a late taker barge in) would give another order.
TEST(FifoLock, HandsTheLockToEachWaiterInArrivalOrderAndNeverToTwoAtOnce) {
  FifoLock lock;
  lock.lock();
  std::vector<int> order;  // guarded by the FifoLock itself
  int inside = 0;
  bool overlapped = false;
  std::vector<std::thread> takers;
  constexpr int kTakers = 8;
  for (int i = 0; i < kTakers; ++i) {
    takers.emplace_back([&, i] {
      std::lock_guard turn(lock);
      if (++inside != 1) overlapped = true;
      order.push_back(i);
      --inside;
    });
    while (lock.waiting() != static_cast<size_t>(i + 1)) std::this_thread::yield();
  }
  lock.unlock();
  for (auto& t : takers) t.join();
  std::vector<int> expected;
  for (int i = 0; i < kTakers; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(overlapped);
  // Free again: a new taker gets it at once.
  EXPECT_EQ(lock.waiting(), 0u);
  lock.lock();
  lock.unlock();
}

}  // namespace
}  // namespace tarnwick

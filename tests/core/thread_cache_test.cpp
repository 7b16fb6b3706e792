// forkThread: bodies that block do not hold up others, failures stay inside their body, threads are reused.
#include "core/thread_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "core/concurrency.hpp"
#include "core/util_types.hpp"

namespace tarnwick::test {
namespace {

TEST(ForkThread, BodiesRunConcurrentlyFailuresStayInsideAndThreadsAreReused) {
  // Many blocking bodies at once: each has a thread of its own, so all of them wait on the gate together.
  auto gate = std::make_shared<BlockingCell<int>>();
  auto done = std::make_shared<Channel<std::thread::id>>();
  for (int i = 0; i < 50; ++i)
    forkThread([gate, done] {
      gate->read();
      done->put(std::this_thread::get_id());
    });
  testing::internal::CaptureStderr();
  forkThread([] { throw InternalError("thrown in a forked body"); });
  gate->put(1);
  std::set<std::thread::id> threads;
  for (int i = 0; i < 50; ++i) {
    std::optional<std::thread::id> id = done->takeFor(std::chrono::seconds(5));
    ASSERT_TRUE(id);
    threads.insert(*id);
  }
  EXPECT_EQ(threads.size(), 50u);
  // One after another, the bodies find the threads that wait for work.
  std::set<std::thread::id> reused;
  for (int round = 0; round < 200; ++round) {
    forkThread([done] { done->put(std::this_thread::get_id()); });
    std::optional<std::thread::id> id = done->takeFor(std::chrono::seconds(5));
    ASSERT_TRUE(id);
    reused.insert(*id);
  }
  EXPECT_LE(reused.size(), 52u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "tarnwick: InternalError \"thrown in a forked body\"\n");
}

}  // namespace
}  // namespace tarnwick::test

#include "core/thread_cache.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/concurrency.hpp"
#include "core/util_types.hpp"

namespace tarnwick {

namespace {

class ThreadCache : public std::enable_shared_from_this<ThreadCache> {
 public:
  // Every thread of the cache shares it, so it outlives the program's static objects while they run.
  static ThreadCache& instance() {
    static const std::shared_ptr<ThreadCache> cache = std::make_shared<ThreadCache>();
    return *cache;
  }

  void fork(std::function<void()> body) {
    if (claimIdle()) {
      tasks_.put(std::move(body));
      return;
    }
    std::thread([self = shared_from_this(), first = std::move(body)]() mutable {
      self->work(std::move(first));
    }).detach();
  }

 private:
  static constexpr std::chrono::seconds kIdleLimit{30};

  // Takes one waiting thread for a body about to be put on the channel.
  bool claimIdle() {
    int n = idle_.load();
    while (n > 0) {
      if (idle_.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
  }

  static void run(const std::function<void()>& body) {
    try {
      body();
    } catch (...) {
      std::string line = "tarnwick: " + currentExceptionText() + "\n";
      std::fputs(line.c_str(), stderr);
    }
  }

  // Each claim is followed by exactly one put. A thread whose wait ran out ends only by taking itself out
  // of the idle count; when a claim got there first, a body is on its way, so it waits on.
  void work(std::function<void()> body) {
    run(body);
    body = nullptr;  // what the body holds goes now, not when the next body comes
    idle_.fetch_add(1);
    for (;;) {
      std::optional<std::function<void()>> next = tasks_.takeFor(kIdleLimit);
      if (next) {
        run(*next);
        next.reset();
        idle_.fetch_add(1);
      } else if (claimIdle()) {
        return;
      }
    }
  }

  Channel<std::function<void()>> tasks_;
  std::atomic<int> idle_{0};
};

}  // namespace

void forkThread(std::function<void()> body) { ThreadCache::instance().fork(std::move(body)); }

}  // namespace tarnwick

// Concurrency primitives shared by every layer.
//
// Channel<T>      unbounded FIFO: put never blocks, take blocks until an item is there; takeAll takes
//                 every item at once. put wakes a taker only when one is waiting. Its one consumer
//                 may run on demand (consumeOnDemand): a put that finds none running starts one, and the
//                 consumer ends through leaveIfEmpty, so an idle channel holds no thread.
// BlockingCell<T> a cell that is either empty or full: take empties it (waiting while empty), put fills it
//                 (waiting while full), read waits while empty and leaves the value in place.
// Cell<T>         a mutable cell: read copies the value, write replaces it, modify runs a function on the
//                 value under the cell's lock (an atomic read-modify-write).
//
// All operations may be called from any thread. Nothing here throws except what T's copy or move throws,
// what a function passed to modify throws (the value is then left as the function left it), and what an
// on-demand channel's start function throws from put (the item is then not queued).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace tarnwick {

template <typename T>
class Channel {
 public:
  void put(T item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
      if (startConsumer_ && !consumerRunning_) {
        // Under the lock, so that a consumer leaving at the same moment either takes this item or is
        // followed by the one started here.
        try {
          startConsumer_();
        } catch (...) {
          items_.pop_back();
          throw;
        }
        consumerRunning_ = true;
      }
    }
    ready_.notify_one();
  }

  // From now on the put that finds no consumer running calls start, which must start one (a thread that
  // takes from this channel) and return at once; it is called with the channel's lock held.
  // Requires: called before the first put, at most once.
  void consumeOnDemand(std::function<void()> start) {
    std::lock_guard lock(mutex_);
    startConsumer_ = std::move(start);
  }

  // For the on-demand consumer: when the channel is empty the consumer is counted as gone and must end
  // (true); otherwise it goes on taking (false).
  bool leaveIfEmpty() {
    std::lock_guard lock(mutex_);
    if (!items_.empty()) return false;
    consumerRunning_ = false;
    return true;
  }

  T take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty(); });
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Like take, but gives no item once the timeout has passed with the channel still empty.
  template <typename Rep, typename Period>
  std::optional<T> takeFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  std::optional<T> tryTake() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Every item there is, in order; waits while the channel is empty.
  std::deque<T> takeAll() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty(); });
    return std::exchange(items_, {});
  }

  // Every item there is, in order; none when the channel is empty.
  std::deque<T> tryTakeAll() {
    std::lock_guard lock(mutex_);
    return std::exchange(items_, {});
  }

  bool empty() const {
    std::lock_guard lock(mutex_);
    return items_.empty();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  std::function<void()> startConsumer_;
  bool consumerRunning_ = false;
};

template <typename T>
class BlockingCell {
 public:
  BlockingCell() = default;
  explicit BlockingCell(T value) : value_(std::move(value)) {}

  T take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return value_.has_value(); });
    T value = std::move(*value_);
    value_.reset();
    lock.unlock();
    changed_.notify_all();
    return value;
  }

  void put(T value) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !value_.has_value(); });
    value_.emplace(std::move(value));
    lock.unlock();
    changed_.notify_all();
  }

  // Fills the cell only when it is empty; gives whether it did.
  bool tryPut(T value) {
    {
      std::lock_guard lock(mutex_);
      if (value_.has_value()) return false;
      value_.emplace(std::move(value));
    }
    changed_.notify_all();
    return true;
  }

  T read() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }

  template <typename Rep, typename Period>
  std::optional<T> readFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return value_.has_value(); })) return std::nullopt;
    return *value_;
  }

  // Takes the value, runs f on it and puts back what f gives. When f throws, the old value is put back
  // and the exception passes on. Other takers wait meanwhile, so f runs alone on the value.
  template <typename F>
  auto modify(F&& f) {
    T value = take();
    try {
      auto [next, result] = f(value);
      put(std::move(next));
      return result;
    } catch (...) {
      put(std::move(value));
      throw;
    }
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<T> value_;
};

template <typename T>
class Cell {
 public:
  Cell() = default;
  explicit Cell(T value) : value_(std::move(value)) {}

  T read() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void write(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

  // Runs f(T&) under the lock and gives its result.
  template <typename F>
  auto modify(F&& f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace tarnwick

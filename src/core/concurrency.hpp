// Concurrency primitives shared by every layer.
//
// Channel<T>      unbounded FIFO: put never blocks, take blocks until an item is there; takeAll takes
//                 every item at once. put wakes a taker only when one is waiting. Its one consumer
//                 may instead run in put (consumeInPut): a put that finds none running becomes it, on the
//                 putting thread, and ends through leaveIfEmpty, so the channel holds no thread of its own.
// BlockingCell<T> a cell that is either empty or full: take empties it (waiting while empty), put fills it
//                 (waiting while full), read waits while empty and leaves the value in place.
// Cell<T>         a mutable cell: read copies the value, write replaces it, modify runs a function on the
//                 value under the cell's lock (an atomic read-modify-write).
//
// All operations may be called from any thread. Nothing here throws except what T's copy or move throws,
// and what a function passed to modify throws (the value is then left as the function left it).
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
    bool consume = false;
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
      // Under the lock, so that a consumer leaving at the same moment either takes this item or is
      // followed by this put.
      consume = consume_ && !consumerRunning_;
      if (consume) consumerRunning_ = true;
    }
    if (consume) {
      consume_();
      return;
    }
    ready_.notify_one();
  }

  // From now on the put that finds no consumer running becomes the consumer: once its item is queued it
  // runs consume, which takes the items (tryTake) until leaveIfEmpty lets it go; other puts meanwhile only
  // queue theirs. With busy the channel starts with a consumer counted as running: the caller's, which
  // ends through leaveIfEmpty like any other. consume must not throw.
  // Requires: called before the first put, at most once.
  void consumeInPut(std::function<void()> consume, bool busy) {
    std::lock_guard lock(mutex_);
    consume_ = std::move(consume);
    consumerRunning_ = busy;
  }

  // For the consumer run in put: when the channel is empty the consumer is counted as gone and must end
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
  std::function<void()> consume_;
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

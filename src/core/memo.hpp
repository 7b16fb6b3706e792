// TextMemo<V>: remembers the result of a pure function of a text, for at most `capacity` texts.
//
// get(key, compute) gives the remembered value of key, or runs compute(), remembers what it gives and
// gives it. When a new text would exceed the capacity, everything remembered is forgotten first, so the
// memo never holds more than `capacity` entries (the texts it sees are few: a session's cookie, the
// latest status answers). compute runs outside the lock; two threads that miss at once may both run it
// and one result is kept, which is harmless for a pure function.
//
// Any thread may call get. What compute throws passes on and nothing is remembered.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarnwick {

template <typename V>
class TextMemo {
 public:
  explicit TextMemo(size_t capacity) : capacity_(capacity) {}
  TextMemo(const TextMemo&) = delete;
  TextMemo& operator=(const TextMemo&) = delete;

  template <typename F>
  V get(std::string_view key, F&& compute) {
    {
      std::lock_guard lock(mutex_);
      if (auto it = values_.find(key); it != values_.end()) return it->second;
    }
    V value = compute();
    std::lock_guard lock(mutex_);
    if (values_.size() >= capacity_) values_.clear();
    values_.emplace(std::string(key), value);
    return value;
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  const size_t capacity_;
  std::mutex mutex_;
  std::unordered_map<std::string, V, Hash, std::equal_to<>> values_;
};

}  // namespace tarnwick

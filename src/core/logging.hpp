// The info logs and timing lines.
//
// A log write is never done by the asking thread: it puts an action on the request's log channel and the
// log writer thread (started at start-up) runs it, so lines never mix and requests never wait for the
// disk. For chat paths the request's log channel is drained unrun; log_http_time always uses the main
// channel. Callers pay only the clock reads, one atomic update and a channel put; lines are formatted by
// the action on the writer thread.
//
// Any thread may call these. A failing action passed to log_timed / log_time_interval / log_http is
// re-raised unchanged (the last two first print their "log..." console line).
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/console.hpp"
#include "core/util_types.hpp"

namespace tarnwick {

// An info log: a text file opened for appending; each writeLine appends one line and flushes it.
class LogFile {
 public:
  // Throws std::system_error when the file cannot be opened.
  static std::shared_ptr<LogFile> openAppend(const std::string& path);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Throws std::system_error when the write fails.
  void writeLine(std::string_view line);

 private:
  explicit LogFile(std::FILE* file) : file_(file) {}
  std::mutex mutex_;
  std::FILE* file_;
};

// Wall-clock time stamp in its text form, UTC: "2012-07-07 12:00:00.5 UTC" (fraction without trailing
// zeros, no point when whole seconds).
std::string timeStampText(TimePoint t);
// printf-style helpers of the line formats.
std::string formatTimed(double ms, std::string_view message);                // "[%8.1fms] %s"
std::string formatHttpTime(TimePoint stamp, std::string_view tag, double ms,  // "[%-35s] %s [%8.1fms] %s"
                           std::string_view text);
std::string formatIntervalStart(TimePoint stamp, std::string_view marker, std::string_view label);
std::string formatIntervalEnd(TimePoint stamp, std::string_view marker, std::string_view label, double ms);

inline double millisBetween(TimePoint start, TimePoint end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

void log_to_channel(const RefType& ref, LogAction action);
void log_line(const RefType& ref, const std::shared_ptr<LogFile>& log, std::string line);
inline void log_debug(const RefType&, std::string_view) {}
// first and second are already in their text forms.
void log_retrieved_file(const RefType& ref, std::string first, std::string second);
void log_url_time(const RefType& ref, std::string label, const Uri& uri);
void log_http_time(const RefType& ref, std::string text, TimePoint start, TimePoint end);

// Queues the Lua-log line "[%8.1fms] %s" after the action succeeds; gives the action's result.
template <typename F>
auto log_timed(const RefType& ref, std::string message, F&& action) -> decltype(action()) {
  TimePoint start = WallClock::now();
  if constexpr (std::is_void_v<decltype(action())>) {
    action();
    double ms = millisBetween(start, WallClock::now());
    log_line(ref, ref.globalstuff.luaLog, formatTimed(ms, message));
  } else {
    auto result = action();
    double ms = millisBetween(start, WallClock::now());
    log_line(ref, ref.globalstuff.luaLog, formatTimed(ms, message));
    return result;
  }
}

namespace detail {
// Start of an interval: queues the start line, raises the depth, gives the marker and start time.
std::pair<std::string, TimePoint> beginInterval(const RefType& ref, const std::string& label);
void endInterval(const RefType& ref, const std::string& label, const std::string& marker, TimePoint start);
// Failure of an interval: prints "log:" + label + " exception: " + text, lowers the depth.
void failInterval(const RefType& ref, const std::string& label);
void reportHttpFailure(const std::string& label);
}  // namespace detail

// Runs the action between a start and an end line of the timing log, with the nesting depth marker.
template <typename F>
auto log_time_interval(const RefType& ref, std::string label, F&& action) -> decltype(action()) {
  auto [marker, start] = detail::beginInterval(ref, label);
  try {
    if constexpr (std::is_void_v<decltype(action())>) {
      action();
      detail::endInterval(ref, label, marker, start);
    } else {
      auto result = action();
      detail::endInterval(ref, label, marker, start);
      return result;
    }
  } catch (...) {
    detail::failInterval(ref, label);
    throw;
  }
}

// Runs the action; a failure prints "log_http:" + label + " exception: " + its text and passes on.
template <typename F>
auto log_http(const RefType& ref, const std::string& label, F&& action) -> decltype(action()) {
  try {
    return action();
  } catch (...) {
    detail::reportHttpFailure(label);
    throw;
  }
}

}  // namespace tarnwick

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
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/console.hpp"
#include "core/util_types.hpp"

namespace tarnwick {

// An info log: a text file opened for appending; each writeLine appends one line and flushes it, except
// on the log writer's thread (runLogWriter), which flushes its files once per batch of actions.
class LogFile : public std::enable_shared_from_this<LogFile> {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Throws std::system_error when the file cannot be opened.
  static std::shared_ptr<LogFile> openAppend(const std::string& path);
  LogFile(Key, std::FILE* file) : file_(file) {}  // only through openAppend
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Throws std::system_error when the write fails.
  void writeLine(std::string_view line) { writeLine({line}); }
  // One line of these parts one after another, written without joining them first (a part may be large).
  void writeLine(std::initializer_list<std::string_view> parts);
  // Writes out what is buffered. Throws std::system_error when that fails.
  void flush();

 private:
  std::mutex mutex_;
  std::FILE* file_;
};

// Wall-clock time stamp in its text form, UTC: "2012-07-07 12:00:00.5 UTC" (fraction without trailing
// zeros, no point when whole seconds).
std::string timeStampText(TimePoint t);
// printf-style helpers of the line formats.
std::string formatTimed(double ms, std::string_view message);                 // "[%8.1fms] %s"
std::string formatHttpTime(TimePoint stamp, std::string_view tag, double ms,  // "[%-35s] %s [%8.1fms] %s"
                           std::string_view text);
std::string formatIntervalStart(TimePoint stamp, std::string_view marker, std::string_view label);
std::string formatIntervalEnd(TimePoint stamp, std::string_view marker, std::string_view label, double ms);

inline double millisBetween(TimePoint start, TimePoint end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// The log writer thread's loop; never returns. Takes every queued action at once and runs them in order
// (a failing one prints "writelog error: " and its text); the lines they wrote are flushed to their
// files when the batch is done. It then pauses for kLogWriterPause before taking the next batch, so that
// the puts meanwhile find no taker waiting and wake nobody; only when it finds the channel empty does it
// wait for the next put to wake it. Lines keep their order and reach the files at most a pause late.
inline constexpr std::chrono::milliseconds kLogWriterPause{2};
[[noreturn]] void runLogWriter(LogChan& chan);

void log_to_channel(const RefType& ref, LogAction action);
void log_line(const RefType& ref, const std::shared_ptr<LogFile>& log, std::string line);
inline void log_debug(const RefType&, std::string_view) {}
// first and second are already in their text forms.
void log_retrieved_file(const RefType& ref, std::string first, std::string second);
void log_url_time(const RefType& ref, std::string label, const Uri& uri);
void log_http_time(const RefType& ref, std::string text, TimePoint start, TimePoint end);

// The result type the timing wrappers hand back: the action's result as a value.
template <typename F>
using ActionResult = std::decay_t<std::invoke_result_t<F&>>;

namespace detail {
struct IntervalStart {
  int depth;  // timingDepth when the interval began; the marker is that many ':'
  TimePoint start;
};
// Queues the Lua-log line of log_timed; the line is formatted on the writer thread.
void queueTimed(const RefType& ref, double ms, std::string message);
// Queues the start line, then raises timingDepth.
IntervalStart beginInterval(const RefType& ref, const std::string& label);
// Lowers timingDepth, then queues the end line.
void endInterval(const RefType& ref, const std::string& label, IntervalStart begun);
// Inside a catch block: prints "log:" + label + " exception: " + the failure's text, lowers timingDepth.
void failInterval(const RefType& ref, const std::string& label);
// Inside a catch block: prints "log_http:" + label + " exception: " + the failure's text.
void reportHttpFailure(const std::string& label);
}  // namespace detail

// Runs the action and queues the Lua-log line "[%8.1fms] %s" with its duration; gives the action's
// result. A failing action passes through and writes no line.
template <typename F>
ActionResult<F> log_timed(const RefType& ref, std::string message, F&& action) {
  TimePoint start = WallClock::now();
  if constexpr (std::is_void_v<ActionResult<F>>) {
    action();
    detail::queueTimed(ref, millisBetween(start, WallClock::now()), std::move(message));
  } else {
    ActionResult<F> result = action();
    detail::queueTimed(ref, millisBetween(start, WallClock::now()), std::move(message));
    return result;
  }
}

// Runs the action between a start and an end line of the timing log, with the nesting depth marker.
// A failing action prints "log:" + label + " exception: " + its text, writes no end line, and passes on.
template <typename F>
ActionResult<F> log_time_interval(const RefType& ref, std::string label, F&& action) {
  detail::IntervalStart begun = detail::beginInterval(ref, label);
  if constexpr (std::is_void_v<ActionResult<F>>) {
    try {
      action();
    } catch (...) {
      detail::failInterval(ref, label);
      throw;
    }
    detail::endInterval(ref, label, begun);
  } else {
    std::optional<ActionResult<F>> result;
    try {
      result.emplace(action());
    } catch (...) {
      detail::failInterval(ref, label);
      throw;
    }
    detail::endInterval(ref, label, begun);
    return std::move(*result);
  }
}

// Runs the action; a failure prints "log_http:" + label + " exception: " + its text and passes on.
template <typename F>
ActionResult<F> log_http(const RefType& ref, const std::string& label, F&& action) {
  try {
    return action();
  } catch (...) {
    detail::reportHttpFailure(label);
    throw;
  }
}

}  // namespace tarnwick

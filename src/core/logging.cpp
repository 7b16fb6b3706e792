/*
 * Turns log requests into closures that own copies of their data, queues them, and runs them in
 * batches on the writer thread. Clock readings, connection tag and nesting depth are taken when a
 * function is called, so a line tells when the event happened, not when it was written.
 * runLogWriter passes each batch to runBatch, which points the thread-local batchFiles at its own
 * list; writeLine sees that list, records the file there and leaves the flush to the end of the
 * batch.
 */
#include "core/logging.hpp"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <system_error>
#include <thread>
#include <vector>

#include "core/show.hpp"

namespace tarnwick {

namespace {

constexpr size_t kBufferSize = 64 * 1024;

// Longer text is kept whole, so the columns after it shift. A 25-character stamp at width 35 gets
// 10 spaces.
void appendPadded(std::string& out, std::string_view text, size_t width) {
  out += text;
  if (text.size() < width) out.append(width - text.size(), ' ');
}

// "%<width>.1f"
void appendMillis(std::string& out, double ms, int width) {
  // The largest double prints 309 digits before the point, so 400 bytes are enough at the widths
  // used here.
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%*.1f", width, ms);
  if (n > 0) out.append(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

void writeTo(const std::shared_ptr<LogFile>& log, std::initializer_list<std::string_view> parts) {
  // Checked when the action runs, so a missing log shows up as a "writelog error" console line and
  // not as an exception in the requesting thread.
  if (!log) throw InternalError("info log is not open");
  log->writeLine(parts);
}

void writeTo(const std::shared_ptr<LogFile>& log, std::string_view line) { writeTo(log, {line}); }

// The files written by the log writer's current batch (none on other threads: they flush every line).
thread_local std::vector<std::shared_ptr<LogFile>>* batchFiles = nullptr;

void runBatch(std::deque<LogAction>& batch) {
  std::vector<std::shared_ptr<LogFile>> written;
  batchFiles = &written;
  // Each action has its own try, so one failure costs only its own line and the rest of the batch
  // still runs.
  for (LogAction& action : batch) {
    try {
      action();
    } catch (...) {
      consoleLine("writelog error: " + currentExceptionText());
    }
  }
  // Must be cleared before written goes out of scope, or a later writeLine on this thread would
  // use a dangling pointer.
  batchFiles = nullptr;
  for (const std::shared_ptr<LogFile>& file : written) {
    try {
      file->flush();
    } catch (...) {
      consoleLine("writelog error: " + currentExceptionText());
    }
  }
}

// Depth 2 gives "::"; zero or less gives an empty marker.
std::string depthMarker(int depth) { return std::string(depth > 0 ? static_cast<size_t>(depth) : 0, ':'); }

}  // namespace

std::shared_ptr<LogFile> LogFile::openAppend(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "ae");  // "e": close-on-exec
  if (file == nullptr) throw std::system_error(errno, std::generic_category(), "open " + path);
  std::setvbuf(file, nullptr, _IOFBF, kBufferSize);  // flushed by writeLine or at the end of a batch
  return std::make_shared<LogFile>(Key{}, file);
}

LogFile::~LogFile() { std::fclose(file_); }

void LogFile::writeLine(std::initializer_list<std::string_view> parts) {
  {
    std::lock_guard lock(mutex_);
    for (std::string_view part : parts) {
      if (std::fwrite(part.data(), 1, part.size(), file_) != part.size())
        throw std::system_error(errno, std::generic_category(), "write to info log");
    }
    if (std::fputc('\n', file_) == EOF)
      throw std::system_error(errno, std::generic_category(), "write to info log");
  }
  // The lock is already released here, because flush takes the same non-recursive mutex.
  if (batchFiles == nullptr) return flush();
  // A file is listed once however many lines it got, so it is flushed once per batch.
  if (std::find(batchFiles->begin(), batchFiles->end(), shared_from_this()) == batchFiles->end())
    batchFiles->push_back(shared_from_this());
}

void LogFile::flush() {
  std::lock_guard lock(mutex_);
  if (std::fflush(file_) != 0) throw std::system_error(errno, std::generic_category(), "write to info log");
}

void runLogWriter(LogChan& chan) {
  for (;;) {
    std::deque<LogAction> batch = chan.takeAll();
    while (!batch.empty()) {
      runBatch(batch);
      std::this_thread::sleep_for(kLogWriterPause);
      // The actions already run are destroyed by this assignment, so what they captured lives
      // through the pause.
      batch = chan.tryTakeAll();
    }
  }
}

std::string timeStampText(TimePoint t) { return showUtcTime(t); }

std::string formatTimed(double ms, std::string_view message) {
  std::string out = "[";
  appendMillis(out, ms, 8);
  out += "ms] ";
  out += message;
  return out;
}

std::string formatHttpTime(TimePoint stamp, std::string_view tag, double ms, std::string_view text) {
  std::string out = "[";
  appendPadded(out, timeStampText(stamp), 35);
  out += "] ";
  out += tag;
  out += " [";
  appendMillis(out, ms, 8);
  out += "ms] ";
  out += text;
  return out;
}

std::string formatIntervalStart(TimePoint stamp, std::string_view marker, std::string_view label) {
  std::string out = "  [";
  appendPadded(out, timeStampText(stamp), 35);
  out += ' ';
  out += marker;
  out += ">] ";
  out += label;
  return out;
}

std::string formatIntervalEnd(TimePoint stamp, std::string_view marker, std::string_view label, double ms) {
  std::string out = "  [";
  appendPadded(out, timeStampText(stamp), 35);
  out += ' ';
  out += marker;
  out += "<] ";
  out += label;
  out += " (";
  appendMillis(out, ms, 7);
  out += "ms)";
  return out;
}

void log_to_channel(const RefType& ref, LogAction action) {
  if (!ref.logstuff.logChan) throw InternalError("log channel is not set");
  ref.logstuff.logChan->put(std::move(action));
}

void log_line(const RefType& ref, const std::shared_ptr<LogFile>& log, std::string line) {
  log_to_channel(ref, [log, line = std::move(line)] { writeTo(log, line); });
}

void log_retrieved_file(const RefType& ref, std::string first, std::string second) {
  log_to_channel(
      ref, [log = ref.globalstuff.filesDownloadedLog, first = std::move(first), second = std::move(second)] {
        writeTo(log, {first, "  ", second});
      });
}

void log_url_time(const RefType& ref, std::string label, const Uri& uri) {
  log_to_channel(ref, [log = ref.globalstuff.timingLog, label = std::move(label), uri] {
    writeTo(log, label + ": " + showUri(uri));
  });
}

void log_http_time(const RefType& ref, std::string text, TimePoint start, TimePoint end) {
  TimePoint stamp = WallClock::now();
  if (!ref.logstuff.mainLogChan) throw InternalError("main log channel is not set");
  ref.logstuff.mainLogChan->put([log = ref.globalstuff.httpLog, stamp, tag = refConnection(ref).connTag,
                                 ms = millisBetween(start, end), text = std::move(text)] {
    // The prefix is formatted with empty text and the real text follows as a second part, which
    // spares copying a large text into the line.
    writeTo(log, {formatHttpTime(stamp, tag, ms, ""), text});
  });
}

namespace detail {

void queueTimed(const RefType& ref, double ms, std::string message) {
  log_to_channel(ref, [log = ref.globalstuff.luaLog, ms, message = std::move(message)] {
    writeTo(log, formatTimed(ms, message));
  });
}

IntervalStart beginInterval(const RefType& ref, const std::string& label) {
  IntervalStart begun{0, WallClock::now()};
  std::atomic<int>& depth = refTimingDepth(ref);
  // Read before the raise, so an outermost interval has marker "" and one nested in it ":". The
  // put also comes before the raise: if it throws, the depth is unchanged.
  begun.depth = depth.load();
  log_to_channel(ref, [log = ref.globalstuff.timingLog, begun, label] {
    writeTo(log, formatIntervalStart(begun.start, depthMarker(begun.depth), label));
  });
  depth.fetch_add(1);
  return begun;
}

void endInterval(const RefType& ref, const std::string& label, IntervalStart begun) {
  refTimingDepth(ref).fetch_sub(1);
  TimePoint end = WallClock::now();
  log_to_channel(ref, [log = ref.globalstuff.timingLog, begun, end, label] {
    // Uses the depth saved at the start, so both lines of an interval carry the same marker.
    writeTo(log, formatIntervalEnd(end, depthMarker(begun.depth), label, millisBetween(begun.start, end)));
  });
}

void failInterval(const RefType& ref, const std::string& label) {
  consoleLine("log:" + label + " exception: " + currentExceptionText());
  refTimingDepth(ref).fetch_sub(1);
}

void reportHttpFailure(const std::string& label) {
  consoleLine("log_http:" + label + " exception: " + currentExceptionText());
}

}  // namespace detail

}  // namespace tarnwick

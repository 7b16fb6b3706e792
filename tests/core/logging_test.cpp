/*
 * Checks the logging functions by the text they produce: exact strings from the formatters, lines
 * in files of a temp directory, and failure reports captured from stdout. In the fixture, log
 * actions collect in a channel and run only when drain() is called on the test's own thread, so
 * file contents are settled when lines() reads them. The LogWriter test instead uses a real writer
 * thread fed by several threads at once.
 */
#include "core/logging.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/regex.hpp"
#include "core/util.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick {
namespace {

using std::chrono::milliseconds;

// The half second shows that the fraction is printed without trailing zeros, as .5 and not .500.
const TimePoint kStamp =
    std::chrono::sys_days(std::chrono::year(2012) / 7 / 7) + std::chrono::hours(12) + milliseconds(500);
// "2012-07-07 12:00:00.5 UTC" is 25 characters; "%-35s" pads it with 10 blanks.
const std::string kPaddedStamp = "2012-07-07 12:00:00.5 UTC" + std::string(10, ' ');

TEST(LogFormats, Lines) {
  EXPECT_EQ(formatTimed(1234.5, "lua: x"), "[  1234.5ms] lua: x");
  // Times are padded to 8 characters: "3.0" gets five blanks, "1234.5" two.
  EXPECT_EQ(formatTimed(3, "m"), "[     3.0ms] m");
  // The value is exact in binary, so its last digit is a true tie and rounds to the even one: .2,
  // not .3.
  EXPECT_EQ(formatTimed(123456789.25, "m"), "[123456789.2ms] m");  // wider than 8: printed whole
  EXPECT_EQ(timeStampText(kStamp), "2012-07-07 12:00:00.5 UTC");
  // The second argument is the nesting marker, which goes directly before the direction sign; the
  // outermost interval has none.
  EXPECT_EQ(formatIntervalStart(kStamp, "", "creating response for: /main.php"),
            "  [" + kPaddedStamp + " >] creating response for: /main.php");
  // The closing duration is padded to 7 characters, one fewer than the bracketed times.
  EXPECT_EQ(formatIntervalEnd(kStamp, "::", "x", 12.34), "  [" + kPaddedStamp + " ::<] x (   12.3ms)");
  EXPECT_EQ(formatHttpTime(kStamp, "w", 1234.5, "HTTP asking"),
            "[" + kPaddedStamp + "] w [  1234.5ms] HTTP asking");
  // A label of 50 characters is neither cut nor padded.
  std::string longLabel(50, 'L');
  EXPECT_EQ(formatIntervalStart(kStamp, ":", longLabel), "  [" + kPaddedStamp + " :>] " + longLabel);
}

// A request context whose logs are files in a temp directory. Queued log actions run when drain() is
// called, as the log writer thread would run them.
class Logging : public ::testing::Test {
 protected:
  Logging() {
    auto open = [&](const char* name) { return LogFile::openAppend((dir_.path() / name).string()); };
    // Both log channels are the same one here, so drain() runs whatever a call logs through
    // either.
    ref_.logstuff = {mainChan_, mainChan_};
    // Copies of ref_ share this counter, so depth() sees intervals opened through any of them.
    ref_.globalstuff.timingDepth = std::make_shared<std::atomic<int>>(0);
    ref_.globalstuff.luaScriptingBlocked = std::make_shared<std::atomic<bool>>(false);
    ref_.globalstuff.shutdownFlag = std::make_shared<std::atomic<bool>>(false);
    ref_.globalstuff.filesDownloadedLog = open("files-downloaded.txt");
    ref_.globalstuff.timingLog = open("timing-log.txt");
    ref_.globalstuff.luaLog = open("lua-log.txt");
    ref_.globalstuff.httpLog = open("http-log.txt");
    OtherRefStuff other;
    other.connection.connTag = "s";
    ref_.otherstuffSlot = other;
  }

  void drain() {
    while (auto action = mainChan_->tryTake()) (*action)();
  }
  std::vector<std::string> lines(const std::string& file) {
    drain();
    std::vector<std::string> out;
    std::string text = dir_.read(file);
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(text.substr(start, nl - start));
    // After the loop start lies just past the last newline, so it equals the size only if the last
    // line is terminated; an empty file gives 0 and 0.
    EXPECT_EQ(start, text.size()) << "unterminated line in " << file;
    return out;
  }
  int depth() const { return ref_.globalstuff.timingDepth->load(); }

  // (marker, direction, label) of a timing line; the stamp must be a padded UTC time stamp.
  static std::vector<std::string> parseInterval(const std::string& line) {
    static const Regex kLine(
        "^  \\[([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)? UTC *) (:*)([<>])\\] "
        "(.*)$");
    auto m = matchRegexGroups(kLine, line);
    // Groups count from 0 without the whole match, so m[0][0] is the stamp with its padding. The
    // pattern accepts any number of blanks; the size check demands exactly 35 characters. A bad
    // line comes back as a single element, so a failed comparison prints it.
    if (m.size() != 1 || m[0][0].size() != 35) return {"bad line: " + line};
    return {m[0][2], m[0][3], m[0][4]};
  }

  test::TempDir dir_;
  std::shared_ptr<LogChan> mainChan_ = std::make_shared<LogChan>();
  RefType ref_;
};

// The inner interval must start and end between the outer one's two lines. Inside it the depth is
// 2, but its marker has one colon because only the enclosing interval counts.
TEST_F(Logging, NestedIntervalsMarkDepth) {
  int innerDepth = -1;
  int result = log_time_interval(ref_, "outer", [&] {
    return log_time_interval(ref_, "inner", [&] {
      innerDepth = depth();
      return 7;
    });
  });
  EXPECT_EQ(result, 7);
  EXPECT_EQ(innerDepth, 2);
  EXPECT_EQ(depth(), 0);
  auto timing = lines("timing-log.txt");
  ASSERT_EQ(timing.size(), 4u);
  using L = std::vector<std::string>;
  EXPECT_EQ(parseInterval(timing[0]), (L{"", ">", "outer"}));
  EXPECT_EQ(parseInterval(timing[1]), (L{":", ">", "inner"}));
  // The duration varies from run to run, so the line is cut at " (" before it is parsed.
  EXPECT_EQ(parseInterval(timing[2].substr(0, timing[2].find(" ("))), (L{":", "<", "inner"}));
  EXPECT_EQ(parseInterval(timing[3].substr(0, timing[3].find(" ("))), (L{"", "<", "outer"}));
  EXPECT_EQ(matchRegexGroups(" \\(( *[0-9]+\\.[0-9])ms\\)$", timing[3]).size(), 1u) << timing[3];
}

TEST_F(Logging, FailingInnerIntervalRestoresDepth) {
  testing::internal::CaptureStdout();
  log_time_interval(ref_, "outer", [&] {
    try {
      log_time_interval(ref_, "inner", [&]() -> int { throw InternalError("boom"); });
    } catch (const InternalError&) {
      // The depth is already back to 1 when the exception reaches the caller, so the outer
      // interval's end line gets the right marker.
      EXPECT_EQ(depth(), 1);
    }
  });
  // An InternalError is reported with its type and quoted message, while the std::runtime_error
  // below shows only its text.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "log:inner exception: InternalError \"boom\"\n");
  EXPECT_EQ(depth(), 0);
  auto timing = lines("timing-log.txt");
  // The three lines are outer start, inner start and outer end.
  ASSERT_EQ(timing.size(), 3u);  // no end line for the failed interval
  EXPECT_EQ(parseInterval(timing[1]), (std::vector<std::string>{":", ">", "inner"}));
  EXPECT_EQ(parseInterval(timing[2].substr(0, timing[2].find(" ("))),
            (std::vector<std::string>{"", "<", "outer"}));

  testing::internal::CaptureStdout();
  EXPECT_THROW(log_time_interval(ref_, "plain", [] { throw std::runtime_error("io"); }), std::runtime_error);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "log:plain exception: io\n");
  EXPECT_EQ(depth(), 0);
}

TEST_F(Logging, TimedLineOnlyOnSuccess) {
  EXPECT_EQ(log_timed(ref_, "lua: printer", [] { return std::string("page"); }), "page");
  EXPECT_THROW(log_timed(ref_, "lua: failing", []() -> int { throw UserError("x"); }), UserError);
  auto lua = lines("lua-log.txt");
  ASSERT_EQ(lua.size(), 1u);
  // Five blanks or digits, a digit, a point and a digit make up the 8 characters of the padded
  // time.
  EXPECT_EQ(matchRegexGroups("^\\[[ 0-9]{5}[0-9]\\.[0-9]ms\\] lua: printer$", lua[0]).size(), 1u) << lua[0];
}

TEST_F(Logging, ChatRequestKeepsOnlyHttpLine) {
  RefType chat = ref_;
  // Only logChan is replaced; the other channel is still mainChan_, which is how the HTTP line
  // reaches its file while the other three are dropped.
  chat.logstuff.logChan = std::make_shared<LogChan>();  // drained unrun
  chat.otherstuffSlot->connection.connTag = "w";
  log_timed(chat, "lua: chat", [] {});
  log_time_interval(chat, "chat interval", [] {});
  log_line(chat, chat.globalstuff.luaLog, "dropped");
  TimePoint start = WallClock::now();
  // 1234500 microseconds are 1234.5 ms, so the duration can be compared exactly.
  log_http_time(chat, "HTTP reading: /newchatmessages.php", start,
                start + std::chrono::microseconds(1234500));
  EXPECT_TRUE(lines("lua-log.txt").empty());
  EXPECT_TRUE(lines("timing-log.txt").empty());
  auto http = lines("http-log.txt");
  ASSERT_EQ(http.size(), 1u);
  // The opening bracket and the 35-character stamp fill positions 0 to 35, so the rest starts at
  // the closing bracket.
  EXPECT_EQ(http[0].substr(36), "] w [  1234.5ms] HTTP reading: /newchatmessages.php");
  // Wraps the stamp in an interval line to reuse parseInterval: three parts mean it was accepted,
  // one means a bad line.
  EXPECT_EQ(parseInterval("  [" + http[0].substr(1, 35) + " >] x").size(), 3u) << http[0];
}

TEST_F(Logging, LogHttpReportsFailures) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(log_http(ref_, "HTTP asking: /main.php", [] { return 3; }), 3);
  // Naming the base type also checks that NotLoggedInException can be caught as a
  // ConnectionException. The successful call before it prints nothing, since the captured output
  // holds one line.
  EXPECT_THROW(log_http(ref_, "HTTP asking: /x", [] { throw NotLoggedInException(); }), ConnectionException);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "log_http:HTTP asking: /x exception: Not logged in\n");
}

TEST_F(Logging, PlainLines) {
  log_retrieved_file(ref_, "\"proxy:/main.php\"", "Nothing");
  // The password in the URL must be logged as "...", with the rest unchanged.
  log_url_time(ref_, "fetched", mkUri("http://u:pw@h/a?b=1"));
  log_line(ref_, ref_.globalstuff.luaLog, "one");
  log_line(ref_, ref_.globalstuff.luaLog, "two");
  EXPECT_EQ(lines("files-downloaded.txt"), std::vector<std::string>{"\"proxy:/main.php\"  Nothing"});
  EXPECT_EQ(lines("timing-log.txt"), std::vector<std::string>{"fetched: http://u:...@h/a?b=1"});
  EXPECT_EQ(lines("lua-log.txt"), (std::vector<std::string>{"one", "two"}));
}

// The real writer thread: lines put by several threads at once all reach their files whole, each
// thread's in the order it put them, and a failing action is reported without losing the lines after it.
TEST(LogWriter, WritesEveryLineInOrderAndReportsFailures) {
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  test::TempDir dir;
  auto first = LogFile::openAppend((dir.path() / "first.txt").string());
  auto second = LogFile::openAppend((dir.path() / "second.txt").string());
  auto chan = std::make_shared<LogChan>();
  // The thread is detached and never joined, so it holds its own reference to the channel.
  std::thread([chan] { runLogWriter(*chan); }).detach();

  testing::internal::CaptureStdout();
  std::vector<std::thread> putters;
  for (int t = 0; t < kThreads; ++t) {
    putters.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // Even numbers go to the first file and odd ones to the second, 150 lines per thread in
        // each.
        const auto& log = i % 2 == 0 ? first : second;
        chan->put([log, line = std::to_string(t) + " " + std::to_string(i) + std::string(100, 'x')] {
          log->writeLine(line);
        });
        if (t == 0 && i == kLines / 2) chan->put([] { throw InternalError("disk gone"); });
      }
    });
  }
  for (std::thread& putter : putters) putter.join();
  auto lineCount = [&](const char* name) {
    std::string text = dir.read(name);
    return std::count(text.begin(), text.end(), '\n');
  };
  // Polls for all 1200 lines for about 5 seconds at least. Since thread 0's last lines come after
  // the failing action, a full count means the failure has been reported before the capture ends.
  for (int i = 0; i < 500 && lineCount("first.txt") + lineCount("second.txt") < kThreads * kLines; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "writelog error: InternalError \"disk gone\"\n");

  for (const char* name : {"first.txt", "second.txt"}) {
    // Holds the number expected next from each thread, starting at 0 in the first file and 1 in
    // the second and rising by 2. Threads may interleave freely, but a lost, repeated or reordered
    // line breaks its thread's sequence.
    std::vector<int> next(kThreads, name == std::string("first.txt") ? 0 : 1);
    std::string text = dir.read(name);
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = text.substr(start, nl - start);
      // stoi stops at the blank after the thread number.
      int t = std::stoi(line);
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      EXPECT_EQ(line, std::to_string(t) + " " + std::to_string(next[t]) + std::string(100, 'x'));
      next[t] += 2;
    }
    EXPECT_EQ(start, text.size()) << "unterminated line in " << name;
    // The last numbers are 298 and 299, so the next ones are 300 and 301, both at least kLines.
    for (int t = 0; t < kThreads; ++t) EXPECT_GE(next[t], kLines) << name << " thread " << t;
  }
}

TEST(LogFile, AppendsAndFailsClearly) {
  test::TempDir dir;
  dir.write("log.txt", "old\n");
  LogFile::openAppend((dir.path() / "log.txt").string())->writeLine("new");
  EXPECT_EQ(dir.read("log.txt"), "old\nnew\n");
  // The parent directory is missing, and openAppend must raise instead of creating it.
  EXPECT_THROW(LogFile::openAppend((dir.path() / "missing/log.txt").string()), std::system_error);
}

}  // namespace
}  // namespace tarnwick

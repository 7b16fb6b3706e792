// Instances on real script files: set-up and its console lines, the per-session cache, throwaway
// instances, and concurrent calls.
#include "lua/lua_instance.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include "lua/lua_test_env.hpp"
#include "lua/run_script.hpp"

namespace tarnwick::test {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// These tests run small scripts through run_lua_code and judge the instance behind each call by
// the answer. A script's main chunk returns a function; the instance holding it is kept in the
// session's luaCache under file and level, and later calls use it again. Many scripts count their
// own calls, so an answer of 1 means a new instance and a higher number a reused one. For the
// concurrent tests the script asks for the character pane, which lands in the callback stored in
// env.pages; there a test can delay or hold the call.
std::vector<std::string> consoleLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LuaInstanceTest : public testing::Test {
 protected:
  // Calls the script's function with no pairs and the text; gives the one result or the failure message.
  std::string call(const std::string& level, const std::string& file, bool stateValid = true,
                   const std::string& text = "") {
    // Only a ScriptFailure becomes a text here. Exceptions from a missing file or an unknown level
    // pass through to the test.
    LuaCallResult result = run_lua_code(level, "scripts/" + file, env.ref(stateValid), {}, text);
    if (auto* failure = std::get_if<ScriptFailure>(&result)) return "failure: " + failure->message;
    LuaResults& values = std::get<LuaResults>(result);
    // A single nil, or any other number of results, gets the "results: " prefix, so it cannot be
    // mistaken for the plain answer a test expects.
    return values.size() == 1 && values[0] ? *values[0] : "results: " + show(values);
  }

  // Zero means that no instance was kept, be it after a failed set-up or after a throwaway call.
  size_t cacheSize() const { return env.session.luaCache->read().size(); }

  // The main chunk sets n to 0 once per instance, and each call adds one. Two calls giving 1 and 2
  // shared an instance; 1 and 1 did not.
  static constexpr const char* kCounter = "n = 0 return function() n = n + 1 return tostring(n) end";
  LuaTestEnv env;
};

TEST_F(LuaInstanceTest, SyntaxErrorIsReportedAndRetriedOnTheNextCall) {
  env.writeScript("printer.lua", "return function(");
  testing::internal::CaptureStdout();
  LuaCallResult result = run_lua_code("printer", "scripts/printer.lua", env.ref(), {}, "");
  std::vector<std::string> lines = consoleLines(testing::internal::GetCapturedStdout());
  // Lua names the chunk after its source text, not after the file; the file name comes from the
  // line put in front. The 3 in that line is Lua's status for a syntax error.
  const std::string luaMessage = "[string \"return function(\"]:1: <name> or '...' expected near '<eof>'";
  ASSERT_TRUE(std::holds_alternative<ScriptFailure>(result));
  EXPECT_EQ(std::get<ScriptFailure>(result).message,
            "error 3 loading code (scripts/printer.lua):\n" + luaMessage);
  // Nothing had run when compiling failed, so there is no stack to show.
  EXPECT_EQ(std::get<ScriptFailure>(result).traceback, "");
  EXPECT_THAT(lines, testing::ElementsAre("luaload error!", "luaload error, top = 2",
                                          "luaload error: " + luaMessage));
  // The failed load is not kept. That is why the corrected file below is picked up without
  // clearing the cache.
  EXPECT_EQ(cacheSize(), 0u);

  env.writeScript("printer.lua", kCounter);
  EXPECT_EQ(call("printer", "printer.lua"), "1");
  EXPECT_EQ(call("printer", "printer.lua"), "2");
}

TEST_F(LuaInstanceTest, MainChunkErrorGivesMessageAndTraceback) {
  // This chunk compiles and fails while running, so unlike a syntax error it comes with a
  // traceback.
  env.writeScript("process-page.lua", "local x = 1\nerror('boom at load')");
  testing::internal::CaptureStdout();
  LuaCallResult result = run_lua_code("process", "scripts/process-page.lua", env.ref(), {}, "");
  std::string console = testing::internal::GetCapturedStdout();
  const std::string message = "[string \"local x = 1...\"]:2: boom at load";
  ASSERT_TRUE(std::holds_alternative<ScriptFailure>(result));
  const ScriptFailure& failure = std::get<ScriptFailure>(result);
  EXPECT_EQ(failure.message, "error running loading code (scripts/process-page.lua):\n" + message);
  EXPECT_THAT(failure.traceback, StartsWith("\nstack traceback:\n"));
  EXPECT_THAT(failure.traceback, HasSubstr("in function 'error'"));
  // The console text is built from the returned message and traceback, which checks that both
  // report the same failure.
  EXPECT_EQ(console, "lua error!\nlua error, top = 2\nlua error: " + message +
                         "\ntraceback: " + failure.traceback + "\n");
  EXPECT_EQ(cacheSize(), 0u);
}

TEST_F(LuaInstanceTest, SecondOfTwoReturnedFunctionsIsStoredAndTheFirstRemovedBeforeTheCall) {
  env.writeScript("printer.lua", "return function() return 'first' end, function() return 'second' end");
  testing::internal::CaptureStdout();
  EXPECT_EQ(call("printer", "printer.lua"), "second");
  EXPECT_EQ(call("printer", "printer.lua"), "second");
  // The warning belongs to the set-up: it appears once for two calls, since the second call reuses
  // the instance.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Warning: Lua top is 2\n");
}

TEST_F(LuaInstanceTest, ChunkReturningNothingKeepsTheHandlerAndFailsEachCall) {
  env.writeScript("printer.lua", "x = 1");
  // The set-up itself goes through without a warning, and the failure shows up when the missing
  // function is called. The second call fails in the same way.
  testing::internal::CaptureStdout();
  EXPECT_THAT(call("printer", "printer.lua"), HasSubstr("attempt to call a nil value"));
  EXPECT_THAT(call("printer", "printer.lua"), HasSubstr("attempt to call a nil value"));
  EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::Not(HasSubstr("Warning")));
}

TEST_F(LuaInstanceTest, MissingFileAndUnknownLevelRaise) {
  testing::internal::CaptureStdout();
  // A file that cannot be opened raises an exception, unlike a script that loads badly, which
  // gives a ScriptFailure.
  EXPECT_THROW(call("printer", "missing.lua"), std::system_error);
  // The script is valid here, so the level is the one thing wrong with the next call.
  env.writeScript("printer.lua", kCounter);
  try {
    call("bogus", "printer.lua");
    FAIL() << "no exception";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Invalid Lua run level: bogus");
  }
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_THAT(console,
              HasSubstr("log:setup lua: scripts/missing.lua exception: scripts/missing.lua: No such file"));
  EXPECT_EQ(cacheSize(), 0u);
  EXPECT_EQ(call("printer", "printer.lua"), "1");  // failed set-ups left nothing behind
}

TEST_F(LuaInstanceTest, SetUpAndCloseAreTimedAndDebugPrintWritesTheLuaLog) {
  env.writeScript("printer.lua", "tarnwick_debug_print('loading') return function() return 'ok' end");
  // With an unreadable state the instance is closed at the end of the call, so the log already
  // holds the "close lua" line checked below.
  EXPECT_EQ(call("printer", "printer.lua", false), "ok");
  std::vector<std::string> timing = env.timingLog();
  // The lines are compared by their endings because they begin with measured times.
  auto has = [&](const std::string& end) {
    return std::any_of(timing.begin(), timing.end(), [&](const std::string& l) { return l.ends_with(end); });
  };
  EXPECT_TRUE(has(">] setup lua instance: scripts/printer.lua|printer"));
  EXPECT_TRUE(has(":>] setup lua: scripts/printer.lua"));
  EXPECT_TRUE(has(":>] do lua loading code: scripts/printer.lua"));
  EXPECT_TRUE(has(">] close lua"));
  std::vector<std::string> lua = env.luaLog();
  EXPECT_THAT(lua, testing::Contains("[     0.0ms] tarnwick_debug_print: loading"));
}

TEST_F(LuaInstanceTest, CacheKeyHoldsTheLevel) {
  env.writeScript("printer.lua", kCounter);
  EXPECT_EQ(call("printer", "printer.lua"), "1");
  EXPECT_EQ(call("printer", "printer.lua"), "2");
  // The same file at another level starts at 1 and leaves the first counter alone: the next
  // printer call gives 3.
  EXPECT_EQ(call("process", "printer.lua"), "1");
  EXPECT_EQ(call("printer", "printer.lua"), "3");
  LuaCacheMap cache = env.session.luaCache->read();
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(cache.count({"scripts/printer.lua", "printer"}));
  EXPECT_TRUE(cache.count({"scripts/printer.lua", "process"}));
}

TEST_F(LuaInstanceTest, UnreadableStateGivesThrowawayInstancesExceptForChat) {
  env.writeScript("process-page.lua", kCounter);
  env.writeScript("chat.lua", kCounter);
  // Each call sets up its own instance, so the counter stays at 1 and nothing enters the cache.
  EXPECT_EQ(call("process", "process-page.lua", false), "1");
  EXPECT_EQ(call("process", "process-page.lua", false), "1");
  EXPECT_EQ(cacheSize(), 0u);
  // The chat script keeps its instance despite the unreadable state: the counter goes on to 2 and
  // there is one cache entry.
  EXPECT_EQ(call("whenever", "chat.lua", false), "1");
  EXPECT_EQ(call("whenever", "chat.lua", false), "2");
  EXPECT_EQ(cacheSize(), 1u);
}

TEST_F(LuaInstanceTest, ClearedCacheLoadsTheScriptAsItIsOnDiskThen) {
  env.writeScript("printer.lua", "return function() return 'old' end");
  EXPECT_EQ(call("printer", "printer.lua"), "old");
  env.writeScript("printer.lua", "return function() return 'new' end");
  // A changed file alone has no effect while its instance is cached; the old function answers
  // until the cache is emptied.
  EXPECT_EQ(call("printer", "printer.lua"), "old");
  env.session.luaCache->write({});
  EXPECT_EQ(call("printer", "printer.lua"), "new");
}

// A page answer that waits until the test lets it go.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  // Callers now waiting in enter. Like the other members it is read and written under the mutex.
  int inside = 0;
  int maxInside = 0;
  // Once set it stays set, so callers that arrive after release pass straight through.
  bool open = false;

  void enter() {
    std::unique_lock lock(mutex);
    // The caller counts itself before it notifies; otherwise waitInside could wake, see the old
    // count and sleep on.
    maxInside = std::max(maxInside, ++inside);
    changed.notify_all();
    // The wait ends after ten seconds even if nobody opens the gate, so a failing test finishes
    // instead of hanging.
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
    --inside;
  }
  bool waitInside(int n) {
    std::unique_lock lock(mutex);
    // False means that fewer than n callers were inside together before the time ran out.
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    // Callers in enter and a test in waitInside share one condition variable, so all have to be
    // woken; waking one could reach the wrong waiter.
    changed.notify_all();
  }
};

TEST_F(LuaInstanceTest, InstanceDroppedByAClearIsClosedWhenItsCallEnds) {
  // In Lua 5.1 a __gc handler works on userdata but not on tables, hence newproxy. The global keep
  // holds the object until the Lua state is closed, so closed.txt appears at that moment.
  env.writeScript("process-page.lua", R"(
    keep = newproxy(true)
    getmetatable(keep).__gc = function() local f = io.open('closed.txt', 'w') f:write('closed') f:close() end
    return function() return get_raw_charpane_text() end)");
  // Shared with the callback, which stays in env.pages after this test body has ended.
  auto gate = std::make_shared<Gate>();
  env.pages->write([gate](const std::string&) {
    gate->enter();
    return std::string("pane");
  });
  auto running = std::async(std::launch::async, [&] { return call("process", "process-page.lua"); });
  // The cache must not be cleared before the call is inside the script, or the test would not
  // cover a running instance. If this fails, the future's destructor still waits for the call,
  // which the gate's time limit ends.
  ASSERT_TRUE(gate->waitInside(1));
  env.session.luaCache->write({});
  // The cache no longer holds the instance, but the running call still does, so it must not be
  // closed yet.
  EXPECT_FALSE(std::filesystem::exists(env.dir() / "closed.txt"));
  gate->release();
  // The result has to be fetched first: only then is the call over and the file sure to be
  // written.
  EXPECT_EQ(running.get(), "pane");
  EXPECT_EQ(fileLines(env.dir() / "closed.txt"), std::vector<std::string>{"closed"});
}

TEST_F(LuaInstanceTest, CallsOnOneInstanceNeverInterleave) {
  // The flag is set while the script waits for the page. A second call entering the same instance
  // in that time would find it set and answer 'overlap'.
  env.writeScript("chat.lua", R"(
    local busy = false
    return function() if busy then return 'overlap' end busy = true local p = get_raw_charpane_text() busy = false return p end)");
  std::atomic<int> inside = 0;
  std::atomic<int> maxInside = 0;
  env.pages->write([&](const std::string&) {
    int now = ++inside;
    maxInside = std::max(maxInside.load(), now);
    // The pause gives the other thread time to enter if nothing holds it back.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --inside;
    return std::string("ok");
  });
  auto worker = [&] {
    std::string all;
    // The chat script is cached even with an unreadable state, so both threads work on one
    // instance.
    for (int i = 0; i < 10; ++i) all += call("whenever", "chat.lua", false);
    return all;
  };
  auto a = std::async(std::launch::async, worker);
  auto b = std::async(std::launch::async, worker);
  // Ten calls give ten times "ok"; a single overlap or failure would change the text.
  EXPECT_EQ(a.get(), "okokokokokokokokokok");
  EXPECT_EQ(b.get(), "okokokokokokokokokok");
  EXPECT_EQ(maxInside.load(), 1);
}

TEST_F(LuaInstanceTest, CallsOnDifferentInstancesRunAtTheSameTime) {
  const char* script = "return function() return get_raw_charpane_text() end";
  // Two files give two cache keys and so two instances, although the script text is the same.
  env.writeScript("chat.lua", script);
  env.writeScript("sendchat.lua", script);
  auto gate = std::make_shared<Gate>();
  env.pages->write([gate](const std::string&) {
    gate->enter();
    return std::string("ok");
  });
  auto a = std::async(std::launch::async, [&] { return call("whenever", "chat.lua", false); });
  auto b = std::async(std::launch::async, [&] { return call("whenever", "sendchat.lua", false); });
  // Both calls must be in the gate together. If one instance waited for the other, the count would
  // stay at 1 until the time ran out. This is an EXPECT, so the gate is opened below in either
  // case.
  EXPECT_TRUE(gate->waitInside(2)) << "the second instance waited for the first";
  gate->release();
  EXPECT_EQ(a.get(), "ok");
  EXPECT_EQ(b.get(), "ok");
}

TEST_F(LuaInstanceTest, ConcurrentFirstCallsForOneKeySetUpOnce) {
  // The page is requested in the main chunk, so the delay falls into the set-up and the second
  // call can arrive while the first is still loading.
  env.writeScript("chat.lua",
                  "get_raw_charpane_text() n = 0 return function() n = n + 1 return tostring(n) end");
  env.pages->write([](const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a slow set-up
    return std::string("pane");
  });
  auto a = std::async(std::launch::async, [&] { return call("whenever", "chat.lua", false); });
  auto b = std::async(std::launch::async, [&] { return call("whenever", "chat.lua", false); });
  std::vector<std::string> results = {a.get(), b.get()};
  // Either thread may come first, so the answers are sorted. Two separate set-ups would have given
  // 1 and 1.
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, (std::vector<std::string>{"1", "2"}));
  std::vector<std::string> timing = env.timingLog();
  // The log also reveals a second set-up whose instance was dropped again, which the counters
  // alone might not show.
  EXPECT_EQ(std::count_if(timing.begin(), timing.end(),
                          [](const std::string& l) {
                            return l.ends_with(">] setup lua instance: scripts/chat.lua|whenever");
                          }),
            1);
}

}  // namespace
}  // namespace tarnwick::test

// What game sessions hold over time, in process: the real request threads, page handler and chat handler,
// real connection channels to the test server as the game, real Lua states and SQLite files, and one
// injected clock for the channels' idle limit and the sessions' retirement.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/show.hpp"
#include "core/util.hpp"
#include "http/conn_chan.hpp"
#include "proxy/chat.hpp"
#include "proxy/page_handler.hpp"
#include "proxy/tarnwick_server_fixture.hpp"
#include "support/base_dir.hpp"
#include "support/fake_session.hpp"
#include "support/process_usage.hpp"
#include "support/scoped_env.hpp"
#include "support/test_server.hpp"

#if defined(__SANITIZE_ADDRESS__)
// From the AddressSanitizer runtime (its header is not installed with every compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tarnwick::test {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Each chat instance keeps 64 KiB in a Lua global, so instances that outlive their session show.
const char* kChatScript = R"(kept = string.rep("k", 64 * 1024)
return function(a)
  calls = (calls or 0) + 1
  return "[chat calls=" .. calls .. "]" .. a.text
end)";
// Shows the stored state and how many pages this instance has printed.
const char* kPrinterScript = R"(return function(a)
  pages = (pages or 0) + 1
  local ok, value = pcall(get_state, "character", "favourite")
  return "[printer pages=" .. pages .. " favourite=" .. tostring(value) .. "]" .. a.text
end)";

std::string readSource(const std::string& relative) {
  std::ifstream in(std::string(TARNWICK_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Answer gameAnswer(const RecordedRequest& r) {
  std::string path = r.path();
  if (path == "/api.php") return Answer::text(FakeSession::statusJson("Tester", 100, 2, 5));
  if (path == "/actionbar.php") return Answer::text(r.method == "POST" ? "{}" : "{\"game\":1}");
  if (path == "/newchatmessages.php") return Answer::text("{\"msgs\":[]}");
  return Answer::text("<html>page of " + path + "</html>");
}

// Memory the program holds: resident memory, or under AddressSanitizer (whose allocator keeps freed
// memory in quarantine) the bytes allocated and not yet freed.
size_t heldMemory() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return residentBytes();
#endif
}

class SessionResourcesTest : public ::testing::Test {
 protected:
  SessionResourcesTest() : oldCwd_(std::filesystem::current_path()) {
    game_.onRequest(gameAnswer);
    const TempDir& dir = proxy_.dir();
    for (const char* name : {"process-page.lua", "automate.lua", "intercept.lua"})
      dir.write(std::string("scripts/") + name, readSource(std::string("scripts/") + name));
    dir.write("scripts/printer.lua", kPrinterScript);
    dir.write("scripts/chat.lua", kChatScript);
    dir.write("cache/data/last_update",
              show(std::make_pair(std::string(tarnwick_user_agent), WallClock::now())));
    std::filesystem::create_directories(dir.path() / "cache/files");
    std::filesystem::current_path(dir.path());
  }
  ~SessionResourcesTest() override {
    std::error_code ignored;
    std::filesystem::current_path(oldCwd_, ignored);
  }

  std::string get(const std::string& target, const std::string& cookie) {
    return splitAnswer(proxy_.get(target, "Cookie: PHPSESSID=" + cookie + "\r\n")).body;
  }
  void advance(std::chrono::seconds by) { *now_ += by.count(); }

  // The channels see the clock's jumps within a few milliseconds.
  ConnChanOpener opener() const {
    return [now = now_](const std::string& target) {
      ConnChanOptions options;
      options.clock = [now] { return TimePoint(std::chrono::seconds(now->load())); };
      options.idleCheck = 20ms;
      return openConnChan(target, options);
    };
  }

  ScopedBaseDir base_;
  TestServer game_;
  ScopedEnvVar server_{"TARNWICK_SERVER", game_.baseUrl() + "/"};
  ScopedEnvVar upstream_{"TARNWICK_USE_PROXY_SERVER", std::nullopt};
  std::shared_ptr<std::atomic<long long>> now_ = std::make_shared<std::atomic<long long>>(1'000'000);
  InProcessServer proxy_{
      proxyHandler, chatHandler,      opener(),
      true,         kRequestHeadTime, [now = now_] { return TimePoint(std::chrono::seconds(now->load())); }};
  std::filesystem::path oldCwd_;
};

// The cookies come in waves of 250 with the channels' idle limit passing after each, so the machine is never
// asked for the 12,000 threads that 3,000 busy sessions hold at once.
TEST_F(SessionResourcesTest, ThreeThousandSessionsUsedOnceGiveBackTheirThreadsSocketsAndMemory) {
  constexpr int kSessions = 3000, kClients = 4, kWave = 250;
  // The thread cache keeps the threads of the last concurrent requests for 30 seconds.
  constexpr size_t kCachedThreads = 4 * kClients;
  get("/newchatmessages.php", "warmup");  // the first Lua state and thread-cache threads are not a session's
  advance(61s);
  ASSERT_TRUE(eventually([&] { return game_.openConnectionCount() == 0; }));
  size_t threads = threadCount(), descriptors = openDescriptorCount(), memory = heldMemory();

  size_t peakThreads = 0, peakDescriptors = 0, peakMemory = 0;
  std::atomic<int> wrong{0};
  for (int wave = 0; wave < kSessions / kWave; ++wave) {
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
      clients.emplace_back([&, wave, c] {
        for (int i = c; i < kWave; i += kClients) {
          std::string cookie = "s" + std::to_string(wave * kWave + i);
          if (get("/newchatmessages.php", cookie) != "[chat calls=1]{\"msgs\":[]}") ++wrong;
        }
      });
    for (auto& client : clients) client.join();
    peakThreads = std::max(peakThreads, threadCount());
    peakDescriptors = std::max(peakDescriptors, openDescriptorCount());
    peakMemory = std::max(peakMemory, heldMemory());
    advance(61s);  // the wave's channels are idle: they end their threads and close their sockets
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(eventually([&] { return game_.openConnectionCount() == 0; }, 30s));

  // Two hours on, the next request retires every session it finds idle, and its own channels go idle too.
  advance(2h);
  EXPECT_EQ(get("/newchatmessages.php", "later"), "[chat calls=1]{\"msgs\":[]}");
  advance(61s);
  EXPECT_TRUE(eventually([&] {
    return threadCount() <= threads + kCachedThreads && openDescriptorCount() <= descriptors + 2 &&
           game_.openConnectionCount() == 0;
  })) << threadCount()
      << " threads (" << threads << " at the start, " << peakThreads << " at most), " << openDescriptorCount()
      << " descriptors (" << descriptors << ", " << peakDescriptors << ")";
  size_t after = heldMemory();
  EXPECT_LT(after, memory + 50 * 1024 * 1024)
      << "memory: " << memory / 1024 << " KiB at the start, " << peakMemory / 1024 << " KiB at most, "
      << after / 1024 << " KiB at the end";
  std::cout << "threads " << threads << " -> " << peakThreads << " -> " << threadCount() << ", descriptors "
            << descriptors << " -> " << peakDescriptors << " -> " << openDescriptorCount() << ", memory KiB "
            << memory / 1024 << " -> " << peakMemory / 1024 << " -> " << after / 1024 << "\n";
}

TEST_F(SessionResourcesTest, ARetiredSessionsNextRequestFindsThePlayersStateIntact) {
  EXPECT_THAT(
      get("/custom-settings?action=set+state&stateset=character&name=favourite&value=owl&pwd=pwdtoken",
          "player"),
      HasSubstr("[printer pages=1 favourite=owl]"));
  EXPECT_THAT(get("/main.php", "player"), HasSubstr("[printer pages=2 favourite=owl]"));
  advance(2h + 1s);
  // A new session: a new printer instance (its page count starts again), the state loaded from the database.
  EXPECT_THAT(get("/main.php", "player"),
              HasSubstr("[printer pages=1 favourite=owl]<html>page of /main.php"));
  EXPECT_THAT(get("/main.php", "player"), HasSubstr("[printer pages=2 favourite=owl]"));
}

}  // namespace
}  // namespace tarnwick::test

// The built tarnwick binary, started in a temp working directory and talked to through real sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "proxy/tarnwick_server_fixture.hpp"
#include "support/held_connection.hpp"
#include "support/process_runner.hpp"
#include "support/test_server.hpp"

namespace tarnwick::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Env = std::map<std::string, std::optional<std::string>>;

// Pass false for waitUntilListening when the start-up is meant to fail, or when the test itself
// must tell a failed bind from a slow start.
ProcessOptions withEnv(Env env, bool waitUntilListening = true) {
  ProcessOptions options;
  options.env = std::move(env);
  options.waitUntilListening = waitUntilListening;
  return options;
}

// Gives back the raw answer, status line and headers included, so callers compare whole responses
// and not just bodies.
std::string get(int port, const std::string& target) {
  return sendRawRequest(port, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
}

// The refused attempts come first because the accepted one ends the process. The alive check after
// them shows that a refusal leaves the proxy serving.
TEST(Binary, AnswersItsOwnPagesAndShutsDownWithTheRightKey) {
  TarnwickProcess proxy(TARNWICK_BINARY);
  EXPECT_EQ(get(proxy.port(), "/tarnwick-test"), kAlive);
  std::optional<std::string> key = proxy.shutdownKey();
  ASSERT_TRUE(key) << proxy.describe();

  EXPECT_EQ(get(proxy.port(), "/tarnwick-shutdown"), kDenied);
  // A key one character off (never the key itself, whatever its first character).
  std::string wrongKey = (key->at(0) == '0' ? "1" : "0") + key->substr(1);
  // With a key starting "0a" the wrong one starts "1a", and with "7a" it starts "0a". Length and
  // tail stay the same, so a check of only part of the key would show up here.
  EXPECT_EQ(get(proxy.port(), "/tarnwick-shutdown?secretkey=" + wrongKey), kDenied);
  ASSERT_TRUE(proxy.running()) << proxy.describe();
  // This body holds the right key, yet the answer must still be a denial: a key in a POST form
  // does not count, while the same key in the query of the GET below does.
  std::string body = "secretkey=" + *key;
  EXPECT_EQ(sendRawRequest(proxy.port(),
                           "POST /tarnwick-shutdown HTTP/1.1\r\nContent-Type: "
                           "application/x-www-form-urlencoded\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body),
            kDenied);
  EXPECT_EQ(get(proxy.port(), "/tarnwick-test"), kAlive);

  EXPECT_EQ(get(proxy.port(), "/tarnwick-shutdown?secretkey=" + *key), kClosing);
  EXPECT_EQ(proxy.waitForExit(), 0) << proxy.describe();
  // ElementsAre matches the whole output in order, so an extra line, such as a warning, fails the
  // test too.
  EXPECT_THAT(proxy.lines(), ElementsAre("Starting...", "Shutting down.", "Done! (main finished)"));
  EXPECT_EQ(proxy.errorOutput(), "");
  // The key file is private to the user.
  struct stat info {};
  ASSERT_EQ(::stat((proxy.workDir().path() / "shutdown-key.txt").c_str(), &info), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the owner, nothing for group and others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(Binary, ChatPathsAreRelayedOnTheNewSessionsChatChannel) {
  TestServer game;
  game.onRequest([](const RecordedRequest&) { return Answer::text("ICON"); });
  TarnwickProcess proxy(TARNWICK_BINARY, withEnv({{"TARNWICK_SERVER", game.baseUrl() + "/"}}));
  // The game server answers ICON to whatever it is asked, so this body proves the relay. The
  // headers are compared as well, including the empty reason phrase after 200.
  EXPECT_EQ(get(proxy.port(), "/favicon.ico"),
            "HTTP/1.1 200 \r\nContent-Type: application/json; charset=UTF-8\r\nCache-Control: "
            "no-cache\r\n\r\nICON");
  // The new session opened its two channels to the game server.
  EXPECT_TRUE(game.waitForConnections(2));
  EXPECT_EQ(get(proxy.port(), "/tarnwick-test"), kAlive);
}

// The three held connections stall in different ways: one sends nothing, one stops in the middle
// of a header, one keeps sending slowly. They stay in scope to the end of the test, so the exit
// must also come while they are open.
TEST(Binary, NoUnfinishedConnectionDelaysAnotherAndShutdownComesAtOnce) {
  TarnwickProcess proxy(TARNWICK_BINARY);
  HeldConnection silent(proxy.port());
  HeldConnection halfHead(proxy.port());
  halfHead.send("GET /main.php HTTP/1.1\r\nHost: lo");
  HeldConnection trickle(proxy.port());
  // The text ends after the Host line without the blank line that closes a request head, so this
  // request stays unfinished even once all of it is sent.
  trickle.trickle("GET /main.php HTTP/1.1\r\nHost: localhost\r\n", std::chrono::milliseconds(100));
  // Gives the proxy time to take up the held connections before the probes; otherwise a probe
  // could be served first and prove nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Well within this, or not at all: the accept loop used to wait for the held connections.
  constexpr auto kPrompt = std::chrono::seconds(2);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(sendRawRequest(proxy.port(), "GET /tarnwick-test HTTP/1.1\r\n\r\n", kPrompt), kAlive);
  std::optional<std::string> key = proxy.shutdownKey();
  ASSERT_TRUE(key) << proxy.describe();
  EXPECT_EQ(
      sendRawRequest(proxy.port(), "GET /tarnwick-shutdown?secretkey=" + *key + " HTTP/1.1\r\n\r\n", kPrompt),
      kClosing);
  EXPECT_EQ(proxy.waitForExit(kPrompt), 0) << proxy.describe();
  EXPECT_THAT(proxy.lines(), ElementsAre("Starting...", "Shutting down.", "Done! (main finished)"));
}

// Runs once with a direct connection and once through an upstream proxy. The same test server
// plays both the game and that upstream proxy, so whatever the binary sends either way is recorded
// in one place.
TEST(Binary, AnAbsoluteFormTargetForAnotherHostReachesOnlyTheGameServer) {
  for (bool upstreamProxy : {false, true}) {
    TestServer game;
    Env env = {{"TARNWICK_SERVER", game.baseUrl() + "/"}};
    if (upstreamProxy) env["TARNWICK_USE_PROXY_SERVER"] = "127.0.0.1:" + std::to_string(game.port());
    TarnwickProcess proxy(TARNWICK_BINARY, withEnv(env));
    sendRawRequest(proxy.port(),
                   "GET http://other.example/relay.php?x=1 HTTP/1.1\r\nHost: other.example\r\n\r\n");
    // Looks for the relayed path among the recorded requests, because the proxy may send others of
    // its own and their order is not fixed here.
    auto relayed = [&] {
      for (const RecordedRequest& r : game.requests())
        if (r.path() == "/relay.php") return true;
      return false;
    };
    // Polls for up to 500 times 10 ms, about five seconds, and the assertion after it reports a
    // request that did not come.
    for (int i = 0; i < 500 && !relayed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(relayed()) << proxy.describe();
    // Every request went to the game server, by its own name; none names the other host.
    for (const RecordedRequest& r : game.requests()) {
      EXPECT_THAT(r.target, StartsWith(game.baseUrl() + "/")) << upstreamProxy;
      EXPECT_EQ(r.header("Host"), game.baseUrl().substr(std::string("http://").size())) << upstreamProxy;
      // Searches the raw request, so the foreign name is caught in any header or body and not only
      // in the target.
      EXPECT_EQ(r.raw.find("other.example"), std::string::npos) << r.raw;
      if (r.path() == "/relay.php") {
        EXPECT_EQ(r.target, game.baseUrl() + "/relay.php?x=1");
      }
    }
  }
}

TEST(Binary, WarnsWithoutTheScriptsAndGoesOn) {
  ProcessOptions options;
  options.processPageScript = false;
  TarnwickProcess proxy(TARNWICK_BINARY, options);
  EXPECT_EQ(get(proxy.port(), "/tarnwick-test"), kAlive);
  // Waits for the second warning line, so both lines have been read by the time the list is copied
  // and indexed.
  ASSERT_TRUE(proxy.waitForLine("         Did you unzip the files correctly?")) << proxy.describe();
  std::vector<std::string> lines = proxy.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "WARNING: Trying to start without required files in the \"scripts\" directory.");
  EXPECT_EQ(lines[1], "         Did you unzip the files correctly?");
}

// The values cover letters, an empty setting, trailing characters, a number above 65535, zero and
// a negative number. The message quotes the value unchanged, and the exit code is 0 although
// start-up failed.
TEST(Binary, ABadPortEndsStartUpWithAMainError) {
  for (std::string value : {"abc", "", "80x", "12 ", "70000", "0", "-1"}) {
    TarnwickProcess proxy(TARNWICK_BINARY, withEnv({{"TARNWICK_PORT", value}}, false));
    EXPECT_EQ(proxy.waitForExit(), 0) << value;
    EXPECT_THAT(proxy.lines(),
                ElementsAre("Starting...",
                            "mainError: user error (TARNWICK_PORT is not a port number: \"" + value + "\")",
                            "Done! (main finished)"))
        << value;
  }
}

TEST(Binary, ListensOnThePortOfTheEnvironmentOrOn18481) {
  // Another test may bind the free port before the binary does; then another port is tried.
  for (int attempt = 1;; ++attempt) {
    int port = freePort();
    // Parentheses and a trailing newline around the number are accepted, whereas the trailing
    // blank of "12 " in the test before is refused.
    TarnwickProcess chosen(TARNWICK_BINARY,
                           withEnv({{"TARNWICK_PORT", "(" + std::to_string(port) + ")\n"}}, false));
    // Only a bind error on this very port leads to another try. Any other failure, or a fifth one,
    // falls through to the assertion, which prints the process's state.
    if (!chosen.waitUntilListening() &&
        chosen.waitForLineStartingWith("mainError: bind port " + std::to_string(port), 2s) && attempt < 5)
      continue;
    ASSERT_TRUE(chosen.waitUntilLoaded()) << chosen.describe();
    EXPECT_EQ(get(port, "/tarnwick-test"), kAlive);
    break;
  }
  // An absent variable selects the default port, unlike an empty one, which is an error in the
  // test above.
  TarnwickProcess byDefault(TARNWICK_BINARY, withEnv({{"TARNWICK_PORT", std::nullopt}}, false));
  ASSERT_EQ(byDefault.port(), 18481);
  if (!byDefault.waitUntilListening()) {
    // The default port cannot be swapped for a free one, so a bind error skips the test, while any
    // other reason for not listening fails it.
    std::optional<std::string> error = byDefault.waitForLineStartingWith("mainError: bind port 18481", 2s);
    if (error) GTEST_SKIP() << "port 18481 is taken on this machine: " << *error;
    FAIL() << byDefault.describe();
  }
  // Listening comes before the data-loaded flag: wait for the loading answer to stop.
  ASSERT_TRUE(byDefault.waitUntilLoaded()) << byDefault.describe();
  EXPECT_EQ(get(18481, "/tarnwick-test"), kAlive);
}

TEST(Binary, StartUpFailsWhenThePortIsTakenOrTheInfoLogsCannotBeOpened) {
  TarnwickProcess first(TARNWICK_BINARY);
  // The first process stays in scope and keeps its port bound, which makes the second one's bind
  // fail for certain.
  TarnwickProcess second(TARNWICK_BINARY, withEnv({{"TARNWICK_PORT", std::to_string(first.port())}}, false));
  EXPECT_EQ(second.waitForExit(), 0);
  std::optional<std::string> error = second.waitForLineStartingWith("mainError: ");
  ASSERT_TRUE(error) << second.describe();
  EXPECT_EQ(*error, "mainError: bind port " + std::to_string(first.port()) + ": Address already in use");
  EXPECT_EQ(second.lines().back(), "Done! (main finished)");

  ProcessOptions noLogDir = withEnv({}, false);
  noLogDir.infoLogDirectory = false;
  TarnwickProcess noLogs(TARNWICK_BINARY, noLogDir);
  EXPECT_EQ(noLogs.waitForExit(), 0);
  EXPECT_THAT(noLogs.lines(), ElementsAre("Starting...", StartsWith("mainError: "), "Done! (main finished)"));
  EXPECT_THAT(noLogs.lines()[1], HasSubstr("files-downloaded.txt"));
  // The binary must report the missing directory and not create it.
  EXPECT_FALSE(std::filesystem::exists(noLogs.workDir().path() / "logs/info"));
}

// A stand-in for xdg-open on PATH that writes its argument to a file in the working directory.
ProcessOptions withFakeBrowser(std::optional<std::string> launchSetting, const std::filesystem::path& bin) {
  // Does nothing when the directory is already there, which matters because one test calls this in
  // a loop with the same directory.
  std::filesystem::create_directories(bin);
  std::string script = "#!/bin/sh\necho \"$1\" > browser-opened.txt\n";
  std::FILE* f = std::fopen((bin / "xdg-open").c_str(), "w");
  std::fputs(script.c_str(), f);
  std::fclose(f);
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  // The fake's directory goes first on PATH so that it is found before a real xdg-open. The old
  // PATH follows it, with a plain fallback when the variable is unset.
  return withEnv({{"TARNWICK_LAUNCH_BROWSER", launchSetting},
                  {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}});
}

// Only the exact text "0" turns the browser off; "00", an empty value and an unset variable all
// still open it.
TEST(Binary, OpensTheBrowserAfterLoadingUnlessTheSettingIsZero) {
  TempDir bin;
  for (std::optional<std::string> setting :
       std::vector<std::optional<std::string>>{"0", "00", "1", "", std::nullopt}) {
    std::string label = setting ? "\"" + *setting + "\"" : "unset";
    TarnwickProcess proxy(TARNWICK_BINARY, withFakeBrowser(setting, bin.path()));
    EXPECT_EQ(get(proxy.port(), "/tarnwick-test"), kAlive) << label;
    auto opened = [&] { return proxy.workDir().read("browser-opened.txt"); };
    // For "0" the deadline is already reached, so the loop ends at once and the fixed 300 ms below
    // is the time in which an unwanted browser would show. The others get up to ten seconds and
    // stop as soon as the file has text.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(setting == "0" ? 0 : 10);
    while (opened().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (setting == "0") {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(opened(), "") << label;
    } else {
      EXPECT_EQ(opened(), "http://localhost:" + std::to_string(proxy.port()) + "/\n") << label;
    }
  }
}

TEST(Binary, AnswersEveryPathWith503WhileTheDataFilesLoadThenOpensTheBrowser) {
  // The downloads go through a fake upstream proxy: the first is slow (long enough for the three
  // requests below on a busy machine), every one fails.
  TestServer upstream;
  Answer slow = Answer::text("no such file", 404);
  slow.delay = std::chrono::milliseconds(5000);
  // The queued slow answer serves the first download, and the handler set next answers the later
  // ones without delay.
  upstream.enqueue(slow);
  upstream.onRequest([](const RecordedRequest&) { return Answer::text("no such file", 404); });
  TempDir bin;
  ProcessOptions options = withFakeBrowser("1", bin.path());
  options.env["TARNWICK_USE_PROXY_SERVER"] = "127.0.0.1:" + std::to_string(upstream.port());
  // Without fresh data files the binary has to download them at start-up, which is what keeps it
  // in the loading state.
  options.freshDataFiles = false;
  options.waitUntilListening = false;
  TarnwickProcess proxy(TARNWICK_BINARY, options);
  ASSERT_TRUE(proxy.waitUntilListening()) << proxy.describe();
  // Once the first download has arrived, its five-second delay holds the loading open for the
  // checks below.
  ASSERT_TRUE(upstream.waitForRequests(1));
  EXPECT_EQ(get(proxy.port(), "/tarnwick-test"), kLoading);
  // Even the right key gets the loading answer and stops nothing: the proxy is alive again further
  // down.
  EXPECT_EQ(get(proxy.port(), "/tarnwick-shutdown?secretkey=" + proxy.shutdownKey().value_or("")), kLoading);
  EXPECT_EQ(get(proxy.port(), "/main.php"), kLoading);
  EXPECT_EQ(proxy.workDir().read("browser-opened.txt"), "") << "the browser opens only once loaded";

  // A failed update still ends the loading.
  ASSERT_TRUE(proxy.waitUntilLoaded()) << proxy.describe();
  EXPECT_EQ(get(proxy.port(), "/tarnwick-test"), kAlive);
  EXPECT_TRUE(proxy.waitForLineStartingWith("Failed to update data files: ")) << proxy.describe();
  // The downloads reach the upstream proxy as requests with the full https address as their
  // target.
  EXPECT_THAT(upstream.requests()[0].target, StartsWith("https://"));
  for (int i = 0; i < 500 && proxy.workDir().read("browser-opened.txt").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(proxy.workDir().read("browser-opened.txt"),
            "http://localhost:" + std::to_string(proxy.port()) + "/\n");
}

}  // namespace
}  // namespace tarnwick::test

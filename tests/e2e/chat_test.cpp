// Chat relaying end to end: the built binary between a browser (raw sockets) and the test server as the
// game, with test chat scripts that leave marks in the answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "core/util.hpp"
#include "support/db_runner.hpp"
#include "support/fake_session.hpp"
#include "support/process_runner.hpp"
#include "support/test_server.hpp"

namespace tarnwick::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The third argument, 2, is the count of ascensions, and the proxy files this run under the next
// number, which is why the log database read by rowUrls is named Tester-3.
const std::string kStatus = FakeSession::statusJson("Tester", 100, 2, 5);
// Compared byte for byte together with the body, so an added, missing or reordered header fails
// the tests. Even the favicon is expected under this JSON content type, since it takes the chat
// road.
const std::string kChatHead =
    "HTTP/1.1 200 \r\nContent-Type: application/json; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n";

// A non-empty result becomes the answer to the browser and the message stays away from the game;
// an empty one lets it go on. For graf=%2Fme+waves the parameters arrive decoded, giving [send
// [("graf","/me waves")]].
const char* kSendScript = R"(return function(a)
  if a.raw_input_params:find("/me") then return "[send " .. a.raw_input_params .. "]" end
  return ""
end)";
// Leaves its trace in a file because it returns nothing: the browser must still get the game's own
// answer. The relative name resolves in the proxy's working directory, where the test reads it
// back.
const char* kSentScript = R"(return function(a)
  local f = io.open("sent.log", "a")
  f:write(a.text, "\n")
  f:close()
end)";
// The query keeps its question mark, as in [chat ?lasttime=7], and is empty for a request without
// one, which gives [chat ].
const char* kChatScript = R"(return function(a) return "[chat " .. a.query .. "]" .. a.text end)";
const char* kPassThrough = "return function(a) return a.text end";

class ChatRoad {
 public:
  // The game's handler, the scripts and the seeded state are put in place after proxy_ is
  // constructed, so a request may only be sent once this constructor has returned.
  ChatRoad() : proxy_(TARNWICK_BINARY, options()) {
    game.onRequest([](const RecordedRequest& r) {
      std::string path = r.path();
      // The full status goes only to a request that asks for status and inventory together; other
      // API calls get an empty object.
      if (path == "/api.php")
        return Answer::text(r.target.find("what=status,inventory") != std::string::npos ? kStatus : "{}");
      if (path == "/actionbar.php") return Answer::text(r.method == "POST" ? "{}" : "{\"game\":1}");
      if (path == "/slow.php") {
        Answer slow = Answer::text("<html>slow page</html>");
        // Three seconds must outlast the chat requests made meanwhile, yet stay well below the 20
        // s that get() allows for an answer.
        slow.delay = std::chrono::milliseconds(3000);
        return slow;
      }
      if (path == "/newchatmessages.php") return Answer::text("{\"msgs\":[]}");
      if (path == "/submitnewchat.php") return Answer::text("{\"output\":\"sent\"}");
      if (path == "/favicon.ico") return Answer::text("ICON");
      return Answer::text("<html>page of " + path + "</html>");
    });
    const TempDir& dir = proxy_.workDir();
    dir.write("scripts/sendchat.lua", kSendScript);
    dir.write("scripts/sentchat.lua", kSentScript);
    dir.write("scripts/chat.lua", kChatScript);
    dir.write("scripts/process-page.lua", kPassThrough);
    dir.write("scripts/printer.lua", kPassThrough);
    // The character keeps automation off, so a page needs no intercept or automate script.
    std::filesystem::create_directories(dir.path() / "base/state");
    // SQLite creates a missing database file but not its directories, hence the create_directories
    // call before this.
    std::string db = (dir.path() / "base/state/character-Tester.state.sqlite3").string();
    queryFile(db, "CREATE TABLE character(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));");
    queryFile(db, "INSERT INTO character VALUES('setting: run automation scripts', 'no');");
  }

  // Runs from the initialiser of proxy_, before that member exists, so it may use game but not
  // proxy_.
  ProcessOptions options() {
    ProcessOptions o;
    o.env = {{"TARNWICK_SERVER", game.baseUrl() + "/"}};
    return o;
  }

  std::string get(const std::string& target) {
    return sendRawRequest(
        proxy_.port(), "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nCookie: PHPSESSID=abc123\r\n\r\n",
        std::chrono::seconds(20));
  }
  // Looks at least once, even with a zero timeout, then again every 10 ms. Paths are compared
  // without their query.
  bool gameReceived(const std::string& path,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
      for (const RecordedRequest& r : game.requests())
        if (r.path() == path) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
  std::string infoLog(const std::string& name) const { return proxy_.workDir().read("logs/info/" + name); }
  // The page-load rows (requestedurl) once there are at least n, or after 10 s.
  std::vector<std::string> rowUrls(size_t n) const {
    std::filesystem::path logDb = proxy_.workDir().path() / "base/logs/raw/Tester-3.ascension-log.sqlite3";
    std::vector<std::string> urls;
    // A NULL column is turned into the text "NULL", so it shows up as a plain mismatch. More than
    // n rows may come back, which lets a test notice extra ones.
    for (const DbRow& row : queryCopyWhen(logDb, "SELECT requestedurl FROM pageloads;",
                                          [n](const std::vector<DbRow>& rows) { return rows.size() >= n; }))
      urls.push_back(row.at(0).value_or("NULL"));
    return urls;
  }

  TarnwickProcess& proxy() { return proxy_; }

  TestServer game;  // made before the proxy, which is pointed at it

 private:
  TarnwickProcess proxy_;
};

TEST(ChatRoad, ChatIsAnsweredWhileAPageJobWaitsForTheGame) {
  ChatRoad road;
  // launch::async gives the page its own thread at once; a deferred task would not start until
  // get(). The future is declared after road, so on an early return it is destroyed first and
  // waits for the request while road still exists.
  auto slow = std::async(std::launch::async, [&] { return road.get("/slow.php"); });
  // Without this wait the chat requests could be answered before the page job had begun, and the
  // test would prove nothing.
  ASSERT_TRUE(road.gameReceived("/slow.php")) << road.proxy().describe();

  EXPECT_EQ(road.get("/newchatmessages.php?lasttime=7"), kChatHead + "[chat ?lasttime=7]{\"msgs\":[]}");
  EXPECT_EQ(road.get("/submitnewchat.php?graf=%2Fme+waves"), kChatHead + "[send [(\"graf\",\"/me waves\")]]");
  EXPECT_EQ(road.get("/favicon.ico"), kChatHead + "ICON");
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)),
            std::future_status::timeout);  // the page is still on its way

  EXPECT_THAT(slow.get(), HasSubstr("<html>slow page</html>")) << road.proxy().describe();
}

TEST(ChatRoad, ChatRequestsWriteNoPageLoadRowsAndOnlyTheHttpTimingLine) {
  ChatRoad road;
  EXPECT_EQ(road.get("/submitnewchat.php?graf=%2Fme+waves"), kChatHead + "[send [(\"graf\",\"/me waves\")]]");
  EXPECT_EQ(road.get("/submitnewchat.php?graf=hello"), kChatHead + "{\"output\":\"sent\"}");
  // Exactly one line: the sent script ran for "hello", whose answer came from the game, and not
  // for the message the send script answered itself.
  EXPECT_EQ(road.proxy().workDir().read("sent.log"), "{\"output\":\"sent\"}\n");
  EXPECT_EQ(road.get("/newchatmessages.php"), kChatHead + "[chat ]{\"msgs\":[]}");
  EXPECT_EQ(road.get("/favicon.ico"), kChatHead + "ICON");

  // The three requests sent to the game, each timed on the chat connection ("w").
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The favicon was requested last, so its line is the one to wait for before the log is read and
  // compared.
  while (road.infoLog("http-log.txt").find("] /favicon.ico") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string http = road.infoLog("http-log.txt");
  for (const char* line :
       {"ms] /submitnewchat.php?graf=hello", "ms] /newchatmessages.php", "ms] /favicon.ico"})
    EXPECT_THAT(http, HasSubstr(line));
  EXPECT_THAT(http, Not(HasSubstr("] s [")));
  EXPECT_THAT(http, Not(HasSubstr("/me")));  // the message the send script answered was never sent

  // A page afterwards: its row is the only one, and the other info logs never named a chat request.
  EXPECT_THAT(road.get("/main.php"), HasSubstr("<html>page of /main.php</html>"));
  // This call only waits for the page's own row and drops the result; the rows compared are those
  // read again after the pause.
  road.rowUrls(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time for any later row
  std::vector<std::string> urls = road.rowUrls(1);
  EXPECT_EQ(urls, std::vector<std::string>{"/main.php"}) << road.proxy().describe();
  for (const char* log : {"timing-log.txt", "lua-log.txt", "files-downloaded.txt"}) {
    std::string text = road.infoLog(log);
    // "chat" is part of both chat paths and of the chat scripts' file names, so one word covers
    // them all.
    for (const char* chat : {"chat", "favicon"}) EXPECT_THAT(text, Not(HasSubstr(chat))) << log;
  }
  EXPECT_THAT(road.infoLog("timing-log.txt"), HasSubstr("/main.php"));  // the page's lines are written
  EXPECT_EQ(road.proxy().errorOutput(), "");
}

}  // namespace
}  // namespace tarnwick::test

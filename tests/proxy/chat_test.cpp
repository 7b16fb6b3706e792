// The chat relay in process: the real request threads of an in-process proxy, real
// connection channels to the test server as the game, and real Lua states running test chat scripts from a
// temp scripts/ folder.
#include "proxy/chat.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <vector>

#include "http/conn_chan.hpp"
#include "proxy/tarnwick_server_fixture.hpp"
#include "support/base_dir.hpp"
#include "support/fake_session.hpp"
#include "support/scoped_env.hpp"
#include "support/test_server.hpp"

namespace tarnwick::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kChatHead =
    "HTTP/1.1 200 \r\nContent-Type: application/json; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n";
const std::string kStatus = FakeSession::statusJson("Tester", 100, 2, 5);
const std::string kIcon = std::string("\x00\x01ICO\xff\x80", 6);

// Answers its own texts for "/me" messages, fails on "boom", relays everything else.
const char* kSendScript = R"(return function(a)
  if a.raw_input_params:find("boom") then error("send boom") end
  if a.raw_input_params:find("/me") then
    return "[send " .. a.requestpath .. a.requestquery .. " " .. a.raw_input_params .. " text=" .. a.text .. "]"
  end
  return ""
end)";
// Keeps what it saw in a file and in the chat state; its result does not matter.
const char* kSentScript = R"(return function(a)
  local f = io.open("sent.log", "a")
  f:write(a.text, "\n")
  f:close()
  set_chat_state("last sent", a.text)
  return 42
end)";
const char* kChatScript = R"(return function(a)
  if a.text:find("CHATFAIL") then error("chat boom") end
  return "[chat " .. a.path .. a.query .. " " .. a.requestpath .. " " .. a.raw_input_params .. " state=" ..
         can_read_state() .. " last=" .. get_chat_state("last sent") .. "]" .. a.text
end)";

Answer redirect(const std::string& to) {
  Answer a = Answer::text("", 302);
  a.headers.emplace_back("Location", to);
  return a;
}

// The game's chat paths; each answer carries a header of its own that must not reach the browser.
Answer gameAnswer(const RecordedRequest& r) {
  std::string path = r.path();
  std::string query = r.target.find('?') == std::string::npos ? "" : r.target.substr(r.target.find('?'));
  if (path == "/api.php") return Answer::text(kStatus);
  if (query.find("broken") != std::string::npos) return Answer::raw("NOT HTTP\r\n\r\n", true);
  if (query.find("away") != std::string::npos) return redirect("/elsewhere.php");
  if (query.find("tomessages") != std::string::npos) return redirect("/newchatmessages.php?from=submit");
  Answer a;
  if (path == "/favicon.ico") {
    a = Answer::text(kIcon);
    a.headers.emplace_back("Content-Type", "image/x-icon");
  } else if (path == "/newchatmessages.php") {
    a = Answer::text(query.find("fail") != std::string::npos ? "{\"CHATFAIL\":1}" : "{\"msgs\":[]}");
  } else if (path == "/submitnewchat.php") {
    a = Answer::text("{\"output\":\"sent " + r.method + " body=" + r.body + "\"}");
  } else {
    a = Answer::text("page of " + path);
  }
  a.headers.emplace_back("X-Game", "1");
  return a;
}

class ChatTest : public ::testing::Test {
 protected:
  ChatTest() : oldCwd_(std::filesystem::current_path()) {
    game_.onRequest(gameAnswer);
    const TempDir& dir = proxy_.dir();
    dir.write("scripts/sendchat.lua", kSendScript);
    dir.write("scripts/sentchat.lua", kSentScript);
    dir.write("scripts/chat.lua", kChatScript);
    std::filesystem::current_path(dir.path());
  }
  ~ChatTest() override {
    std::error_code ignored;
    std::filesystem::current_path(oldCwd_, ignored);
  }

  std::string request(const std::string& method, const std::string& target, const std::string& body = "") {
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nCookie: PHPSESSID=abc123\r\n";
    if (!body.empty())
      head += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n";
    return proxy_.request(head + "\r\n" + body);
  }
  std::string get(const std::string& target) { return request("GET", target); }

  // Requests the game server received for a path, in order.
  std::vector<RecordedRequest> gameRequests(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : game_.requests())
      if (r.path() == path) out.push_back(r);
    return out;
  }
  std::string sentLog() const { return proxy_.dir().read("sent.log"); }

  // What the action printed on standard output.
  static std::string captured(const std::function<void()>& action) {
    testing::internal::CaptureStdout();
    action();
    return testing::internal::GetCapturedStdout();
  }

  ScopedBaseDir base_;
  TestServer game_;
  ScopedEnvVar server_{"TARNWICK_SERVER", game_.baseUrl() + "/"};
  ScopedEnvVar upstream_{"TARNWICK_USE_PROXY_SERVER", std::nullopt};
  InProcessServer proxy_{echoHandler("page"), chatHandler,
                         [](const std::string& target) { return openConnChan(target); }};
  std::filesystem::path oldCwd_;
};

TEST_F(ChatTest, ASendScriptTextIsTheAnswerAndNothingIsSent) {
  EXPECT_EQ(get("/submitnewchat.php?graf=%2Fme+waves&pwd=p"),
            kChatHead +
                "[send /submitnewchat.php?graf=%2Fme+waves&pwd=p [(\"graf\",\"/me waves\"),(\"pwd\",\"p\")] "
                "text=]");
  // Query parameters come before the form parameters.
  EXPECT_EQ(
      request("POST", "/submitnewchat.php?pwd=p", "graf=%2Fme+sits&x=1"),
      kChatHead +
          "[send /submitnewchat.php?pwd=p [(\"pwd\",\"p\"),(\"graf\",\"/me sits\"),(\"x\",\"1\")] text=]");
  EXPECT_THAT(gameRequests("/submitnewchat.php"), IsEmpty());
  EXPECT_EQ(sentLog(), "");  // the sent-chat script did not run
}

TEST_F(ChatTest, AnEmptySendScriptTextRelaysAndRunsTheSentScriptOnTheAnswer) {
  EXPECT_EQ(get("/submitnewchat.php?graf=hello&pwd=p"), kChatHead + "{\"output\":\"sent GET body=\"}");
  EXPECT_EQ(request("POST", "/submitnewchat.php?pwd=p", "graf=hi+there"),
            kChatHead + "{\"output\":\"sent POST body=graf=hi+there\"}");
  std::vector<RecordedRequest> sent = gameRequests("/submitnewchat.php");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, game_.baseUrl() + "/submitnewchat.php?graf=hello&pwd=p");
  EXPECT_EQ(sent[0].header("Cookie"), "PHPSESSID=abc123");
  EXPECT_EQ(sent[1].method, "POST");
  EXPECT_EQ(sent[1].target, game_.baseUrl() + "/submitnewchat.php?pwd=p");
  EXPECT_EQ(sent[1].body, "graf=hi+there");
  EXPECT_EQ(sentLog(), "{\"output\":\"sent GET body=\"}\n{\"output\":\"sent POST body=graf=hi+there\"}\n");
  // The whenever-level globals work on the chat context: the chat state was kept for the character the
  // game's status names.
  EXPECT_THAT(base_.dir().read("state/chat-Tester.state"), HasSubstr("last sent"));
}

TEST_F(ChatTest, AFailingSendScriptIsPrintedAndTheMessageRelayed) {
  std::string answer;
  std::string console = captured([&] { answer = get("/submitnewchat.php?graf=boom"); });
  EXPECT_EQ(answer, kChatHead + "{\"output\":\"sent GET body=\"}");
  EXPECT_THAT(console, HasSubstr("\nsendchat error: error running code (scripts/sendchat.lua):\n"
                                 "[string \"return function(a)...\"]:2: send boom\n\nstack traceback:\n"));
  EXPECT_THAT(console, Not(HasSubstr("\nchat error: ")));
  EXPECT_EQ(gameRequests("/submitnewchat.php").size(), 1u);
  EXPECT_EQ(sentLog(), "{\"output\":\"sent GET body=\"}\n");
}

TEST_F(ChatTest, NewMessagesPassTheChatScriptUnlessItFailsOrThePageEndsElsewhere) {
  get("/submitnewchat.php?graf=first");  // gives the chat state a value
  std::string base = game_.baseUrl();
  struct Case {
    std::string target;
    std::string body;
  } cases[] = {
      {"/newchatmessages.php?lasttime=5",
       "[chat /newchatmessages.php?lasttime=5 /newchatmessages.php "
       "[(\"lasttime\",\"5\"),(\"lasttime\",\"5\")] "
       "state=no last={\"output\":\"sent GET body=\"}]{\"msgs\":[]}"},
      {"/newchatmessages.php",
       "[chat /newchatmessages.php /newchatmessages.php [] state=no last={\"output\":\"sent "
       "GET body=\"}]{\"msgs\":[]}"},
      // Redirected elsewhere: answered without the chat script.
      {"/newchatmessages.php?away=1", "page of /elsewhere.php"},
      // A sent message whose answer ends on the new messages: the sent-chat script sees that answer first,
      // then it goes through the chat script.
      {"/submitnewchat.php?graf=tomessages",
       "[chat /newchatmessages.php?from=submit /submitnewchat.php "
       "[(\"graf\",\"tomessages\"),(\"from\",\"submit\")] "
       "state=no last={\"msgs\":[]}]{\"msgs\":[]}"},
      {"/favicon.ico", kIcon},
  };
  for (const Case& c : cases) EXPECT_EQ(get(c.target), kChatHead + c.body) << c.target;
  EXPECT_EQ(gameRequests("/elsewhere.php").size(), 1u);
  std::vector<RecordedRequest> icons = gameRequests("/favicon.ico");
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].method, "GET");
}

TEST_F(ChatTest, AFailingChatScriptLeavesTheMessagesUnchanged) {
  std::string answer;
  std::string console = captured([&] { answer = get("/newchatmessages.php?fail=1"); });
  EXPECT_EQ(answer, kChatHead + "{\"CHATFAIL\":1}");
  EXPECT_THAT(console, HasSubstr("\nchat error: error running code (scripts/chat.lua):\n"
                                 "[string \"return function(a)...\"]:2: chat boom\n\nstack traceback:\n"));
}

TEST_F(ChatTest, RelayFailuresAndScriptCallFailuresAreThe500Answer) {
  EXPECT_THAT(
      get("/newchatmessages.php?broken=1"),
      StartsWith(kErrorHead +
                 "Error:\n\nNetwork connection error while loading /newchatmessages.php (exception: "));
  std::filesystem::remove("scripts/sendchat.lua");
  EXPECT_THAT(get("/submitnewchat.php?graf=hello"), StartsWith(kErrorHead + "Error:\n\n"));
  EXPECT_THAT(gameRequests("/submitnewchat.php"), IsEmpty());
  // The session and its chat connection go on serving.
  EXPECT_EQ(get("/favicon.ico"), kChatHead + kIcon);
}

TEST_F(ChatTest, ConcurrentChatJobsOfOneSessionShareTheChatScript) {
  game_.delayAnswers(std::chrono::milliseconds(50));
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 8; ++i)
    answers.push_back(std::async(std::launch::async,
                                 [this, i] { return get("/newchatmessages.php?n=" + std::to_string(i)); }));
  for (int i = 0; i < 8; ++i) {
    std::string n = std::to_string(i);
    EXPECT_EQ(answers[i].get(), kChatHead + "[chat /newchatmessages.php?n=" + n +
                                    " /newchatmessages.php [(\"n\",\"" + n + "\"),(\"n\",\"" + n +
                                    "\")] state=no last=]{\"msgs\":[]}");
  }
}

TEST_F(ChatTest, ChatRequestsWriteOnlyTheHttpTimingLine) {
  get("/submitnewchat.php?graf=%2Fme+waves");
  get("/submitnewchat.php?graf=hello");
  get("/submitnewchat.php?graf=boom");
  get("/newchatmessages.php?lasttime=1");
  get("/favicon.ico");
  // One line per request sent to the game (two relays, api.php once for the chat state, two fetches),
  // each on the chat connection ("w").
  std::vector<std::string> http = proxy_.infoLogLines("http-log.txt", 5);
  ASSERT_EQ(http.size(), 5u);
  for (const std::string& line : http) EXPECT_THAT(line, HasSubstr("] w [")) << line;
  EXPECT_THAT(http, Contains(HasSubstr("ms] /newchatmessages.php?lasttime=1")));
  EXPECT_THAT(http, Contains(HasSubstr("ms] /favicon.ico")));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const char* log : {"timing-log.txt", "lua-log.txt", "files-downloaded.txt"})
    EXPECT_EQ(proxy_.dir().read(std::string("logs/info/") + log), "") << log;
  // No page-load log database was ever named.
  EXPECT_FALSE(std::filesystem::exists(base_.dir().path() / "logs/raw"));
}

}  // namespace
}  // namespace tarnwick::test

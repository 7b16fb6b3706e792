// Request threads, game sessions and the two job workers, in process, through real loopback sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/util.hpp"
#include "http/conn_chan.hpp"
#include "lua/data_file_globals.hpp"
#include "lua/lua_instance.hpp"
#include "proxy/tarnwick_server.hpp"
#include "proxy/tarnwick_server_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_server.hpp"

namespace tarnwick::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What a handler saw of one job.
struct Seen {
  // The text is copied because the handler receives the Uri by reference and the record outlives
  // the call.
  std::string uri;
  std::optional<Params> params;
  // This copy of the context shares the session's cells and channels and keeps them alive after
  // the request has been answered.
  RefType ref;
};

// A handler that records every job and answers "<label> <uri>".
struct Recorder {
  // The handler copies this pointer, so the server's handler and the recorder kept by the test
  // work on one list. Workers append while the test reads, and the Cell guards the access.
  std::shared_ptr<Cell<std::vector<Seen>>> seen = std::make_shared<Cell<std::vector<Seen>>>();
  RequestHandler handler(std::string label) const {
    return [seen = seen, label](const Uri& uri, const std::optional<Params>& params, const RefType& ref) {
      // The job is recorded before the answer is returned, so once a client has its answer the
      // entry is in the list.
      seen->modify([&](auto& list) { list.push_back({std::string(uri.buffer()), params, ref}); });
      return HttpResponse{
          {2, 0, 0}, "", {{"Content-Type", "text/plain"}}, label + " " + std::string(uri.buffer())};
    };
  }
  std::vector<Seen> list() const { return seen->read(); }
  // At least one job must have been recorded, since back() on an empty list is undefined.
  Seen last() const { return seen->read().back(); }
};

std::string body(const std::string& raw) { return splitAnswer(raw).body; }

// The order of the members matters: the settings, recorders and opener are made before the server
// that uses them. The server is destroyed first, so its threads end while the settings still hold.
class RequestThreadTest : public ::testing::Test {
 protected:
  ScopedEnvVar server_{"TARNWICK_SERVER", "http://game.test:8080/"};
  ScopedEnvVar proxySetting_{"TARNWICK_USE_PROXY_SERVER", std::nullopt};
  Recorder pages_, chats_;
  RecordingOpener opener_;
  InProcessServer proxy_{pages_.handler("page"), chats_.handler("chat"), opener_.opener()};
};

TEST_F(RequestThreadTest, SessionsAreKeyedByCookieAndConnectionTarget) {
  proxy_.get("/a.php");
  proxy_.get("/b.php");
  proxy_.get("/c.php", "Cookie: x=1; PHPSESSID=abc123\r\n");
  proxy_.get("/d.php", "Cookie: PHPSESSID=abc123\r\n");
  proxy_.get("/e.php", "Cookie: PHPSESSID=other\r\n");
  proxy_.get("/f.php", "Cookie: PHPSESSID=a; PHPSESSID=b\r\n");  // two: no session id, like no cookie
  {
    // The setting changes while the server runs and goes back at the closing brace, so it affects
    // just the request inside.
    ScopedEnvVar upstream("TARNWICK_USE_PROXY_SERVER", "127.0.0.1:3128");
    proxy_.get("/g.php", "Cookie: PHPSESSID=abc123\r\n");
  }
  std::vector<Seen> seen = pages_.list();
  ASSERT_EQ(seen.size(), 7u);
  // Two jobs belong to one session when their page channels are the same object. The recorded
  // contexts keep the channels alive, so a later channel cannot get the address of an earlier one.
  auto chanOf = [&](size_t i) { return refConnection(seen[i].ref).requestChan; };
  EXPECT_EQ(chanOf(0), chanOf(1));
  EXPECT_EQ(chanOf(2), chanOf(3));
  EXPECT_NE(chanOf(0), chanOf(2));
  EXPECT_NE(chanOf(2), chanOf(4));
  EXPECT_EQ(chanOf(5), chanOf(0));
  // The cookie is the same as in request 2 but the connection target differs, which is enough for
  // a separate session.
  EXPECT_NE(chanOf(6), chanOf(2));
  EXPECT_EQ(refSessionData(seen[0].ref).characterInfo, refSessionData(seen[1].ref).characterInfo);
  EXPECT_NE(refSessionData(seen[0].ref).characterInfo, refSessionData(seen[2].ref).characterInfo);

  // Two channels per new session, page first, to the game server or to "proxy://" + proxy + "/".
  auto opened = opener_.list();
  std::vector<std::string> targets;
  for (const auto& [target, chan] : opened) targets.push_back(target);
  // Seven requests make four sessions: without an id, abc123, other, and abc123 through the proxy.
  // With two channels apiece that gives eight entries, the last two to the proxy.
  EXPECT_THAT(targets,
              ElementsAre("http://game.test:8080/", "http://game.test:8080/", "http://game.test:8080/",
                          "http://game.test:8080/", "http://game.test:8080/", "http://game.test:8080/",
                          "proxy://127.0.0.1:3128/", "proxy://127.0.0.1:3128/"));
  EXPECT_EQ(chanOf(0), opened[0].second);
  // The three sessions before it took entries 0 to 5, so entry 6 is the page channel of the
  // fourth.
  EXPECT_EQ(chanOf(6), opened[6].second);
}

TEST_F(RequestThreadTest, BuildsThePageAndChatContexts) {
  proxy_.get("/inventory.php?which=2", "Cookie: PHPSESSID=abc\r\nUser-Agent: Mozilla/5.0\r\n");
  proxy_.get("/newchatmessages.php?lasttime=0", "Cookie: PHPSESSID=abc\r\n");
  Seen page = pages_.last();
  Seen chat = chats_.last();
  const ConnectionType& pc = refConnection(page.ref);
  const ConnectionType& cc = refConnection(chat.ref);
  EXPECT_EQ(page.uri, "/inventory.php?which=2");
  EXPECT_EQ(pc.cookie, "PHPSESSID=abc");
  // The browser's own agent is appended to the program's name, version and system. The chat
  // request sent no such header, so its agent ends after the system.
  EXPECT_EQ(pc.userAgent, "tarnwick/3.0-rc6-beta (linux) Mozilla/5.0");
  EXPECT_EQ(cc.userAgent, "tarnwick/3.0-rc6-beta (linux)");
  EXPECT_EQ(pc.baseUri.buffer(), "http://game.test:8080/");
  EXPECT_EQ(pc.connTag, "s");
  EXPECT_EQ(cc.connTag, "w");
  // One session: two channels, one shared connection cell.
  EXPECT_NE(pc.requestChan, cc.requestChan);
  EXPECT_EQ(pc.connRef, cc.connRef);
  auto opened = opener_.list();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(pc.requestChan, opened[0].second);
  EXPECT_EQ(cc.requestChan, opened[1].second);
  // Page and chat jobs of a session see the same state cell, so a change made by one is visible to
  // the other.
  EXPECT_EQ(refSessionData(page.ref).stateRef, refSessionData(chat.ref).stateRef);
  // Chat lines go to the drained channel; both contexts keep the main channel second.
  EXPECT_EQ(page.ref.logstuff.logChan, proxy_.server().logActionChan);
  EXPECT_EQ(chat.ref.logstuff.logChan, proxy_.server().drainLogChan);
  EXPECT_EQ(chat.ref.logstuff.mainLogChan, proxy_.server().logActionChan);
  EXPECT_FALSE(page.ref.stateValid);
  // The request thread leaves this slot empty, so a handler that needs it has to fill it in its
  // own copy of the context.
  EXPECT_FALSE(page.ref.processingstuffSlot.has_value());
  EXPECT_EQ(page.ref.globalstuff.shutdownSecretKey, kTestKey);
  // A new session starts empty.
  const SessionDataType& data = refSessionData(page.ref);
  EXPECT_FALSE(data.characterInfo->read().has_value());
  EXPECT_FALSE(data.stateRef->read().has_value());
  EXPECT_FALSE(data.storedSettings->read().has_value());
  EXPECT_TRUE(data.luaCache->read().empty());
  // The first read gives the current status cell and the second its content: the cell exists from
  // the start but holds no status.
  EXPECT_FALSE(data.statusMVars->read()->read().has_value());
  ASSERT_NE(data.itemDataCache, nullptr);
  // The cache object is present from the start and shared by both contexts, while its lookups stay
  // null until something fills them.
  EXPECT_EQ(data.itemDataCache->lookups.read(), nullptr);
  EXPECT_EQ(data.itemDataCache, refSessionData(chat.ref).itemDataCache);
}

// Absent parameters and an empty list differ: a GET and a POST with a zero length both give
// nullopt, and a query string stays part of the URI.
TEST_F(RequestThreadTest, FormParametersComeOnlyFromANonEmptyBody) {
  proxy_.get("/a.php?x=1");
  proxy_.request("POST /b.php HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  proxy_.request("POST /c.php?q=1 HTTP/1.1\r\nContent-Length: 14\r\n\r\nn=a+b&m=%21&k=");
  std::vector<Seen> seen = pages_.list();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].params, std::nullopt);
  EXPECT_EQ(seen[1].params, std::nullopt);
  // The 14 bytes n=a+b&m=%21&k= are decoded as a form: the plus becomes a space, %21 becomes an
  // exclamation mark, and a key without a value is kept with an empty one.
  EXPECT_EQ(seen[2].params, (Params{{"n", "a b"}, {"m", "!"}, {"k", ""}}));
  EXPECT_EQ(seen[2].uri, "/c.php?q=1");
}

// The choice is made on the whole path without the query: "?msg=hi" does not matter, but one more
// letter, as in newchatmessages.phpx, sends the request to the page worker.
TEST_F(RequestThreadTest, ChatPathsGoToTheChatWorkerAndALeadingDoubleSlashIsCut) {
  EXPECT_EQ(body(proxy_.get("/favicon.ico")), "chat /favicon.ico");
  EXPECT_EQ(body(proxy_.get("/submitnewchat.php?msg=hi")), "chat /submitnewchat.php?msg=hi");
  EXPECT_EQ(body(proxy_.get("/newchatmessages.php")), "chat /newchatmessages.php");
  EXPECT_EQ(body(proxy_.get("/newchatmessages.phpx")), "page /newchatmessages.phpx");
  EXPECT_EQ(body(proxy_.get("//main.php?a=1")), "page /main.php?a=1");
  // The slash is cut before the worker is chosen; otherwise this path would not match and would go
  // to the page worker.
  EXPECT_EQ(body(proxy_.get("//favicon.ico")), "chat /favicon.ico");
}

// Scheme, user info, host and port are dropped from the target, with the scheme matched in either
// case. A missing path becomes "/", so a target with just a host and "?q=1" turns into "/?q=1".
TEST_F(RequestThreadTest, AnAbsoluteFormTargetKeepsOnlyItsPathAndQuery) {
  struct Case {
    std::string target;
    std::string answer;
  } cases[] = {
      {"http://other.example/x.php?a=1&b=%20", "page /x.php?a=1&b=%20"},
      {"http://game.test:8080/main.php", "page /main.php"},
      {"https://user:pw@other.example:444/a/b.php", "page /a/b.php"},
      {"http://other.example", "page /"},
      {"http://other.example?q=1", "page /?q=1"},
      {"http://other.example//main.php", "page /main.php"},  // then the "//" rule, as for any path
      {"HTTP://other.example/newchatmessages.php", "chat /newchatmessages.php"},
      {"//other.example/x.php", "page /other.example/x.php"},  // a path, not a host
  };
  for (const Case& c : cases) EXPECT_EQ(body(proxy_.get(c.target)), c.answer) << c.target;
}

TEST_F(RequestThreadTest, TheHandlersAnswerGoesToTheBrowserUnchanged) {
  std::string raw = proxy_.get("/main.php");
  // The status line has no reason phrase but keeps the space in front of it, and no header is
  // added to the handler's own.
  EXPECT_EQ(raw, "HTTP/1.1 200 \r\nContent-Type: text/plain\r\n\r\npage /main.php");
}

// The two handlers throw different kinds of exception to show both texts: an InternalError appears
// with its type name and a quoted message, a standard exception with its plain message.
TEST(RequestThread, AHandlerFailureIsThe500Answer) {
  ScopedEnvVar server("TARNWICK_SERVER", "http://game.test/");
  // The return type is written out because a lambda that just throws would otherwise be deduced to
  // return void and would not fit RequestHandler.
  RequestHandler failing = [](const Uri&, const std::optional<Params>&, const RefType&) -> HttpResponse {
    throw InternalError("boom");
  };
  RequestHandler failingChat = [](const Uri&, const std::optional<Params>&, const RefType&) -> HttpResponse {
    throw std::runtime_error("chat down");
  };
  RecordingOpener opener;
  InProcessServer proxy(failing, failingChat, opener.opener());
  const std::string& head = kErrorHead;
  EXPECT_EQ(proxy.get("/main.php"), head + "Error:\n\nInternalError \"boom\"");
  EXPECT_EQ(proxy.get("/favicon.ico"), head + "Error:\n\nchat down");
  // The worker goes on with the next job.
  EXPECT_EQ(proxy.get("/main.php"), head + "Error:\n\nInternalError \"boom\"");
}

TEST(RequestThread, AServerSettingThatIsNotAnAbsoluteUriFailsTheRequest) {
  ScopedEnvVar server("TARNWICK_SERVER", "not a uri");
  Recorder pages;
  RecordingOpener opener;
  InProcessServer proxy(pages.handler("page"), pages.handler("chat"), opener.opener());
  std::string raw = proxy.get("/main.php");
  EXPECT_THAT(raw, ::testing::StartsWith("HTTP/1.1 500 \r\n"));
  EXPECT_THAT(body(raw),
              HasSubstr("Error:\n\nInternalError \"TARNWICK_SERVER is not an absolute URI: not a uri\""));
  // The recorder serves as page and chat handler, so the empty list shows that the request failed
  // before a handler was called.
  EXPECT_TRUE(pages.list().empty());
}

TEST(RequestThread, ChatIsServedWhileAPageJobIsSlow) {
  ScopedEnvVar server("TARNWICK_SERVER", "http://game.test/");
  auto release = std::make_shared<BlockingCell<bool>>();
  auto started = std::make_shared<BlockingCell<bool>>();
  // The first cell reports that the page worker is busy and the second holds it there. The
  // ten-second limit ends the job even if the test does not release it.
  RequestHandler slowPage = [release, started](const Uri&, const std::optional<Params>&, const RefType&) {
    started->put(true);
    release->readFor(std::chrono::seconds(10));
    return HttpResponse{{2, 0, 0}, "", {}, "slow page"};
  };
  RecordingOpener opener;
  InProcessServer proxy(slowPage, echoHandler("chat"), opener.opener());
  // The request blocks until its answer arrives, so it runs on a thread of its own while this one
  // asks for chat pages.
  std::thread pageClient([&] { EXPECT_EQ(body(proxy.get("/fight.php")), "slow page"); });
  ASSERT_TRUE(started->readFor(std::chrono::seconds(5)).has_value());
  // Both chat paths get their answers while the page handler is held.
  EXPECT_EQ(body(proxy.get("/favicon.ico")), "chat /favicon.ico");
  EXPECT_EQ(body(proxy.get("/newchatmessages.php")), "chat /newchatmessages.php");
  // The chat answers have arrived by now, so they cannot have depended on the page job being
  // finished.
  release->put(true);
  pageClient.join();
}

TEST(RequestThread, PageJobsRunOneAtATimeInQueueOrder) {
  ScopedEnvVar server("TARNWICK_SERVER", "http://game.test/");
  auto running = std::make_shared<std::atomic<int>>(0);
  auto overlap = std::make_shared<std::atomic<bool>>(false);
  RequestHandler page = [running, overlap](const Uri& uri, const std::optional<Params>&, const RefType&) {
    // fetch_add returns the value before the addition, so anything but 0 means that another job is
    // inside the handler. The sleep that follows widens the time in which an overlap would show.
    if (running->fetch_add(1) != 0) overlap->store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    running->fetch_sub(1);
    return HttpResponse{{2, 0, 0}, "", {}, std::string(uri.buffer())};
  };
  RecordingOpener opener;
  InProcessServer proxy(page, echoHandler("chat"), opener.opener());
  std::vector<std::thread> clients;
  // The clients start together in no fixed order, so this test checks that jobs do not overlap and
  // that each client gets the answer to its own path.
  for (int i = 0; i < 4; ++i)
    clients.emplace_back(
        [&, i] { EXPECT_EQ(body(proxy.get("/p" + std::to_string(i))), "/p" + std::to_string(i)); });
  for (auto& c : clients) c.join();
  EXPECT_FALSE(overlap->load());
}

// Each request is sent only once the one before it waits in the queue, so the arrival order is known; the
// thread that runs the first job runs the queued ones after it, in that order.
TEST(RequestThread, QueuedPageJobsRunInArrivalOrderAfterTheRunningOne) {
  ScopedEnvVar server("TARNWICK_SERVER", "http://game.test/");
  auto release = std::make_shared<BlockingCell<bool>>();
  auto started = std::make_shared<BlockingCell<bool>>();
  auto order = std::make_shared<Cell<std::vector<std::string>>>();
  RequestHandler page = [release, started, order](const Uri& uri, const std::optional<Params>&,
                                                  const RefType&) {
    // A path is noted when its job starts, before the first one waits, so the list shows the
    // starting order and not the order of completion.
    order->modify([&](auto& list) { list.emplace_back(uri.buffer()); });
    if (uri.buffer() == "/p0") {
      started->put(true);
      release->readFor(std::chrono::seconds(10));
    }
    return HttpResponse{{2, 0, 0}, "", {}, std::string(uri.buffer())};
  };
  RecordingOpener opener;
  InProcessServer proxy(page, echoHandler("chat"), opener.opener());
  // The length is read under the queue's own mutex because request threads add jobs at the same
  // time.
  auto queued = [&] {
    std::lock_guard lock(proxy.server().pageJobs->mutex);
    return proxy.server().pageJobs->queue.size();
  };
  std::vector<std::thread> clients;
  clients.emplace_back([&] { EXPECT_EQ(body(proxy.get("/p0")), "/p0"); });
  // Once /p0 is running it is no longer in the queue, so the length counts just the jobs that wait
  // behind it.
  ASSERT_TRUE(started->readFor(std::chrono::seconds(5)).has_value());
  // After client i has been started, the loop waits until the queue holds i jobs. Length 1 means
  // /p1 is in place before /p2 is sent, and so on.
  for (size_t i = 1; i <= 3; ++i) {
    std::string path = "/p" + std::to_string(i);
    // The path is captured by value because the variable ends with this pass of the loop while the
    // thread goes on.
    clients.emplace_back([&proxy, path] { EXPECT_EQ(body(proxy.get(path)), path); });
    while (queued() != i) std::this_thread::yield();
  }
  release->put(true);
  for (auto& c : clients) c.join();
  EXPECT_EQ(order->read(), (std::vector<std::string>{"/p0", "/p1", "/p2", "/p3"}));
}

TEST(RequestThread, ThePageWorkerLogsEachJobOnTheProcessContext) {
  ScopedEnvVar server("TARNWICK_SERVER", "http://game.test/");
  Recorder pages;
  RecordingOpener opener;
  InProcessServer proxy(pages.handler("page"), pages.handler("chat"), opener.opener());
  proxy.request("POST /m.php?a=1 HTTP/1.1\r\nContent-Length: 3\r\n\r\nb=2");
  proxy.get("/n.php");
  // A job without form parameters is written as "Nothing", and one with them as "Just" and the
  // list of pairs.
  EXPECT_THAT(proxy.infoLogLines("files-downloaded.txt", 2),
              ElementsAre("\"proxy:/m.php?a=1\"  Just [(\"b\",\"2\")]", "\"proxy:/n.php\"  Nothing"));
  // A page job writes three timing lines: the request, the start marked ">" and the end marked "<"
  // with the time taken. Two jobs give six, so the second begins at index 3.
  std::vector<std::string> timing = proxy.infoLogLines("timing-log.txt", 6);
  ASSERT_EQ(timing.size(), 6u);
  EXPECT_EQ(timing[0], "request: /m.php?a=1");
  EXPECT_THAT(timing[1], ::testing::MatchesRegex("  \\[.* UTC *>\\] creating response for: /m\\.php\\?a=1"));
  EXPECT_THAT(timing[2], ::testing::MatchesRegex(
                             "  \\[.* UTC *<\\] creating response for: /m\\.php\\?a=1 \\( *[0-9.]+ms\\)"));
  EXPECT_EQ(timing[3], "request: /n.php");
  // Chat jobs write no lines here.
  proxy.get("/favicon.ico");
  proxy.get("/o.php");
  // The page request was sent after the chat request. Its line is the third in the file, so the
  // chat job in between did not add one.
  EXPECT_EQ(proxy.infoLogLines("files-downloaded.txt", 3).back(), "\"proxy:/o.php\"  Nothing");
}

// The value is replaced by a fixed "...", so not even its length shows, while the key, the other
// fields and their order stay as sent.
TEST(RequestThread, TheLoginPasswordNeverReachesTheFilesDownloadedLog) {
  ScopedEnvVar server("TARNWICK_SERVER", "http://game.test/");
  Recorder pages;
  RecordingOpener opener;
  InProcessServer proxy(pages.handler("page"), pages.handler("chat"), opener.opener());
  proxy.request(
      "POST /login.php HTTP/1.1\r\nContent-Length: 41\r\n\r\nloginname=Al&password=s3cret&secure=0&x=1");
  // The helper waits for the line, because the log may reach the file later than the answer
  // reaches the client.
  std::vector<std::string> lines = proxy.infoLogLines("files-downloaded.txt", 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "\"proxy:/login.php\"  Just [(\"loginname\",\"Al\"),(\"password\",\"...\"),(\"secure\",\"0\"),"
            "(\"x\",\"1\")]");
  // Absent parameters stay absent, which keeps the "Nothing" form in the log.
  EXPECT_EQ(paramsForLog(std::nullopt), std::nullopt);
}

TEST(RequestThread, NewSessionsOpenRealChannelsToTheServerOrTheUpstreamProxy) {
  // The channels live as long as the process and reconnect when a server goes; servers that stay keep
  // them from reaching a later test's listener on a reused port.
  static TestServer game, upstream;
  ScopedEnvVar server("TARNWICK_SERVER", game.baseUrl() + "/");
  ScopedEnvVar proxySetting("TARNWICK_USE_PROXY_SERVER", std::nullopt);
  InProcessServer proxy(echoHandler("page"), echoHandler("chat"),
                        [](const std::string& target) { return openConnChan(target); });
  proxy.get("/a.php");
  proxy.get("/b.php");
  // Both requests lack a cookie and share a session, so they need two connections together and not
  // four.
  EXPECT_TRUE(game.waitForConnections(2));
  {
    ScopedEnvVar viaProxy("TARNWICK_USE_PROXY_SERVER", "127.0.0.1:" + std::to_string(upstream.port()));
    proxy.get("/c.php");
  }
  EXPECT_TRUE(upstream.waitForConnections(2));
  // The waits above end as soon as two connections exist. The pause gives a surplus one time to
  // appear before the counts are compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(game.connectionCount(), 2);
  EXPECT_EQ(upstream.connectionCount(), 2);
}

// ----- Retiring idle sessions ----------------------------------------------------------------------------

class SessionRetirementTest : public ::testing::Test {
 protected:
  using Hours = std::chrono::hours;
  using Seconds = std::chrono::seconds;

  // The session (its page channel) that a page request with this cookie is given now.
  std::shared_ptr<RequestChan> sessionOf(const std::string& cookie) {
    // This is a real request, so it also renews the session's last-request time. Calling it to
    // look at a session therefore restarts that session's idle time.
    proxy_.get("/p.php", "Cookie: PHPSESSID=" + cookie + "\r\n");
    return refConnection(pages_.last().ref).requestChan;
  }
  SessionDataType lastSessionData() { return refSessionData(pages_.last().ref); }
  // A cached Lua instance in the session's cache; the test keeps only a weak hold on it.
  std::weak_ptr<LuaInstanceEntry> cacheAnInstance(const SessionDataType& data, const std::string& script) {
    // The local shared_ptr ends with the function, which leaves the cache as the owner. The
    // returned weak_ptr then tells whether the instance still exists without keeping it alive.
    auto entry = std::make_shared<LuaInstanceEntry>();
    entry->state = LuaModded::newstate();
    data.luaCache->modify([&](LuaCacheMap& map) { map[{script, "whenever"}] = entry; });
    return entry;
  }
  void advance(std::chrono::seconds by) { *now_ += by.count(); }

  ScopedEnvVar server_{"TARNWICK_SERVER", "http://game.test:8080/"};
  ScopedEnvVar proxySetting_{"TARNWICK_USE_PROXY_SERVER", std::nullopt};
  // The time is atomic and shared because the server's threads read it through the clock while the
  // test moves it. It has to be declared before the server, which copies the pointer into its
  // clock.
  std::shared_ptr<std::atomic<long long>> now_ = std::make_shared<std::atomic<long long>>(1'000'000);
  Recorder pages_, chats_;
  RecordingOpener opener_;
  // The clock is the last parameter, so the two before it are passed with their default values.
  InProcessServer proxy_{
      pages_.handler("page"), chats_.handler("chat"),
      opener_.opener(),       true,
      kRequestHeadTime,       [now = now_] { return TimePoint(std::chrono::seconds(now->load())); }};
};

// The times are: "aaa" and "bbb" at 0, "bbb" at 1 h, "aaa" at 2 h, "bbb" at 3 h, and "ccc" at 4 h
// 1 s. The limit applies to the time since a session's last request, not to its age.
TEST_F(SessionRetirementTest, ASessionWithoutARequestForTwoHoursIsRetiredWithItsLuaInstances) {
  std::shared_ptr<RequestChan> a = sessionOf("aaa");
  std::weak_ptr<LuaInstanceEntry> aInstance = cacheAnInstance(lastSessionData(), "scripts/chat.lua");
  std::shared_ptr<RequestChan> b = sessionOf("bbb");
  advance(Hours(1));
  EXPECT_EQ(sessionOf("bbb"), b);
  advance(Hours(1));
  EXPECT_EQ(sessionOf("aaa"), a) << "exactly two hours idle: still the same session";
  // The strong pointer stands for a script in progress, so this instance has two owners: the
  // session's cache and the test.
  std::shared_ptr<LuaInstanceEntry> running =
      cacheAnInstance(lastSessionData(), "scripts/sendchat.lua").lock();  // a script runs on it
  advance(Hours(1));
  EXPECT_EQ(sessionOf("bbb"), b);

  // Another player's request looks through the sessions: "aaa" (idle 2 h 1 s) retires, "bbb" (1 h 1 s) stays.
  advance(Hours(1) + Seconds(1));
  // The request creates its own session and on the way retires the idle one, whose cache lets go
  // of its instances.
  sessionOf("ccc");
  EXPECT_TRUE(aInstance.expired()) << "the retired session's instance is closed";
  EXPECT_FALSE(running->state.get() == nullptr) << "an instance a script still runs on is closed after it";
  // After the cache has let go, the test's pointer is the last owner, so the reset below must
  // close the instance at once.
  std::weak_ptr<LuaInstanceEntry> runningAfter = running;
  running.reset();
  EXPECT_TRUE(runningAfter.expired());
  EXPECT_EQ(sessionOf("bbb"), b);
  // The count is taken after the channels for "ccc" were opened, so the difference below belongs
  // to the return of "aaa" alone.
  size_t opened = opener_.list().size();

  // The retired cookie comes back: a new session, with new channels and empty cells.
  std::shared_ptr<RequestChan> again = sessionOf("aaa");
  // The test still holds the old channel, so the new one cannot have its address and the
  // comparison is reliable.
  EXPECT_NE(again, a);
  EXPECT_EQ(opener_.list().size(), opened + 2);
  EXPECT_TRUE(lastSessionData().luaCache->read().empty());
  EXPECT_FALSE(lastSessionData().characterInfo->read().has_value());
}

// After the sweep at exactly two hours, 30 more seconds make "aaa" 2 h 30 s idle. No sweep is due
// at that time, so the lookup has to check the age of the requested session itself.
TEST_F(SessionRetirementTest, TheRequestedSessionIsNeverReusedPastTheLimitBetweenSweeps) {
  std::shared_ptr<RequestChan> a = sessionOf("aaa");
  advance(Hours(2));
  sessionOf("bbb");      // a sweep: "aaa" is exactly two hours idle and stays
  advance(Seconds(30));  // the next sweep is not due yet
  EXPECT_NE(sessionOf("aaa"), a);
}

// Chrome's agent contains "Safari" as well, so the presence of Chrome rules the addition out. The
// match is case-sensitive: "safari" in small letters gets none.
TEST(UpstreamUserAgent, AddsTheSafariWorkaroundOnlyForSafariWithoutChrome) {
  struct Case {
    std::optional<std::string> browser;
    std::string agent;
  };
  const std::string base = "tarnwick/3.0-rc6-beta (linux)";
  const std::string workaround = " NginxSafariBugWorkaround/1.0 (Faking Chrome/version)";
  const std::vector<Case> cases = {
      {std::nullopt, base},
      {"Mozilla/5.0 (Macintosh) Version/17.0 Safari/605.1.15",
       base + " Mozilla/5.0 (Macintosh) Version/17.0 Safari/605.1.15" + workaround},
      {"Mozilla/5.0 Chrome/120.0 Safari/537.36", base + " Mozilla/5.0 Chrome/120.0 Safari/537.36"},
      {"Mozilla/5.0 safari", base + " Mozilla/5.0 safari"},
      {"", base + " "},
  };
  for (const Case& c : cases) {
    HttpRequest request;
    // A missing header and an empty one are different cases: without it the base stands alone,
    // while an empty value is still appended after a space.
    if (c.browser) request.headers.emplace_back("User-Agent", *c.browser);
    EXPECT_EQ(upstreamUserAgent(request), c.agent) << c.browser.value_or("(none)");
  }
}

}  // namespace
}  // namespace tarnwick::test

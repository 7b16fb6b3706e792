// An in-process proxy server for tests: the objects runproxyserver makes, built by hand with a known
// shutdown key, the test's handlers and connection-channel opener, info logs in a temp directory, and
// the accept loop running on a thread of its own on an ephemeral loopback port.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/concurrency.hpp"
#include "core/logging.hpp"
#include "http/conn_chan.hpp"
#include "proxy/tarnwick_server.hpp"
#include "support/process_runner.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::test {

inline constexpr const char* kTestKey = "0123456789abcdef0123456789abcdef";

// The proxy's own answers as they go over the wire.
inline const std::string kAlive =
    "HTTP/1.1 200 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\nTarnwick is "
    "alive.";
inline const std::string kLoading =
    "HTTP/1.1 503 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
    "Error: Tarnwick is still loading data files. Try again in a minute.";
inline const std::string kClosing =
    "HTTP/1.1 200 \r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
    "<html><body><span style=\"color: green\">Closing.</span></body></html>";
inline const std::string kDenied =
    "HTTP/1.1 200 \r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
    "<html><body><span style=\"color: darkorange\">Denied.</span></body></html>";
inline const std::string kErrorHead =
    "HTTP/1.1 500 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n";

// An opener that records each target and gives a fresh, unconnected channel.
struct RecordingOpener {
  std::shared_ptr<Cell<std::vector<std::pair<std::string, std::shared_ptr<RequestChan>>>>> opened =
      std::make_shared<Cell<std::vector<std::pair<std::string, std::shared_ptr<RequestChan>>>>>();

  ConnChanOpener opener() const {
    return [opened = opened](const std::string& target) {
      auto chan = std::make_shared<RequestChan>();
      opened->modify([&](auto& list) { list.emplace_back(target, chan); });
      return chan;
    };
  }
  std::vector<std::pair<std::string, std::shared_ptr<RequestChan>>> list() const { return opened->read(); }
};

class InProcessServer {
 public:
  // A clock, when given, is the server's clock of the sessions' last requests.
  InProcessServer(RequestHandler pageHandler, RequestHandler chatHandler, ConnChanOpener opener,
                  bool dataLoaded = true, std::chrono::milliseconds requestHeadTime = kRequestHeadTime,
                  std::function<TimePoint()> clock = nullptr) {
    std::filesystem::create_directories(dir_.path() / "logs/info");
    server_.logActionChan = startLogWriter();
    server_.drainLogChan = startLogDrain();
    GlobalRefStuff& global = server_.global;
    global.timingDepth = std::make_shared<std::atomic<int>>(0);
    global.luaScriptingBlocked = std::make_shared<std::atomic<bool>>(false);
    global.filesDownloadedLog = LogFile::openAppend(logPath("files-downloaded.txt"));
    global.timingLog = LogFile::openAppend(logPath("timing-log.txt"));
    global.luaLog = LogFile::openAppend(logPath("lua-log.txt"));
    global.httpLog = LogFile::openAppend(logPath("http-log.txt"));
    global.shutdownSecretKey = kTestKey;
    global.shutdownFlag = std::make_shared<std::atomic<bool>>(false);
    server_.processRef.logstuff = LogRefStuff{server_.logActionChan, server_.logActionChan};
    server_.processRef.globalstuff = global;
    listener_ = openListeningSocket(0);
    port_ = listeningPort(listener_);
    server_.pageJobs = makePageJobs(std::move(pageHandler), server_.processRef);
    server_.chatHandler = std::make_shared<const RequestHandler>(std::move(chatHandler));
    server_.sessionsMap = std::make_shared<SessionsMap>();
    server_.openLogDbs = std::make_shared<OpenDbs>(OpenDbs::Kind::log);
    server_.openStateDbs = std::make_shared<OpenDbs>(OpenDbs::Kind::state);
    server_.dataLoadedFlag = std::make_shared<std::atomic<bool>>(dataLoaded);
    server_.openChannel = std::move(opener);
    server_.requestHeadTime = requestHeadTime;
    if (clock) server_.clock = std::move(clock);
    loop_ = std::thread([this] {
      try {
        acceptLoop(server_, listener_);
      } catch (...) {
        failure_ = std::current_exception();
      }
      ended_ = true;
    });
  }

  ~InProcessServer() {
    if (!ended_) {
      // The loop leaves once a connection's thread sees the flag after its answer: this connection's,
      // when no other comes first.
      server_.global.shutdownFlag->store(true);
      try {
        sendAndClose(port_, "GET /tarnwick-test HTTP/1.1\r\n\r\n");
      } catch (...) {
      }
    }
    loop_.join();
    // The sessions' cached Lua instances hold contexts that hold their caches: break the cycle, as retiring
    // a session does.
    server_.sessionsMap->modify([](Sessions& sessions) {
      for (auto& [key, entry] : sessions.entries) entry.session.serverSessionData.luaCache->write({});
    });
  }

  int port() const { return port_; }
  ProxyServer& server() { return server_; }
  const TempDir& dir() const { return dir_; }
  bool ended() const { return ended_; }
  std::exception_ptr failure() const { return failure_; }

  std::string request(const std::string& raw) { return sendRawRequest(port_, raw, std::chrono::seconds(10)); }
  std::string get(const std::string& target, const std::string& headers = "") {
    return request("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n");
  }
  // True once the loop has left (after a matching shutdown request).
  bool waitEnded(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended_ && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ended_;
  }
  // The lines of an info log once it holds at least n of them (what it holds when the time runs out).
  std::vector<std::string> infoLogLines(const std::string& name, size_t n,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      std::vector<std::string> lines;
      std::string text = dir_.read("logs/info/" + name);
      size_t start = 0, end;
      while ((end = text.find('\n', start)) != std::string::npos) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
      }
      if (lines.size() >= n || std::chrono::steady_clock::now() >= deadline) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  std::string logPath(const std::string& name) const { return (dir_.path() / "logs/info" / name).string(); }

  TempDir dir_;
  ProxyServer server_;
  Fd listener_;
  int port_ = 0;
  std::atomic<bool> ended_{false};
  std::exception_ptr failure_;
  std::thread loop_;
};

// A handler that answers with the request's URI text, for tests that only look at the path taken.
inline RequestHandler echoHandler(std::string label) {
  return [label](const Uri& uri, const std::optional<Params>&, const RefType&) {
    return HttpResponse{
        {2, 0, 0}, "", {{"Content-Type", "text/plain"}}, label + " " + std::string(uri.buffer())};
  };
}

}  // namespace tarnwick::test

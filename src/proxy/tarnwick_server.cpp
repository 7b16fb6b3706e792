#include "proxy/tarnwick_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>
#include <thread>

#include "core/console.hpp"
#include "core/logging.hpp"
#include "core/thread_cache.hpp"
#include "core/util.hpp"
#include "http/conn_chan.hpp"
#include "http/http_lowlevel_server.hpp"
#include "proxy/answers.hpp"
#include "proxy/hardcoded_game_stuff.hpp"
#include "proxy/platform.hpp"

namespace tarnwick {

namespace {

// ----- Start-up steps -----------------------------------------------------------------------------------

struct InfoLogs {
  std::shared_ptr<LogFile> filesDownloaded, timing, lua, http;
};

// Opened in this order; logs/info/ must exist (it is not created).
InfoLogs openInfoLogs() {
  InfoLogs logs;
  logs.filesDownloaded = LogFile::openAppend("logs/info/files-downloaded.txt");
  logs.timing = LogFile::openAppend("logs/info/timing-log.txt");
  logs.lua = LogFile::openAppend("logs/info/lua-log.txt");
  logs.http = LogFile::openAppend("logs/info/http-log.txt");
  return logs;
}

// Test-only: with TARNWICK_TEST_SHUTDOWN_KEY_FILE set, the key is written to that new file (mode 0600),
// so a test that starts the program can shut it down. Unset (the normal case), nothing is written.
void writeShutdownKeyForTests(const std::string& key) {
  std::optional<std::string> path = getEnvSetting("TARNWICK_TEST_SHUTDOWN_KEY_FILE");
  if (!path) return;
  Fd file(::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) throwErrno("open " + *path);
  if (::write(file.get(), key.data(), key.size()) != static_cast<ssize_t>(key.size()))
    throwErrno("write " + *path);
}

void dataLoaderThread(std::shared_ptr<std::atomic<bool>> dataLoadedFlag, int port) {
  try {
    update_data_files();
  } catch (...) {
    consoleLine("update_data_files error: " + currentExceptionText());
  }
  dataLoadedFlag->store(true);
  try {
    if (getEnvSetting("TARNWICK_LAUNCH_BROWSER") != "0") launch_browser(port);
  } catch (...) {
    consoleLine("launch_browser error: " + currentExceptionText());
  }
}

GlobalRefStuff makeGlobalRefStuff(const InfoLogs& logs, std::string key) {
  GlobalRefStuff global;
  global.timingDepth = std::make_shared<std::atomic<int>>(0);
  global.luaScriptingBlocked = std::make_shared<std::atomic<bool>>(false);
  global.filesDownloadedLog = logs.filesDownloaded;
  global.timingLog = logs.timing;
  global.luaLog = logs.lua;
  global.httpLog = logs.http;
  global.shutdownSecretKey = std::move(key);
  global.shutdownFlag = std::make_shared<std::atomic<bool>>(false);
  return global;
}

// ----- Accept loop --------------------------------------------------------------------------------------

// Failures of the operating system or of one connection's I/O; the loop goes on after them.
bool isIoFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const IoError&) {
    return true;
  } catch (const std::system_error&) {
    return true;
  } catch (const UserError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// A descriptor kept in reserve for running out of descriptors: once a connection is waiting, it is
// accepted if a descriptor has come free meanwhile, otherwise the reserve is given up for a moment to
// accept and shed that connection. So the loop neither spins nor ends, and the browser sees its
// connection closed instead of waiting.
class SpareFd {
 public:
  SpareFd() : fd_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}

  std::optional<Fd> acceptOrShed(const Fd& listener) {
    pollfd waiting{listener.get(), POLLIN, 0};
    while (::poll(&waiting, 1, -1) < 0 && errno == EINTR) {
    }
    Fd socket(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (socket) return socket;
    if (errno != EMFILE && errno != ENFILE) return std::nullopt;
    fd_.reset();
    Fd shed(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    shed.reset();
    fd_ = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    return std::nullopt;
  }

 private:
  Fd fd_;
};

// The next connection, or none after a transient failure (already reported).
std::optional<Fd> acceptNext(const Fd& listener, SpareFd& spare) {
  try {
    return acceptSocket(listener);
  } catch (const IoError& e) {
    switch (e.code()) {
      case EMFILE:
      case ENFILE:
        consoleLine("proxyError IO: " + std::string(e.textForm()));
        return spare.acceptOrShed(listener);
      case ENOBUFS:
      case ENOMEM:
        consoleLine("proxyError IO: " + std::string(e.textForm()));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return std::nullopt;
      case EPROTO:
      case ENOPROTOOPT:
      case ENETDOWN:
      case ENONET:
      case EHOSTDOWN:
      case EHOSTUNREACH:
      case ENETUNREACH:
      case EOPNOTSUPP:
      case EPERM:
      case EAGAIN:
        // Failures of the one connection being accepted (accept(2) on Linux): take the next.
        return std::nullopt;
      default:
        throw;
    }
  }
}

// Made anew for each answer: connection threads are detached and may still answer while the process's
// static objects are destroyed at exit.
Headers plainTextHeaders() {
  return {{"Content-Type", "text/plain; charset=UTF-8"}, {"Cache-Control", "no-cache"}};
}

Headers htmlHeaders() {
  return {{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}};
}

// Wakes the accept loop from a connection's thread: to leave, once the shutdown flag is set and that
// connection is answered, or with the failure (not an I/O failure) that ends the loop. Any thread may
// call leave and fail.
class AcceptLoopWake {
 public:
  AcceptLoopWake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_) throwErrno("eventfd");
  }

  void leave() noexcept {
    leaving_ = true;
    wake();
  }
  bool leaving() const noexcept { return leaving_; }
  void fail(std::exception_ptr failure) noexcept {
    failure_.modify([&](std::exception_ptr& first) {
      if (!first) first = std::move(failure);
    });
    wake();
  }
  void rethrowFailure() const {
    if (std::exception_ptr failure = failure_.read()) std::rethrow_exception(failure);
  }

  // Waits until a connection is waiting (true) or the loop is woken (false).
  bool awaitConnection(const Fd& listener) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {fd_.get(), POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) throwErrno("poll");
    }
    if (fds[1].revents == 0) return true;
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t got = ::read(fd_.get(), &count, sizeof count);
    return false;
  }

 private:
  void wake() noexcept {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t put = ::write(fd_.get(), &one, sizeof one);
  }

  Fd fd_;
  std::atomic<bool> leaving_{false};
  Cell<std::exception_ptr> failure_;
};

void answerWhileLoading(ConnFunctionsBundle& stream) {
  respondHTTP(stream, loadingAnswer());
  closeStream(stream);
}

// One connection, on a thread of its own: the request is read (within its bounds), and only then is it
// decided whether the data files are still loading.
void serveConnection(const ProxyServer& server, Fd socket, std::chrono::steady_clock::time_point accepted,
                     AcceptLoopWake& wake) {
  try {
    auto stream = std::make_unique<SocketStream>(std::move(socket), "???");
    Result<HttpRequest> request = receiveHTTP(*stream, RequestBounds{accepted, server.requestHeadTime});
    if (!server.dataLoadedFlag->load())
      answerWhileLoading(*stream);
    else
      tarnwick_request_handler(server, std::move(stream), std::move(request));
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    if (isIoFailure(failure)) {
      consoleLine("proxyError IO: " + exceptionText(failure));
    } else {
      consoleLine("proxyError Some: " + exceptionText(failure));
      wake.fail(failure);
      return;
    }
  }
  // Only now, with the "Closing." answer written, may the loop leave and the process end.
  if (server.global.shutdownFlag->load()) wake.leave();
}

// Hands the connection to a thread at once; without a thread it is dropped (an I/O failure).
void forkConnection(const ProxyServer& server, Fd socket, std::shared_ptr<AcceptLoopWake> wake) {
  auto accepted = std::chrono::steady_clock::now();
  auto held = std::make_shared<Fd>(std::move(socket));
  try {
    forkThread(
        [server, held, accepted, wake] { serveConnection(server, std::move(*held), accepted, *wake); });
  } catch (...) {
    consoleLine("proxyError IO: " + currentExceptionText());
  }
}

HttpResponse plainTextAnswer(StatusCode code, std::string text) {
  return HttpResponse{code, "", plainTextHeaders(), std::move(text)};
}

// The answer to a request refused for passing a bound, when the browser can still read one.
std::optional<HttpResponse> refusalAnswer(const ReadFailure& failure, std::chrono::milliseconds headTime) {
  switch (failure.bound) {
    case ReadFailure::Bound::HeadTime:
      return plainTextAnswer({4, 0, 8},
                             "Error: the request head did not arrive within " + headTimeText(headTime) + ".");
    case ReadFailure::Bound::HeadSize:
      return plainTextAnswer(
          {4, 3, 1}, "Error: the request head is larger than " + std::to_string(kMaxRequestHead) + " bytes.");
    case ReadFailure::Bound::BodySize:
      return plainTextAnswer(
          {4, 1, 3}, "Error: the request body is larger than " + std::to_string(kMaxRequestBody) + " bytes.");
    case ReadFailure::Bound::None:
      break;
  }
  return std::nullopt;
}

}  // namespace

// ----- Public steps -------------------------------------------------------------------------------------

std::shared_ptr<LogChan> startLogWriter() {
  auto chan = std::make_shared<LogChan>();
  std::thread([chan] { runLogWriter(*chan); }).detach();
  return chan;
}

std::shared_ptr<LogChan> startLogDrain() {
  auto chan = std::make_shared<LogChan>();
  std::thread([chan] {
    while (true) chan->take();
  }).detach();
  return chan;
}

std::string makeShutdownKey() {
  unsigned char bytes[kShutdownKeyBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    throw std::runtime_error("RAND_bytes: no random bytes for the shutdown key");
  return hexLower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

Fd openListeningSocket(int port) {
  Fd socket = newTCPSocket();
  int on = 1;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    throwErrno("setsockopt SO_REUSEADDR");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    throwErrno("bind port " + std::to_string(port));
  // The largest backlog there is; the kernel lowers it to its own limit.
  if (::listen(socket.get(), std::numeric_limits<int>::max()) != 0) throwErrno("listen");
  return socket;
}

int listeningPort(const Fd& listener) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throwErrno("getsockname");
  return ntohs(address.sin_port);
}

void runproxyserver(RequestHandler pageHandler, RequestHandler chatHandler, int port) {
  ProxyServer server;
  server.logActionChan = startLogWriter();
  server.drainLogChan = startLogDrain();
  InfoLogs logs = openInfoLogs();
  std::string key = makeShutdownKey();
  writeShutdownKeyForTests(key);
  server.global = makeGlobalRefStuff(logs, std::move(key));
  server.processRef.logstuff = LogRefStuff{server.logActionChan, server.logActionChan};
  server.processRef.globalstuff = server.global;

  Fd listener = openListeningSocket(port);

  server.pageJobs = makePageJobs(std::move(pageHandler), server.processRef);
  server.chatHandler = std::make_shared<const RequestHandler>(std::move(chatHandler));

  server.sessionsMap = std::make_shared<SessionsMap>();
  server.openLogDbs = std::make_shared<OpenDbs>(OpenDbs::Kind::log);
  server.openStateDbs = std::make_shared<OpenDbs>(OpenDbs::Kind::state);
  server.dataLoadedFlag = std::make_shared<std::atomic<bool>>(false);
  server.openChannel = [](const std::string& target) { return openConnChan(target); };
  server.global.sessionContext = sessionContextOf(server);

  std::thread(dataLoaderThread, server.dataLoadedFlag, port).detach();

  acceptLoop(server, listener);
  consoleLine("Shutting down.");
  closeDatabases(*server.openLogDbs, *server.openStateDbs, kShutdownDrainLimit);
}

void acceptLoop(const ProxyServer& server, const Fd& listener) {
  auto wake = std::make_shared<AcceptLoopWake>();
  SpareFd spare;
  while (!wake->leaving()) {
    bool waiting = wake->awaitConnection(listener);
    wake->rethrowFailure();
    if (!waiting) continue;
    std::optional<Fd> socket = acceptNext(listener, spare);
    if (socket) forkConnection(server, std::move(*socket), wake);
  }
}

void tarnwick_request_handler(const ProxyServer& server, std::unique_ptr<ConnFunctionsBundle> stream,
                              Result<HttpRequest> request) {
  if (!request) {
    consoleLine("recverror " + show(request.failure()));
    if (std::optional<HttpResponse> refusal = refusalAnswer(request.failure(), server.requestHeadTime))
      respondHTTP(*stream, *refusal);
    closeStream(*stream);
    return;
  }
  std::string_view path = request->uri.encoded_path();
  HttpResponse answer;
  if (path == "/tarnwick-shutdown") {
    bool closing = shutdownKeyMatches(request->uri, server.global.shutdownSecretKey);
    if (closing) server.global.shutdownFlag->store(true);
    answer = shutdownAnswer(closing);
  } else if (path == "/tarnwick-test") {
    answer = testPageAnswer();
  } else {
    requestThread(server, std::move(stream), std::move(request).value());
    return;
  }
  respondHTTP(*stream, answer);
  closeStream(*stream);
}

bool shutdownKeyMatches(const Uri& uri, std::string_view key) {
  std::optional<Params> params = decodeQueryParams(uri);
  if (!params) return false;
  for (const auto& [name, value] : *params) {
    if (name != "secretkey") continue;
    // Compared in constant time, so the answer's timing says nothing about the key.
    return value.size() == key.size() && CRYPTO_memcmp(value.data(), key.data(), key.size()) == 0;
  }
  return false;
}

HttpResponse loadingAnswer() {
  return HttpResponse{{5, 0, 3},
                      "",
                      plainTextHeaders(),
                      "Error: Tarnwick is still loading data files. Try again in a minute."};
}

HttpResponse testPageAnswer() { return make_response_with_headers("Tarnwick is alive.", plainTextHeaders()); }

HttpResponse shutdownAnswer(bool closing) {
  return make_response_with_headers(
      closing ? "<html><body><span style=\"color: green\">Closing.</span></body></html>"
              : "<html><body><span style=\"color: darkorange\">Denied.</span></body></html>",
      htmlHeaders());
}

}  // namespace tarnwick

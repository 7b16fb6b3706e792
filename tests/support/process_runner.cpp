/*
 * Runs programs in process groups of their own, captures their output through pipes and speaks raw
 * HTTP to them over loopback. TarnwickProcess starts a proxy in its own directory and has two
 * threads copy its output into cells, which the waiting methods poll. A child can be reaped only
 * once, so running() and stop() share the saved exit status to decide whether its pid may still be
 * used. runCommand() handles a short-lived command on the calling thread, under one deadline.
 */
#include "support/process_runner.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/show.hpp"
#include "core/util.hpp"

extern char** environ;

namespace tarnwick::test {

namespace {

using Clock = std::chrono::steady_clock;

// The child gets this file's full path in its environment, and shutdownKey() reads it back.
constexpr const char* kKeyFileName = "shutdown-key.txt";

// Reads errno, so a caller that cleans up first must put the error back.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Closes a descriptor when it goes.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// Only text ended by a line feed counts, so a line still being written is not matched before it is
// whole.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Polls the condition every few milliseconds until it holds or the timeout passes.
template <typename F>
bool pollUntil(std::chrono::milliseconds timeout, F&& condition) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    // Tested before the clock, so a timeout of zero or less still gives one look.
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// The environment of the child: ours, then the defaults, then the test's settings.
std::vector<std::string> childEnvironment(const std::map<std::string, std::optional<std::string>>& settings) {
  std::map<std::string, std::optional<std::string>> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    size_t eq = text.find('=');
    if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
  }
  // A setting without a value replaces the inherited one and is then left out below, which is how
  // a variable is removed for the child.
  for (const auto& [name, value] : settings) env[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : env)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

// A child started in a process group of its own, with pipes on its standard output and error.
struct SpawnedChild {
  pid_t pid = -1;
  int output = -1;  // read ends, owned by the caller
  int errors = -1;
};

// Starts argv[0] (a path) with exactly this environment, in `dir` unless it is empty.
SpawnedChild spawnInGroup(std::vector<std::string> argv, std::vector<std::string> envText,
                          const std::filesystem::path& dir) {
  int out[2], err[2];
  // Close-on-exec keeps the pipe ends out of other programs, where a stray write end would hold
  // back end of file. The copies made by dup2 on 1 and 2 lose the flag and stay open in the child.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) fail("pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The file actions run before the program is loaded, so a relative argv[0] is looked up from
  // dir.
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child leader of a new group numbered like its pid, so kill(-pid) also
  // reaches the children it starts.
  posix_spawnattr_setpgroup(&attributes, 0);

  std::vector<char*> args;
  // These pointers lead into the by-value parameters, which live until the call is over.
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : envText) envp.push_back(entry.data());
  envp.push_back(nullptr);
  SpawnedChild child;
  int rc = posix_spawn(&child.pid, argv[0].c_str(), &actions, &attributes, args.data(), envp.data());
  // The parent must also give up its write ends, or the read ends would not reach end of file when
  // the child goes.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    // posix_spawn returns its error instead of setting errno, from which fail() takes the message.
    errno = rc;
    fail("posix_spawn " + argv[0]);
  }
  child.output = out[0];
  child.errors = err[0];
  return child;
}

// The inodes of the sockets that /proc/net/tcp lists as listening on the port.
std::vector<std::string> listeningInodes(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char wanted[16];
  // The table shows ports as four upper-case hex digits: 18481 is looked for as :4831.
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  std::getline(in, line);  // column titles
  std::vector<std::string> inodes;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // The local address ends in the port, and state 0A is a listening socket.
    if (local.size() >= 5 && local.compare(local.size() - 5, 5, wanted) == 0 && state == "0A")
      inodes.push_back(inode);
  }
  return inodes;
}

// True when the process itself holds a socket listening on the port (not another test's server).
bool processListens(pid_t pid, int port) {
  std::vector<std::string> inodes = listeningInodes(port);
  if (inodes.empty()) return false;
  std::error_code ec;
  // For a process that is gone the listing is empty, which gives false.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::filesystem::path target = std::filesystem::read_symlink(entry.path(), ec);
    // A descriptor may be closed between the listing and this read.
    if (ec) continue;
    for (const auto& inode : inodes)
      if (target.string() == "socket:[" + inode + "]") return true;
  }
  return false;
}

// The port the binary should listen on: 18481 when unset, the number in the setting (blanks, brackets
// and a line end around it allowed), 0 when it holds none.
int portOf(const std::optional<std::string>& setting) {
  if (!setting) return 18481;
  // The allowed extras are skipped, so (8080) gives 8080, while a minus sign or a letter gives 0
  // at once.
  std::string digits;
  for (char c : *setting) {
    if (c >= '0' && c <= '9')
      digits += c;
    else if (c != '(' && c != ')' && c != ' ' && c != '\n')
      return 0;
  }
  // Five digits are enough for any port and keep stoi within range.
  if (digits.empty() || digits.size() > 5) return 0;
  return std::stoi(digits);
}

}  // namespace

TarnwickProcess::TarnwickProcess(std::string binary, ProcessOptions options) {
  for (const char* sub : {"scripts", "cache/data", "cache/files", "base"})
    std::filesystem::create_directories(dir_.path() / sub);
  if (options.infoLogDirectory) std::filesystem::create_directories(dir_.path() / "logs/info");
  if (options.processPageScript) dir_.write("scripts/process-page.lua", "-- pass-through\n");
  if (options.freshDataFiles)
    dir_.write("cache/data/last_update",
               show(std::make_pair(std::string(tarnwick_user_agent), std::chrono::system_clock::now())));
  // A port set by the test is kept, so its failure is reported after the first attempt.
  bool portChosenHere = options.env.count("TARNWICK_PORT") == 0;
  // A port chosen here may be taken by another test between the choice and the bind: choose again.
  for (int attempt = 1;; ++attempt) {
    start(binary, options);
    if (!options.waitUntilListening) return;
    if (waitUntilListening() && waitUntilLoaded()) return;
    std::string what = "tarnwick did not start serving:\n" + describe();
    // With 0 ms the lines read so far are searched just once.
    bool portTaken = waitForLineStartingWith("mainError: bind port ", 0ms).has_value();
    // Needed before both ways on: start() may not assign over joinable threads, and a constructor
    // that throws runs no destructor to end the child.
    stop();
    if (!(portTaken && portChosenHere && attempt < 5)) throw std::runtime_error(what);
    // A key left by the failed process would be taken by shutdownKey() for that of the next one.
    std::filesystem::remove(dir_.path() / kKeyFileName);
  }
}

TarnwickProcess::~TarnwickProcess() { stop(); }

void TarnwickProcess::stop() {
  // With a status saved, the child has been reaped and its pid may belong to another process, so
  // it is not signalled again. This also lets stop() run twice.
  if (pid_ > 0 && !exitStatus_) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Death by a signal is written as 128 plus its number, here 137.
    exitStatus_ = 128 + SIGKILL;
  }
  // The readers end at end of file, once no process holds the write ends any more.
  if (stdoutReader_.joinable()) stdoutReader_.join();
  if (stderrReader_.joinable()) stderrReader_.join();
}

// Clears what an earlier attempt left. The old reader threads must be joined by then, since they
// write to the same cells and flags.
void TarnwickProcess::start(const std::string& binaryPath, const ProcessOptions& options) {
  pid_ = -1;
  exitStatus_.reset();
  stdout_.write("");
  stderr_.write("");
  stdoutClosed_ = false;
  stderrClosed_ = false;
  std::map<std::string, std::optional<std::string>> settings = {
      {"TARNWICK_PORT", std::to_string(freePort())},
      {"TARNWICK_LAUNCH_BROWSER", "0"},
      {"TARNWICK_DIRECTORY", (dir_.path() / "base").string()},
      {"TARNWICK_SERVER", std::nullopt},
      {"TARNWICK_USE_PROXY_SERVER", std::nullopt},
      {"TARNWICK_TEST_SHUTDOWN_KEY_FILE", (dir_.path() / kKeyFileName).string()},
  };
  for (const auto& [name, value] : options.env) settings[name] = value;
  // Taken from the merged settings: a removed variable gives 18481, and an unreadable one gives 0,
  // which waitUntilListening() does not accept.
  port_ = portOf(settings["TARNWICK_PORT"]);

  SpawnedChild child = spawnInGroup({binaryPath}, childEnvironment(settings), dir_.path());
  pid_ = child.pid;
  stdoutReader_ = std::thread([this, fd = child.output] { readInto(fd, true); });
  stderrReader_ = std::thread([this, fd = child.errors] { readInto(fd, false); });
}

// Runs on a reader thread and owns the descriptor. The closed flag is set after the last append,
// so waitForExit() can take the text as complete once both flags are set.
void TarnwickProcess::readInto(int fd, bool console) {
  FdGuard guard{fd};
  Cell<std::string>& sink = console ? stdout_ : stderr_;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sink.modify([&](std::string& text) { text.append(buffer, static_cast<size_t>(n)); });
  }
  (console ? stdoutClosed_ : stderrClosed_) = true;
}

std::vector<std::string> TarnwickProcess::lines() const { return splitLines(stdout_.read()); }

std::string TarnwickProcess::errorOutput() const { return stderr_.read(); }

std::string TarnwickProcess::describe() const {
  return "--- console ---\n" + stdout_.read() + "--- stderr ---\n" + stderr_.read();
}

bool TarnwickProcess::waitForLine(std::string_view line, std::chrono::milliseconds timeout) const {
  return pollUntil(timeout, [&] { return countLines(line) > 0; });
}

std::optional<std::string> TarnwickProcess::waitForLineStartingWith(std::string_view prefix,
                                                                    std::chrono::milliseconds timeout) const {
  std::optional<std::string> found;
  pollUntil(timeout, [&] {
    for (const auto& line : lines())
      if (line.rfind(prefix, 0) == 0) return found = line, true;
    return false;
  });
  return found;
}

int TarnwickProcess::countLines(std::string_view line) const {
  int count = 0;
  for (const auto& l : lines()) count += l == line;
  return count;
}

// Gives the count at the last look, which may be above n, or below it when the time ran out.
int TarnwickProcess::waitForLineCount(std::string_view line, int n, std::chrono::milliseconds timeout) const {
  int count = 0;
  pollUntil(timeout, [&] { return (count = countLines(line)) >= n; });
  return count;
}

// None means the process was still running. A status may also come back after the timeout, when
// the process has ended but a pipe is still open.
std::optional<int> TarnwickProcess::waitForExit(std::chrono::milliseconds timeout) {
  // Ended, and everything it wrote has been read.
  pollUntil(timeout, [&] { return !running() && stdoutClosed_ && stderrClosed_; });
  return exitStatus_;
}

bool TarnwickProcess::running() {
  if (exitStatus_) return false;
  int status = 0;
  pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done != pid_) return true;
  // Saved at once, as the kernel gives the status only once. Exit code 3 gives 3, and an end by
  // SIGTERM (15) gives 143.
  exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // The process group may still hold children (a launched browser command); end them with it.
  ::kill(-pid_, SIGKILL);
  return false;
}

bool TarnwickProcess::waitUntilListening(std::chrono::milliseconds timeout) {
  bool listening = false;
  pollUntil(timeout, [&] {
    listening = port_ > 0 && processListens(pid_, port_);
    // Stops early when the process has ended, so a failed start does not use up the timeout.
    return listening || !running();
  });
  return listening;
}

bool TarnwickProcess::waitUntilLoaded(std::chrono::milliseconds timeout) {
  return pollUntil(timeout,
                   [&] {
                     // True here only ends the polling; the check of running() after it turns an
                     // ended process into false.
                     if (!running()) return true;
                     try {
                       std::string answer = sendRawRequest(port_, "GET /tarnwick-test HTTP/1.1\r\n\r\n", 2s);
                       // A 503 counts as still loading, and any other answer as loaded.
                       return answer.rfind("HTTP/1.1 503 ", 0) != 0;
                     } catch (const std::exception&) {
                       return false;
                     }
                   }) &&
         running();
}

std::optional<std::string> TarnwickProcess::shutdownKey(std::chrono::milliseconds timeout) const {
  std::string key;
  pollUntil(timeout, [&] {
    key = dir_.read(kKeyFileName);
    // A text of another length, such as a half-written key, is read again until the timeout.
    return key.size() == 32;
  });
  if (key.size() != 32) return std::nullopt;
  return key;
}

int freePort() {
  // Below the kernel's range of ephemeral ports, where the test servers and outgoing connections of
  // other tests take theirs.
  static std::atomic<unsigned> counter{static_cast<unsigned>(::getpid()) * 7919u};
  for (int tries = 0; tries < 1000; ++tries) {
    // Gives ports 20000 to 31999. Processes with neighbouring pids start 7919 places apart: pid
    // 1000 begins at 31000 and pid 1001 at 26919. The counter moves on with each try, so later
    // calls do not begin at the same port.
    int port = 20000 + static_cast<int>(counter.fetch_add(1) % 12000);
    FdGuard sock{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (sock.fd < 0) fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Bound on all addresses, so a port in use on any one of them is passed over.
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return port;
  }
  throw std::runtime_error("no free port between 20000 and 32000");
}

namespace {

// A socket connected to 127.0.0.1:port, retrying while the connection is refused until the deadline.
int connectLoopback(int port, Clock::time_point deadline) {
  while (true) {
    // Each try takes a new socket, since one whose connect failed cannot portably be used again.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    // close() may change errno, which fail() needs.
    int error = errno;
    ::close(fd);
    errno = error;
    // Refused means that nothing listens yet, which may pass; other errors are final.
    if (error != ECONNREFUSED || Clock::now() >= deadline) fail("connect to port " + std::to_string(port));
    std::this_thread::sleep_for(10ms);
  }
}

void sendAll(int fd, std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send() may take only a part, so the next round goes on from there. The flag makes a closed
    // peer an error instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("send");
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

void sendAndClose(int port, std::string_view bytes) {
  FdGuard sock{connectLoopback(port, Clock::now() + 5s)};
  sendAll(sock.fd, bytes);
}

// The answer ends when the peer closes the connection, so a server that keeps it open leads to the
// exception below. One deadline covers both connecting and reading.
std::string sendRawRequest(int port, std::string_view bytes, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  FdGuard sock{connectLoopback(port, deadline)};
  sendAll(sock.fd, bytes);
  std::string answer;
  char buffer[8192];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) throw std::runtime_error("no end of the answer in time; so far: " + answer);
    pollfd ready{sock.fd, POLLIN, 0};
    int rc = ::poll(&ready, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) fail("poll");
    // Goes back to the check of the time left, which throws with what has arrived.
    if (rc == 0) continue;
    ssize_t n = ::recv(sock.fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // A peer may reset the connection when it closes with input unread; what came before counts as
    // the answer.
    if (n < 0 && errno == ECONNRESET) return answer;
    if (n < 0) fail("recv");
    if (n == 0) return answer;
    answer.append(buffer, static_cast<size_t>(n));
  }
}

// Header lines keep their order and repeated names stay separate. The head is cut before the blank
// line, so its last line has no line end and stops the loop.
RawAnswer splitAnswer(std::string_view raw) {
  size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) throw std::runtime_error("no end of head in: " + std::string(raw));
  RawAnswer answer;
  answer.body = std::string(raw.substr(headEnd + 4));
  std::string_view head = raw.substr(0, headEnd);
  size_t lineEnd = head.find("\r\n");
  answer.statusLine = std::string(head.substr(0, lineEnd));
  while (lineEnd != std::string_view::npos) {
    head.remove_prefix(lineEnd + 2);
    lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    // The space is required: "A: b" gives the pair A and b, while "A:b" throws.
    size_t colon = line.find(": ");
    if (colon == std::string_view::npos) throw std::runtime_error("bad header line: " + std::string(line));
    answer.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
  }
  return answer;
}

namespace {

// Reads both pipes into their texts until each is closed or the deadline passes.
void readPipes(int output, int errors, CommandResult& result, Clock::time_point deadline) {
  // Both pipes are watched together, because a child blocked on one full pipe would not get on
  // with the other.
  pollfd fds[2] = {{output, POLLIN, 0}, {errors, POLLIN, 0}};
  std::string* sinks[2] = {&result.output, &result.errors};
  char buffer[8192];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    int rc = ::poll(fds, 2, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) fail("poll");
    for (int i = 0; i < 2; ++i) {
      // A hang-up is reported without being asked for, so a pipe closed without data is also read
      // and marked as closed.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        fds[i].fd = -1;  // closed; poll skips it from now on
      else
        sinks[i]->append(buffer, static_cast<size_t>(n));
    }
  }
}

// The exit status once the child has ended within the deadline, else none.
std::optional<int> reapBy(pid_t pid, Clock::time_point deadline) {
  std::optional<int> exit;
  // With the deadline already past the time is negative, and the child is still checked once.
  pollUntil(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()), [&] {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) return false;
    exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  });
  return exit;
}

}  // namespace

std::optional<std::string> findOnPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    // An empty entry, as in /a::/b, leaves the bare name, which is looked up in the working
    // directory.
    std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, colon)) / name;
    std::error_code ec;
    // The file check comes first because directories can pass the X_OK test too.
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate.string();
    dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
  }
  return std::nullopt;
}

CommandResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // argv[0] must be a path, since PATH is not searched here; findOnPath() can supply one.
  SpawnedChild child = spawnInGroup(argv, childEnvironment({}), {});
  FdGuard output{child.output};
  FdGuard errors{child.errors};
  CommandResult result;
  // Read before reaping, as a child blocked on a full pipe would not end.
  readPipes(output.fd, errors.fd, result, deadline);
  result.exitStatus = reapBy(child.pid, deadline);
  // The status stays empty for a command that ran over time, even if it then ends on SIGTERM, so
  // the caller can tell.
  if (!result.exitStatus) {
    // Over time: ask the group to end (a driver closes its browser on SIGTERM), then make it.
    ::kill(-child.pid, SIGTERM);
    if (!reapBy(child.pid, Clock::now() + 3s)) {
      ::kill(-child.pid, SIGKILL);
      ::waitpid(child.pid, nullptr, 0);
    }
  }
  return result;
}

}  // namespace tarnwick::test

// Sockets: the descriptor owner `Fd`, the TCP socket factory, accepting, connecting with a time limit,
// and `SocketStream`, a buffered byte stream over a connected socket that is the plain implementation
// of ConnFunctionsBundle (the browser connection of the accept loop and the plain game-server
// connection alike).
//
// Threads: one thread may read while another writes (the connection channel's reader and sender);
// reads are serialised among themselves, and so are writes. close() may be called from any thread at any
// time: it wakes a blocked reader, which then sees the end of input.
//
// Time limits: connecting waits at most kConnectTimeout; each single wait for incoming data or for room
// to send waits at most the stream's I/O timeout (kIoTimeout unless changed) and then fails with a
// ReadError / IoError carrying ETIMEDOUT, so a dead peer never holds a thread for ever. A read deadline
// (connSetReadDeadline) ends every wait for data at that moment, however the bytes trickle in.
//
// Throws: IoError (ReadError for reads) with the errno text; see http_lowlevel_types.hpp.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/concurrency.hpp"
#include "http/http_lowlevel_types.hpp"

namespace tarnwick {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kConnectTimeout = 30s;
inline constexpr std::chrono::milliseconds kIoTimeout = 120s;

// Owns one file descriptor and closes it when it goes. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Throws IoError "<operation>: <strerror(errno)>" with errno as its code. The one errno conversion.
[[noreturn]] void throwErrno(std::string_view operation);
[[noreturn]] void throwReadErrno(std::string_view operation);

// An IPv4 TCP stream socket, close-on-exec, with SO_KEEPALIVE set to 1.
Fd newTCPSocket();
// Accepts the next connection (close-on-exec), retrying on EINTR and ECONNABORTED.
Fd acceptSocket(const Fd& listener);
// Connects within kConnectTimeout; `label` names the peer in the error text.
void connectSocket(const Fd& socket, const sockaddr_in& address, std::string_view label);
// Sets the limit of each wait for data (SO_RCVTIMEO) and for room to send (SO_SNDTIMEO).
void setIoTimeouts(int fd, std::chrono::milliseconds timeout);
// "a.b.c.d:port".
std::string addressText(const sockaddr_in& address);

class SocketStream final : public ConnFunctionsBundle {
 public:
  // `hostLabel` names the peer in error texts ("???" for browser connections).
  SocketStream(Fd socket, std::string hostLabel);
  ~SocketStream() override;
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  const std::string& hostLabel() const { return hostLabel_; }
  // Changes the limit of each wait for data or for room to send.
  void setIoTimeout(std::chrono::milliseconds timeout);

  size_t connReadBlockAppend(std::string& out, size_t n) override;
  std::string connReadLineUpTo(size_t maxLength) override;
  void connWrite(std::string_view bytes) override;
  // What is buffered, the head and the body in one sendmsg where the socket takes them all.
  void connWriteAll(std::string_view head, std::string_view body) override;
  void connFlush() override;
  std::string connGetContents() override;
  // Sends what is buffered, ends the connection and closes the socket; wakes a blocked reader.
  void connClose() noexcept override;
  bool connPeerClosed() noexcept override;
  void connSetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override;

 private:
  struct ReadState {
    std::string buffer;  // bytes received and not yet consumed: buffer[pos, end)
    size_t pos = 0;
    size_t end = 0;
    bool eof = false;
    std::optional<std::chrono::steady_clock::time_point> deadline;
  };
  struct WriteState {
    std::string pending;
  };

  size_t receive(ReadState& r, char* into, size_t n);  // 0 at the end of input
  void awaitData(const ReadState& r);                  // throws once the read deadline has passed
  bool refill(ReadState& r);
  void sendAll(std::string_view bytes);
  // Sends the parts in order, gathered (sendmsg); the views are consumed as the bytes go out.
  void sendParts(std::span<std::string_view> parts);

  int fd_;  // owned; closed by connClose or the destructor
  std::string hostLabel_;
  std::atomic<std::chrono::milliseconds::rep> ioTimeoutMs_{kIoTimeout.count()};
  std::atomic<bool> closed_{false};
  Cell<ReadState> read_;
  Cell<WriteState> write_;
};

}  // namespace tarnwick

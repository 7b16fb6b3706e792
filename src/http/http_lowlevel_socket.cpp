/*
 * Wraps TCP sockets in owners and turns their errno results into exceptions, then builds a
 * buffered stream on top. Line reads go through a receive buffer, while block reads first drain
 * that buffer and then receive straight into the caller's string. Small writes gather in a pending
 * buffer that goes out ahead of later bytes, so the order on the wire is the order of the calls.
 * Reading and writing keep separate states, which lets one thread wait for data while another
 * sends. Closing sets closed_, wakes a waiting reader, and gives the descriptor back only once
 * both states are free.
 */
#include "http/http_lowlevel_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace tarnwick {

namespace {

constexpr size_t kReadBufferSize = 64 * 1024;
// Writes at least this large bypass the write buffer.
constexpr size_t kDirectWriteSize = 32 * 1024;
// The most byte ranges one sendParts call gathers.
constexpr size_t kMaxSendParts = 4;
// A block read grows its target at most this much at a time, so a huge announced length costs nothing
// until the bytes arrive.
constexpr size_t kBlockGrowth = 1 << 20;

std::string errnoText(int code) {
  char buf[256];
  return strerror_r(code, buf, sizeof buf);  // the GNU variant gives the text
}

// Splits milliseconds into seconds and microseconds: 1500 ms gives 1 s and 500000 us. The kernel
// takes a zero timeout as no limit at all.
void setTimeoutOption(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

void setIoTimeouts(int fd, std::chrono::milliseconds timeout) {
  setTimeoutOption(fd, SO_RCVTIMEO, timeout);
  setTimeoutOption(fd, SO_SNDTIMEO, timeout);
}

// The other side gives up its descriptor before ours is closed, so the two never own the same one.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void throwErrno(std::string_view operation) {
  // errno is saved first, since building the text may overwrite it.
  int code = errno;
  throw IoError(std::string(operation) + ": " + errnoText(code), code);
}

void throwReadErrno(std::string_view operation) {
  int code = errno;
  // On a blocking socket EAGAIN means that SO_RCVTIMEO ran out. It is reported as ETIMEDOUT so
  // that callers have one code for every kind of read time-out.
  if (code == EAGAIN || code == EWOULDBLOCK) {
    throw ReadError(std::string(operation) + ": timed out waiting for data", ETIMEDOUT);
  }
  throw ReadError(std::string(operation) + ": " + errnoText(code), code);
}

Fd newTCPSocket() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) throwErrno("socket");
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) throwErrno("setsockopt");
  return fd;
}

Fd acceptSocket(const Fd& listener) {
  for (;;) {
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return Fd(fd);
    // A client that gave up before being accepted costs only its own connection. Other errors,
    // such as running out of descriptors, are thrown to the caller.
    if (errno != EINTR && errno != ECONNABORTED) throwErrno("accept");
  }
}

std::string addressText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// A blocking connect could wait far longer than kConnectTimeout, so the socket is made
// non-blocking, poll does the waiting, and the old flags are put back once connected.
void connectSocket(const Fd& socket, const sockaddr_in& address, std::string_view label) {
  std::string operation = "connect to " + std::string(label) + " (" + addressText(address) + ")";
  int flags = ::fcntl(socket.get(), F_GETFL);
  ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (rc != 0 && errno != EINPROGRESS) throwErrno(operation);
  if (rc != 0) {
    pollfd p{socket.get(), POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(kConnectTimeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) throw IoError(operation + ": timed out", ETIMEDOUT);
    if (ready < 0) throwErrno(operation);
    // POLLOUT says only that the attempt has ended. SO_ERROR holds its outcome, which is put into
    // errno because throwErrno reads it from there.
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &len);
    if (error != 0) {
      errno = error;
      throwErrno(operation);
    }
  }
  ::fcntl(socket.get(), F_SETFL, flags);
}

// ----- SocketStream --------------------------------------------------------------------------------------

SocketStream::SocketStream(Fd socket, std::string hostLabel)
    : fd_(socket.release()), hostLabel_(std::move(hostLabel)) {
  setIoTimeout(kIoTimeout);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // requests go out whole, at once
}

SocketStream::~SocketStream() { connClose(); }

// The value is kept twice: the socket options bound plain recv and sendmsg calls, and ioTimeoutMs_
// bounds the poll in awaitData.
void SocketStream::setIoTimeout(std::chrono::milliseconds timeout) {
  ioTimeoutMs_ = timeout.count();
  if (!closed_) setIoTimeouts(fd_, timeout);
}

// With a read deadline, waits for data until the deadline or the I/O timeout, whichever comes first.
void SocketStream::awaitData(const ReadState& r) {
  // Without a deadline the recv itself waits, bounded by SO_RCVTIMEO.
  if (!r.deadline) return;
  for (;;) {
    // Rounded up, so that 0.4 ms left waits 1 ms instead of giving up early. With 5000 ms left and
    // an I/O timeout of 120000 ms, the wait is 5000 ms and the deadline is named in the error.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*r.deadline - std::chrono::steady_clock::now());
    bool deadlineFirst = left.count() <= ioTimeoutMs_;
    // A negative timeout would make poll wait without limit, so a deadline already past becomes a
    // wait of 0.
    long long wait = std::max<long long>(0, deadlineFirst ? left.count() : ioTimeoutMs_.load());
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(wait));
    if (ready > 0) return;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throwReadErrno("poll " + hostLabel_);
    if (deadlineFirst) throw ReadError("recv from " + hostLabel_ + ": read deadline passed", ETIMEDOUT);
    throw ReadError("recv from " + hostLabel_ + ": timed out waiting for data", ETIMEDOUT);
  }
}

size_t SocketStream::receive(ReadState& r, char* into, size_t n) {
  if (closed_) return 0;
  for (;;) {
    awaitData(r);
    ssize_t got = ::recv(fd_, into, n, 0);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    // A close on another thread can make recv fail; the reader then sees the end of input, not an
    // error.
    if (closed_) return 0;
    throwReadErrno("recv from " + hostLabel_);
  }
}

void SocketStream::connSetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  read_.modify([&](ReadState& r) { r.deadline = deadline; });
}

// The end of input is remembered, so later calls return false without touching the socket. The
// buffer is allocated on the first call, which means a stream read only in blocks never needs it.
bool SocketStream::refill(ReadState& r) {
  if (r.eof) return false;
  if (r.buffer.size() < kReadBufferSize) r.buffer.resize(kReadBufferSize);
  if (r.pos == r.end) r.pos = r.end = 0;
  if (r.end == r.buffer.size()) {  // compact: keep the unread rest at the front
    std::memmove(r.buffer.data(), r.buffer.data() + r.pos, r.end - r.pos);
    r.end -= r.pos;
    r.pos = 0;
  }
  size_t got = receive(r, r.buffer.data() + r.end, r.buffer.size() - r.end);
  if (got == 0) {
    r.eof = true;
    return false;
  }
  r.end += got;
  return true;
}

// Returns how many bytes were appended; fewer than n means that the input ended.
size_t SocketStream::connReadBlockAppend(std::string& out, size_t n) {
  return read_.modify([&](ReadState& r) {
    size_t start = out.size();
    size_t take = std::min(n, r.end - r.pos);
    out.append(r.buffer, r.pos, take);
    r.pos += take;
    size_t have = take;
    // The rest goes straight from the socket into `out`, grown as the bytes come.
    size_t filled = out.size();
    // Growth starts at kBlockGrowth and then doubles what has arrived: for n of 10 MiB with
    // nothing buffered, the room goes 1, 2, 4, 8, 10 MiB.
    while (have < n && !r.eof) {
      if (filled == out.size())
        out.resize(filled + std::min(n - have, std::max(kBlockGrowth, filled - start)));
      size_t got = receive(r, out.data() + filled, std::min(out.size() - filled, n - have));
      if (got == 0) r.eof = true;
      filled += got;
      have += got;
    }
    // Cuts off the room that was made but not filled when the input ended early.
    out.resize(filled);
    return have;
  });
}

std::string SocketStream::connReadLineUpTo(size_t maxLength) {
  return read_.modify([&](ReadState& r) {
    std::string line;
    auto tooLong = [&] {
      return ReadError("line from " + hostLabel_ + " longer than " + std::to_string(maxLength) + " bytes",
                       EMSGSIZE);
    };
    for (;;) {
      const char* from = r.buffer.data() + r.pos;
      size_t avail = r.end - r.pos;
      if (const void* lf = std::memchr(from, '\n', avail)) {
        size_t len = static_cast<const char*>(lf) - from;
        // The 1 stands for the line feed: with maxLength 10, eight characters plus "\r\n" just
        // fit.
        if (line.size() + len + 1 > maxLength) throw tooLong();
        line.append(from, len + 1);
        r.pos += len + 1;
        return line;
      }
      // Without a line feed in sight at least one more byte must follow, so reaching maxLength is
      // already too long and there is no need to wait for more.
      if (line.size() + avail >= maxLength) throw tooLong();
      line.append(from, avail);
      r.pos = r.end;
      if (!refill(r)) {
        // An unterminated last line gets a line feed, so an empty result means only the end of
        // input. readHeadLines relies on that.
        if (!line.empty()) line += '\n';
        return line;
      }
    }
  });
}

std::string SocketStream::connGetContents() {
  std::string out;
  // A short block means the end of input; a full one may have more behind it.
  while (connReadBlockAppend(out, kBlockGrowth) == kBlockGrowth) {
  }
  return out;
}

void SocketStream::sendAll(std::string_view bytes) { sendParts({&bytes, 1}); }

// sendmsg may take only part of the data, so each round gathers what is left. If parts of 10 and
// 100 bytes are given and 30 go out, the first is used up and the second keeps 80.
void SocketStream::sendParts(std::span<std::string_view> parts) {
  std::array<iovec, kMaxSendParts> vectors{};
  for (;;) {
    size_t count = 0;
    for (std::string_view part : parts) {
      if (part.empty()) continue;
      if (count == vectors.size()) throw InternalError("sendParts: too many parts");
      vectors[count++] = iovec{const_cast<char*>(part.data()), part.size()};
    }
    if (count == 0) return;
    // Tested after the empty case, so flushing nothing on a closed stream succeeds. Past this
    // point fd_ is used.
    if (closed_) throw IoError("send to " + hostLabel_ + ": connection closed", EPIPE);
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = count;
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; otherwise SIGPIPE could end the
    // process.
    ssize_t put = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        throw IoError("send to " + hostLabel_ + ": timed out waiting to send", ETIMEDOUT);
      }
      throwErrno("send to " + hostLabel_);
    }
    // Drop what was sent from the front of the parts.
    auto sent = static_cast<size_t>(put);
    for (std::string_view& part : parts) {
      size_t taken = std::min(sent, part.size());
      part.remove_prefix(taken);
      sent -= taken;
    }
  }
}

void SocketStream::connWrite(std::string_view bytes) {
  write_.modify([&](WriteState& w) {
    if (w.pending.size() + bytes.size() < kDirectWriteSize) {
      w.pending.append(bytes);
      return;
    }
    // Older bytes must leave first: with 20 KiB pending, a 16 KiB write passes the limit, so the
    // pending bytes are sent and then the new ones directly.
    if (!w.pending.empty()) {
      sendAll(w.pending);
      w.pending.clear();
    }
    sendAll(bytes);
  });
}

void SocketStream::connWriteAll(std::string_view head, std::string_view body) {
  write_.modify([&](WriteState& w) {
    // The first part is a view into w.pending, so the buffer may be cleared only after sendParts
    // returns.
    std::string_view parts[] = {w.pending, head, body};
    sendParts(parts);
    w.pending.clear();
  });
}

void SocketStream::connFlush() {
  write_.modify([&](WriteState& w) {
    if (w.pending.empty()) return;
    // The bytes leave the buffer before the send, so if it throws, a later flush, such as the one
    // in connClose, does not send them again.
    std::string out = std::move(w.pending);
    w.pending.clear();
    sendAll(out);
  });
}

bool SocketStream::connPeerClosed() noexcept {
  if (closed_) return true;
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  // A timeout of 0 only asks for the present state and never waits.
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  // Readable while no answer is expected: the end of input, or bytes nobody asked for; either way the
  // connection is no good for the next request.
  return (p.revents & POLLIN) != 0;
}

// The flush must come before closed_ is set, because sendParts refuses to send afterwards. The
// exchange lets one caller alone go on to close the descriptor, so the destructor may follow an
// explicit close.
void SocketStream::connClose() noexcept {
  try {
    connFlush();
  } catch (...) {
    // the peer is gone; nothing more can be sent
  }
  if (closed_.exchange(true)) return;
  // End our side first, then read and drop what the peer already sent, so that closing does not reset
  // the connection under an answer the peer has not read yet.
  ::shutdown(fd_, SHUT_WR);
  char sink[4096];
  // MSG_DONTWAIT and the limit of 256 rounds, at most 1 MiB, keep a peer that goes on sending from
  // holding up the close.
  for (int i = 0; i < 256 && ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  ::shutdown(fd_, SHUT_RD);  // wakes a reader blocked on another thread
  // Wait until no read or write is under way, then give the descriptor back.
  read_.modify([&](ReadState&) { write_.modify([&](WriteState&) { ::close(fd_); }); });
}

}  // namespace tarnwick

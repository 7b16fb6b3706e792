// The vocabulary of the HTTP transport: read failures and results, I/O errors, and the byte-level
// operations of one open connection (`ConnFunctionsBundle`), which plain sockets and TLS sessions both
// implement.
//
// ReadFailure and Result are plain values, safe to share. A ConnFunctionsBundle implementation says which
// of its operations may run concurrently (see SocketStream and SslConnection).
//
// Throws: connection reads throw ReadError (an IoError) for failures of the socket or TLS session;
// writes and flushes throw IoError. A read failure of the peer's *data* is never thrown: the message
// readers give it as a ReadFailure value.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/util_types.hpp"

namespace tarnwick {

// A failure of the operating system or the TLS library on a connection. `code()` is the errno value when
// there is one (ECONNRESET, ETIMEDOUT, ...), else 0. Text form: the operation, ": ", the reason.
class IoError : public TarnwickError {
 public:
  IoError(std::string text, int code) : TarnwickError(std::move(text)), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// An IoError raised while reading; the message readers turn it into a ReadFailure.
class ReadError : public IoError {
 public:
  using IoError::IoError;
};

// Why reading an HTTP message failed.
struct ReadFailure {
  enum class Kind { Closed, Reset, Parse, Misc };
  // The bound of a browser request that the read ran past, if it was one.
  enum class Bound { None, HeadTime, HeadSize, BodySize };
  Kind kind = Kind::Closed;
  std::string text;  // for Parse: location label, one blank, message; for Misc: the reason
  Bound bound = Bound::None;

  static ReadFailure closed() { return {Kind::Closed, {}}; }
  static ReadFailure reset() { return {Kind::Reset, {}}; }
  static ReadFailure parse(std::string_view location, std::string_view message);
  static ReadFailure misc(std::string text) { return {Kind::Misc, std::move(text)}; }
  static ReadFailure beyond(Bound bound, Kind kind, std::string text) {
    return {kind, std::move(text), bound};
  }
  friend bool operator==(const ReadFailure&, const ReadFailure&) = default;
};

// "ErrorClosed", "ErrorReset", "ErrorParse " + quoted text, "ErrorMisc " + quoted text.
std::string show(const ReadFailure& failure);

// A value or the ReadFailure that took its place.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}                // NOLINT(google-explicit-constructor)
  Result(ReadFailure failure) : v_(std::move(failure)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Requires: ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  // Requires: !ok().
  const ReadFailure& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, ReadFailure> v_;
};

// The failure value of an IoError met while reading: ECONNRESET gives ErrorReset, anything else
// ErrorMisc with the error's text.
ReadFailure readFailureOf(const IoError& error);

// Runs a reading step; a ReadError it throws becomes the failure value instead.
template <typename F>
auto guardReads(F&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const ReadError& e) {
    return readFailureOf(e);
  }
}

// The byte-level operations of one open connection.
class ConnFunctionsBundle {
 public:
  virtual ~ConnFunctionsBundle() = default;

  // n bytes, waiting for them; fewer only at the end of input.
  std::string connReadBlock(size_t n) {
    std::string out;
    connReadBlockAppend(out, n);
    return out;
  }
  // connReadBlock into the end of `out`; gives the number of bytes appended.
  virtual size_t connReadBlockAppend(std::string& out, size_t n) = 0;
  // One line: the bytes up to its LF, then "\n" (a CR before the LF stays). "" only at the end of input.
  // A line longer than kMaxLineLength throws ReadError.
  std::string connReadLine() { return connReadLineUpTo(kMaxLineLength); }
  // connReadLine for lines of at most maxLength bytes (with the LF); a longer one throws ReadError with
  // the code EMSGSIZE once maxLength bytes of it are buffered.
  virtual std::string connReadLineUpTo(size_t maxLength) = 0;
  // Hands bytes over for sending.
  virtual void connWrite(std::string_view bytes) = 0;
  // Pushes what was handed over onto the wire.
  virtual void connFlush() = 0;
  // connWrite of head, then of body, then connFlush; a socket sends them together.
  virtual void connWriteAll(std::string_view head, std::string_view body) {
    connWrite(head);
    connWrite(body);
    connFlush();
  }
  // Everything up to the end of input.
  virtual std::string connGetContents() = 0;
  // Ends the connection (TLS: after the close notification). Idempotent; never throws.
  virtual void connClose() noexcept = 0;
  // Whether the peer has already ended an idle connection (a server's keep-alive limit). Looks without
  // waiting and without consuming anything; call only while no answer is expected. Never throws.
  virtual bool connPeerClosed() noexcept { return false; }
  // From now until it is cleared (none), a wait for data ends at the deadline and the read throws
  // ReadError with the code ETIMEDOUT. Plain sockets (the browser side) keep it; a connection that the
  // browser-request reader never reads may ignore it.
  virtual void connSetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    (void)deadline;
  }

  static constexpr size_t kMaxLineLength = 1 << 20;
};

}  // namespace tarnwick

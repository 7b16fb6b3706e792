// The browser side of HTTP/1.1: reading one request from an accepted connection, writing one answer,
// closing the connection.
//
// One thread uses a browser connection at a time (the accept loop reads, the request thread answers).
// receiveHTTP never throws for malformed input: every problem with the peer's bytes, and every read
// failure of the socket (reset, time-out), is a ReadFailure value. respondHTTP and closeStream never throw.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/http_types.hpp"
#include "http/http_lowlevel_types.hpp"

namespace tarnwick {

struct RequestHead {
  std::vector<std::string> versionWords;  // the words after the target ("HTTP/1.1"), maybe none
  Method method;
  Uri uri;
  Headers headers;
};

// The bounds of one browser request. Browsers send heads of a few KiB (cookies included) and the game's
// forms are small, so these leave ample room while a stuck or hostile peer costs little.
inline constexpr std::chrono::seconds kRequestHeadTime{30};
inline constexpr size_t kMaxRequestHead = 64 * 1024;
inline constexpr size_t kMaxRequestBody = 64 * 1024 * 1024;

struct RequestBounds {
  // The whole head must have arrived kRequestHeadTime after this (none: after the call), however slowly
  // it trickles in.
  std::optional<std::chrono::steady_clock::time_point> start;
  std::chrono::milliseconds headTime = kRequestHeadTime;
  size_t maxHeadBytes = kMaxRequestHead;  // every byte of the head, line ends included
  size_t maxBodyBytes = kMaxRequestBody;  // the body's bytes (chunked: data and trailer lines)
};

// "30 s" for whole seconds, else "300 ms": the head time as failure texts and answers name it.
std::string headTimeText(std::chrono::milliseconds headTime);

// Reads the head (skipping empty lines before it), parses it, and reads the body as its headers frame
// it: none, Content-Length (its leading integer; fewer bytes when the connection ends first) or chunked
// (trailer headers appended). Failures: ErrorClosed when nothing but empty lines came,
// ErrorParse "receiveHTTP unrecognized Content-Length value", "receiveHTTP Unknown Transfer-Encoding",
// the failures of parseRequestHead, ErrorReset / ErrorMisc for socket read failures. Past a bound, with
// the failure's `bound` set: ErrorMisc "receiveHTTP request head not complete within N s",
// ErrorParse "receiveHTTP request head larger than N bytes", ErrorParse "receiveHTTP body larger than N
// bytes" (a Content-Length over the bound is refused before any of the body is read).
Result<HttpRequest> receiveHTTP(ConnFunctionsBundle& stream, const RequestBounds& bounds = {});

// The head lines as read (with their line ends). Brackets in the target are percent-encoded before it is
// parsed as a URI reference; a first version word other than "HTTP/1.1" puts "X-HTTP-Version" in front
// of the headers. Failure: ErrorParse "parseRequestHead Request command line parse failure: " + line.
Result<RequestHead> parseRequestHead(const std::vector<std::string>& lines);

// Writes "HTTP/1.1 " + code + " " + reason + CRLF, the headers in list order, CRLF, then the body, and
// pushes it onto the wire. Adds no header. Write failures are ignored.
void respondHTTP(ConnFunctionsBundle& stream, const HttpResponse& answer);

// The head bytes of an answer as respondHTTP writes them.
std::string responseHeadText(const HttpResponse& answer);

// Closes the connection and its socket.
void closeStream(ConnFunctionsBundle& stream);

}  // namespace tarnwick

// Connection channels: a persistent, pipelined HTTP/1.1 connection to the game server (or to the upstream
// proxy) behind an unbounded FIFO channel of request items.
//
// A caller puts a ConnChanItem on the channel and waits on the item's result cell (or has the result
// handed to the item's done). The putting thread writes the request on the current connection at once,
// without waiting for earlier answers (a put that meets another thread sending leaves its item to that
// thread, which sends the items in the order they were put); one reader thread per connection reads the
// answers in order and hands each item its result. At most 80 requests are
// written on one connection; the connection is replaced after the answer to the 80th, after a failed read
// or write, after an answer with "Connection: close", and (before a send) when neither its opening nor its
// last good answer lies within the idle limit (60 s). Requests still unanswered on a replaced connection
// are written again on the new one. When no connection can be made, the item being sent and every item
// waiting behind it in the channel are answered with the connection error; the next item tries to connect
// again. A replaced connection is closed, and its reader ends, once its last request is answered.
//
// An idle channel costs no thread and no descriptor: once nothing is in flight and the idle limit has
// passed, the reader closes the connection and ends; the next item put opens a new connection (the idle
// rule above). The only other thread, the builder of the first connection, ends once it is open and the
// items put meanwhile are sent.
//
// Every item put on the channel gets exactly one result. Nothing is printed except the "log_http:" lines of
// failed writes and reads. Any thread may put items on a channel; put does not throw, and may wait for a
// connection to open and for the writes of items put before. A channel lives while its request channel is
// held or one of its threads runs.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "core/concurrency.hpp"
#include "core/http_types.hpp"
#include "core/util_types.hpp"

namespace tarnwick {

class ConnFunctionsBundle;  // http/http_lowlevel_types.hpp

// The answer of one channel request: the request URI and the whole answer record (status code, reason,
// header pairs, body). body(), headers() and code() give the parts the page requests use.
struct ChanAnswer {
  Uri uri;
  HttpResponse response;

  const std::string& body() const { return response.body; }
  const Headers& headers() const { return response.headers; }
  const StatusCode& code() const { return response.code; }
};

// What an item's result cell receives: the failure, or the answer.
using ChanResult = std::variant<std::exception_ptr, ChanAnswer>;
using ChanResultCell = BlockingCell<ChanResult>;

// Receives an item's result in place of its result cell. It runs on a thread of the channel (the reader
// of the connection, or a sending thread when the item fails), possibly while the channel's state is
// held: it must neither block nor put on the same channel, and must not throw.
using ChanDone = std::function<void(ChanResult&&)>;

// A request item: (absolute request URI, request, empty result cell, context used for logging). With done
// set the result goes to done and the cell is not used.
struct ConnChanItem {
  Uri uri;
  HttpRequest request;
  std::shared_ptr<ChanResultCell> result;
  RefType ref;
  ChanDone done = nullptr;
};

// Knobs for tests; the defaults are the system's.
struct ConnChanOptions {
  // A connection whose reference time is older than this is not used for a new request.
  std::chrono::milliseconds idleLimit = std::chrono::seconds(60);
  // The clock of the reference times and the idle rule.
  std::function<TimePoint()> clock = [] { return WallClock::now(); };
  // The longest an idle thread waits before it looks at the clock again; a test clock that jumps needs it
  // short, the wall clock does not.
  std::chrono::milliseconds idleCheck = std::chrono::seconds(60);
  // Opens a connection to the target; the default is openTargetConnection.
  std::function<std::shared_ptr<ConnFunctionsBundle>(const std::string& target)> connect;
};

inline constexpr int kMaxRequestsPerConnection = 80;

// Returns at once; the first connection to the target ("http://host[:port]/" or "proxy://host[:port]/",
// port 80 by default) is opened in the background.
std::shared_ptr<RequestChan> openConnChan(const std::string& connectionTarget);
std::shared_ptr<RequestChan> openConnChan(const std::string& connectionTarget, ConnChanOptions options);

}  // namespace tarnwick

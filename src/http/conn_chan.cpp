#include "http/conn_chan.hpp"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/logging.hpp"
#include "core/show.hpp"
#include "http/http_lowlevel_client.hpp"
#include "http/http_lowlevel_conn.hpp"
#include "http/http_lowlevel_headers.hpp"

namespace tarnwick {

namespace {

// How writing an item went: the failure, or whether it was written and was the last one allowed.
struct SendOutcome {
  std::exception_ptr failure;
  bool written = false;
  bool was80th = false;
};

// Items travel between the senders, the queues and the readers by pointer: the requests behind a replaced
// connection are moved on cheaply, however many there are.
using ItemPtr = std::unique_ptr<ConnChanItem>;

struct InFlight {
  SendOutcome outcome;
  ItemPtr item;
};

// One TCP connection of a channel with its in-flight queue, write counter and reader.
struct Generation {
  explicit Generation(std::shared_ptr<ConnFunctionsBundle> connection) : conn(std::move(connection)) {}

  std::shared_ptr<ConnFunctionsBundle> conn;
  // Items in the order they were sent on this connection; an empty entry tells an idle reader to stop.
  Channel<std::optional<InFlight>> queue;
  std::atomic<int> writeCounter{0};
  // Items put on the queue and not yet answered by the reader. Changed only while the channel state is
  // taken, so it is the count of this generation alone.
  int inFlight = 0;
};

// The channel state: the connection new requests go to (none while no connection could be made) and its
// reference time (opened, or last good answer).
struct ChanState {
  std::shared_ptr<Generation> current;
  TimePoint refTime{};
};

struct ChanCore {
  ChanCore(std::string t, ConnChanOptions o) : target(std::move(t)), options(std::move(o)) {}

  std::string target;
  ConnChanOptions options;
  BlockingCell<ChanState> state;
  RequestChan requests;
};
using ChanPtr = std::shared_ptr<ChanCore>;

void readerLoop(const ChanPtr& ch, const std::shared_ptr<Generation>& gen);

// How long an idle thread waits before it looks at the clock again: until the idle limit would pass, at
// most idleCheck, at least a millisecond.
std::chrono::milliseconds idleWait(const ConnChanOptions& options, TimePoint::duration left) {
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(left);
  return std::clamp(wait, std::chrono::milliseconds(1),
                    std::max(options.idleCheck, std::chrono::milliseconds(1)));
}

void complete(ConnChanItem& item, ChanResult result) {
  if (item.done)
    item.done(std::move(result));
  else
    item.result->tryPut(std::move(result));
}

void fail(ConnChanItem& item, const std::exception_ptr& error) { complete(item, error); }

// Writes the request on the connection; a failure is printed as the "HTTP asking: " line and given back.
std::exception_ptr writeRequest(ConnFunctionsBundle& conn, const ConnChanItem& item) {
  try {
    log_http(item.ref, "HTTP asking: " + showUri(item.request.uri), [&] {
      conn.connWrite(requestHeadText(item.request));
      conn.connWrite(item.request.body);
      conn.connFlush();
    });
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
}

// Opens a new connection and starts its reader; gives it with its opening time.
std::pair<std::shared_ptr<Generation>, TimePoint> buildConnection(const ChanPtr& ch) {
  TimePoint openedAt = ch->options.clock();
  auto gen = std::make_shared<Generation>(ch->options.connect ? ch->options.connect(ch->target)
                                                              : openTargetConnection(ch->target));
  std::thread([ch, gen] { readerLoop(ch, gen); }).detach();
  return {gen, openedAt};
}

// Writes the item unless 80 requests were written on this connection already, and queues it for the
// reader whatever happened. Called only while the channel state is taken.
void sendItem(Generation& gen, ItemPtr item) {
  SendOutcome outcome;
  int n = ++gen.writeCounter;
  outcome.written = n <= kMaxRequestsPerConnection;
  outcome.was80th = n == kMaxRequestsPerConnection;
  if (outcome.written) outcome.failure = writeRequest(*gen.conn, *item);
  gen.inFlight += 1;
  gen.queue.put(InFlight{std::move(outcome), std::move(item)});
}

// Makes a new connection current; the old one stops once it has nothing left to answer.
// Throws the connection error, leaving the state as it was.
void replaceConnection(const ChanPtr& ch, ChanState& s) {
  auto [gen, openedAt] = buildConnection(ch);
  std::shared_ptr<Generation> old = std::exchange(s.current, std::move(gen));
  s.refTime = openedAt;
  if (old && old->inFlight == 0) old->queue.put(std::nullopt);
}

// The connection a new request goes to: the current one unless there is none, it has been idle too long,
// or the server has already ended it while idle (its keep-alive limit may be shorter than ours).
Generation& connectionForSending(const ChanPtr& ch, ChanState& s) {
  if (!s.current || ch->options.clock() - s.refTime > ch->options.idleLimit ||
      (s.current->inFlight == 0 && s.current->conn->connPeerClosed()))
    replaceConnection(ch, s);
  return *s.current;
}

// Sends the items on the connection new requests go to; when none can be made they all fail.
void sendAll(const ChanPtr& ch, ChanState& s, std::vector<ItemPtr>& items, bool forceNew) {
  if (items.empty() && !forceNew) return;
  try {
    if (forceNew) replaceConnection(ch, s);
    Generation& gen = forceNew ? *s.current : connectionForSending(ch, s);
    for (auto& item : items) sendItem(gen, std::move(item));
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    if (forceNew) s.current.reset();
    for (auto& item : items) fail(*item, error);
  }
}

// ----- Sending -------------------------------------------------------------------------------------------

// Fails the item whose connection could not be made and the items waiting behind it in the channel. All
// are taken before any is answered, so an item put after its caller saw a failure is sent afresh.
void failWithWaiting(ChanCore& ch, ConnChanItem& item, const std::exception_ptr& error) {
  std::vector<ConnChanItem> waiting;
  while (std::optional<ConnChanItem> next = ch.requests.tryTake()) waiting.push_back(std::move(*next));
  fail(item, error);
  for (auto& w : waiting) fail(w, error);
}

// Runs f on the taken channel state and puts the state back, also when f throws.
template <typename F>
auto withState(ChanCore& ch, F&& f) {
  ChanState s = ch.state.take();
  try {
    auto result = f(s);
    ch.state.put(std::move(s));
    return result;
  } catch (...) {
    ch.state.put(std::move(s));
    throw;
  }
}

// Sends every item waiting in the channel, on the thread of the put that found no sender at work (or of
// the builder, for the items put while the first connection was being opened). Items are sent in the
// order they were put; a put meanwhile only queues its item for this loop.
void sendWaiting(const ChanPtr& ch) {
  do {
    try {
      withState(*ch, [&](ChanState& s) {  // waits while a reader does its bookkeeping
        while (std::optional<ConnChanItem> next = ch->requests.tryTake()) {
          auto item = std::make_unique<ConnChanItem>(std::move(*next));
          Generation* gen = nullptr;
          try {
            gen = &connectionForSending(ch, s);
          } catch (...) {
            failWithWaiting(*ch, *item, std::current_exception());
            break;
          }
          sendItem(*gen, std::move(item));
        }
        return true;
      });
    } catch (...) {
      // Dropped: the next item goes on.
    }
  } while (!ch->requests.leaveIfEmpty());
}

// ----- The reader ----------------------------------------------------------------------------------------

ChanResult readResult(ConnFunctionsBundle& conn, InFlight& next) {
  if (next.outcome.failure) return next.outcome.failure;
  const ConnChanItem& item = *next.item;
  try {
    return log_http(item.ref, "HTTP reading: " + showUri(item.uri), [&]() -> ChanResult {
      Result<AnswerHead> head = log_http(item.ref, "HTTP head", [&] { return readAnswerHead(conn); });
      // The sender wrote the body with the head: an interim 1xx answer must not send it again.
      Result<HttpResponse> answer = log_http(item.ref, "HTTP body", [&] {
        return switchResponse(conn, true, true, std::move(head), item.request);
      });
      if (!answer)
        throw UserError("HTTP answer read failed for " + showUri(item.uri) + ": " + show(answer.failure()));
      return ChanAnswer{item.uri, std::move(answer).value()};
    });
  } catch (...) {
    return std::current_exception();
  }
}

bool asksToClose(const ChanResult& result) {
  const auto* answer = std::get_if<ChanAnswer>(&result);
  if (answer == nullptr) return false;
  const std::string* connection = findHeader(answer->headers(), "Connection");
  return connection != nullptr && *connection == "close";
}

// The items still queued on this connection behind the one just answered.
std::vector<ItemPtr> takeBehind(Generation& gen) {
  std::vector<ItemPtr> behind;
  behind.reserve(static_cast<size_t>(gen.inFlight));
  while (gen.inFlight > 0) {
    std::optional<InFlight> next = gen.queue.take();  // present: they were queued under the state
    gen.inFlight -= 1;
    if (next) behind.push_back(std::move(next->item));
  }
  return behind;
}

// Does the bookkeeping of the answer with the channel state taken, so that no request goes out on a
// connection that is about to be replaced, then delivers the result. Gives whether the reader goes on.
bool deliver(const ChanPtr& ch, const std::shared_ptr<Generation>& gen, InFlight& next, ChanResult result) {
  bool replace =
      next.outcome.was80th || std::holds_alternative<std::exception_ptr>(result) || asksToClose(result);
  auto bookkeeping = [&](ChanState& s) {
    bool current = s.current == gen;
    gen->inFlight -= 1;
    if (current && !replace) s.refTime = ch->options.clock();
    if (replace) {
      // The requests written behind go to a new connection; those of a connection superseded by the idle
      // rule go to the current one.
      std::vector<ItemPtr> behind = takeBehind(*gen);
      sendAll(ch, s, behind, current);
      return false;
    }
    // A superseded connection answers what it holds and then stops.
    return current || gen->inFlight > 0;
  };
  bool goOn = false;
  try {
    goOn = withState(*ch, bookkeeping);
  } catch (...) {
    complete(*next.item, std::move(result));
    throw;
  }
  complete(*next.item, std::move(result));
  return goOn;
}

void abandon(const ChanPtr& ch, const std::shared_ptr<Generation>& gen, const std::exception_ptr& error) {
  try {
    withState(*ch, [&](ChanState& s) {
      if (s.current == gen) s.current.reset();
      for (auto& item : takeBehind(*gen)) fail(*item, error);
      return true;
    });
  } catch (...) {
    // Nothing more can be done for them.
  }
}

// Called when the reader's queue stayed empty: a connection with nothing in flight that is no longer
// current, or is current and idle past the limit, is given up (no new request goes to it). Gives none
// then, else how long until it may be idle.
std::optional<TimePoint::duration> retireIfIdle(const ChanPtr& ch, const std::shared_ptr<Generation>& gen) {
  const ConnChanOptions& options = ch->options;
  return withState(*ch, [&](ChanState& s) -> std::optional<TimePoint::duration> {
    if (gen->inFlight > 0) return options.idleLimit;  // queued meanwhile: the reader takes it at once
    if (s.current != gen) return std::nullopt;
    auto idle = options.clock() - s.refTime;
    if (idle <= options.idleLimit) return options.idleLimit - idle;
    s.current.reset();
    return std::nullopt;
  });
}

void readerLoop(const ChanPtr& ch, const std::shared_ptr<Generation>& gen) {
  try {
    auto left = TimePoint::duration(ch->options.idleLimit);
    for (;;) {
      std::optional<std::optional<InFlight>> next = gen->queue.takeFor(idleWait(ch->options, left));
      if (!next) {
        std::optional<TimePoint::duration> stillUsed = retireIfIdle(ch, gen);
        if (!stillUsed) break;
        left = *stillUsed;
        continue;
      }
      if (!*next) break;
      ChanResult result = readResult(*gen->conn, **next);
      if (!deliver(ch, gen, **next, std::move(result))) break;
      left = ch->options.idleLimit;
    }
  } catch (...) {
    // Ends this reader without a line; its connection takes no more requests and what it holds fails.
    abandon(ch, gen, std::current_exception());
  }
  gen->conn->connClose();
}

// Opens the first connection, then sends what was put meanwhile.
void builder(const ChanPtr& ch) {
  ChanState s;
  try {
    auto [gen, openedAt] = buildConnection(ch);
    s.current = std::move(gen);
    s.refTime = openedAt;
  } catch (...) {
    // No connection yet: the first item tries again and fails with the error if it cannot connect.
  }
  ch->state.put(std::move(s));
  sendWaiting(ch);
}

}  // namespace

std::shared_ptr<RequestChan> openConnChan(const std::string& connectionTarget) {
  return openConnChan(connectionTarget, ConnChanOptions{});
}

std::shared_ptr<RequestChan> openConnChan(const std::string& connectionTarget, ConnChanOptions options) {
  auto ch = std::make_shared<ChanCore>(connectionTarget, std::move(options));
  // The putting thread sends; the channel knows itself only weakly (no cycle). The builder is the first
  // sender, so puts before the first connection is open return at once.
  ch->requests.consumeInPut([weak = std::weak_ptr<ChanCore>(ch)] { sendWaiting(ChanPtr(weak)); }, true);
  std::thread([ch] { builder(ch); }).detach();
  return std::shared_ptr<RequestChan>(ch, &ch->requests);
}

}  // namespace tarnwick

/*
 * Sends page requests through the session's connection channel or on one-shot connections, and
 * follows redirects on both paths. On the channel path sendChain puts an item whose callback is
 * completeRequest, which hands the page or the failure to the job's done; startChain turns that
 * callback into two waiting actions. A redirect enters the chain again, through startChain or, for
 * an absolute Location, through singlereqChain, and the redirect count travels along, so one bound
 * covers a chain that uses both. Channel requests share the session's current status cell and the
 * end time of the last answer, held in connRef.
 */
#include "http/http.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <memory>
#include <utility>
#include <variant>

#include "core/console.hpp"
#include "core/logging.hpp"
#include "core/show.hpp"
#include "core/thread_cache.hpp"
#include "core/util.hpp"
#include "http/conn_chan.hpp"
#include "http/http_lowlevel_client.hpp"
#include "http/http_lowlevel_headers.hpp"

namespace tarnwick {

namespace {

using PageResult = std::pair<PageTriple, std::shared_ptr<StatusCell>>;
using PageResultCell = BlockingCell<std::variant<std::exception_ptr, std::shared_ptr<const PageResult>>>;
// Receives the result of a request chain: the failure, or the page with the load's status cell.
using ChainDone = std::function<void(std::variant<std::exception_ptr, PageResult>&&)>;

Uri resolveAgainst(const Uri& base, const Uri& ref) {
  Uri absolute;
  if (!boost::urls::resolve(base, ref, absolute))
    throw InternalError("cannot resolve " + showUri(ref) + " against " + showUri(base));
  return absolute;
}

// Looks at the first element only, so 304 counts as a redirect like 302 and, when redirects are
// followed, fails without a Location.
bool isRedirect(const StatusCode& code) { return code[0] == 3; }

// Keeps order and duplicates, so several Set-Cookie headers of one answer all survive.
Headers headersNamed(const Headers& headers, std::initializer_list<std::string_view> names) {
  Headers kept;
  for (const auto& h : headers) {
    if (std::find(names.begin(), names.end(), h.first) != names.end()) kept.push_back(h);
  }
  return kept;
}

Headers concat(Headers front, const Headers& back) {
  front.insert(front.end(), back.begin(), back.end());
  return front;
}

// `redirects` counts the redirects already followed. The first request runs with 0; a redirect
// answer at 19 is still followed by a request with 20, and a redirect answer to that one throws. A
// chain thus makes at most 21 requests.
void checkRedirectBound(int redirects, const Uri& at) {
  if (redirects >= kMaxRedirects)
    throw UserError("too many redirects: gave up after " + std::to_string(kMaxRedirects) + " at " +
                    showUri(at));
}

// A Location that is not an absolute URI, as a URI reference; one with blanks is read again with "+" in
// their place after the warning line.
Uri parseLocation(const std::string& location, const std::string& warning) {
  if (auto ref = boost::urls::parse_uri_reference(location)) return Uri(*ref);
  consoleLine(warning);
  std::string plussed = location;
  std::replace(plussed.begin(), plussed.end(), ' ', '+');
  // The parse result only points into `plussed`, a local, so the text must be copied into a Uri
  // before returning.
  if (auto ref = boost::urls::parse_uri_reference(plussed)) return Uri(*ref);
  throw UserError("invalid Location in a redirect: " + showString(location));
}

// Gives nothing for text without a scheme, such as "/main", and for text that does not parse, such
// as one with a blank. Both callers then turn to parseLocation.
std::optional<Uri> absoluteLocation(const std::string& location) {
  if (auto uri = boost::urls::parse_uri(location)) return Uri(*uri);
  return std::nullopt;
}

// Declared ahead because the calls form a cycle: sendChain leads to completeRequest, then
// followRedirect, which calls startChain and so sendChain again.
PageTriple singlereqChain(const Uri& uri, const std::optional<Params>& params, const SingleReqTarget& target,
                          bool noRedirect, int redirects);
PageRequest startChain(const RefType& ref, const Uri& uri, const std::optional<Params>& params,
                       bool statusFlag, int redirects);
void sendChain(const RefType& ref, const Uri& uri, const std::optional<Params>& params, bool statusFlag,
               int redirects, ChainDone done);

// ----- Completing a request ------------------------------------------------------------------------------

// The text of a request's http-log line: its URI, then its parameters when it has some. Made when the
// request starts, so the job holds this text instead of a copy of the parameters.
std::string timingText(const Uri& uri, const std::optional<Params>& params) {
  std::string text = showUri(uri);
  if (!params) return text;
  return showPairLists({&*params}, "password", text + ' ');
}

// Requests are pipelined, so the span starts at the later of this request's start and the previous
// answer's end. With t0 = 10.0, prev = 10.4 and end = 10.5 it covers 0.1 s, not 0.5 s. The old end
// must be read before the new one is written, or the time spent on this answer would be lost.
void logTiming(const RefType& ref, std::string text, TimePoint t0) {
  const ConnectionType& conn = refConnection(ref);
  TimePoint end = WallClock::now();
  TimePoint prev = conn.connRef->read();
  conn.connRef->write(end);
  log_http_time(ref, std::move(text), std::max(t0, prev), end);
}

// Blocks until the rest of the chain is answered, so it must not run on the connection's reader:
// that thread may have to deliver the very answer awaited here.
PageResult followRedirect(const RefType& ref, ChanAnswer answer, const std::shared_ptr<StatusCell>& status,
                          bool statusFlag, int redirects) {
  const std::string* location = findHeader(answer.headers(), "Location");
  if (location == nullptr) throw InternalError("Error parsing redirect: No location header");
  checkRedirectBound(redirects, answer.uri);
  const ConnectionType& conn = refConnection(ref);
  if (std::optional<Uri> remote = absoluteLocation(*location)) {
    consoleLine("DEBUG ==> remote redirected " + showUri(answer.uri) + " => " + showUri(*remote));
    SingleReqTarget target{conn.cookie, conn.userAgent, conn.baseUri};
    // The one-shot chain starts no status retrieval, so the page keeps the status cell of the
    // request that was redirected.
    return {singlereqChain(*remote, std::nullopt, target, false, redirects + 1), status};
  }
  Uri reference = parseLocation(
      *location, "VYR SERVER BUG: parse failure, invalid URL from server: " + showString(*location));
  Headers kept = headersNamed(answer.headers(), {"Location", "Set-Cookie"});
  // With statusFlag set this request makes another status cell and makes it the session's current
  // one. The caller therefore gets nextStatus, not `status`.
  PageRequest next = startChain(ref, reference, std::nullopt, statusFlag, redirects + 1);
  PageTriple page = next.first();
  std::shared_ptr<StatusCell> nextStatus = next.second();
  // Each level puts its own redirect's headers in front, so for A to B to C the page carries those
  // of A, then B, then all of C's.
  page.headers = concat(std::move(kept), page.headers);
  return {std::move(page), std::move(nextStatus)};
}

// State of one request from the send to its result. It is held by shared_ptr because the item's
// callback is a copyable std::function and because the thread following a redirect outlives that
// callback.
struct RequestJob {
  RefType ref;
  Uri uri;
  Uri absolute;
  std::string timingText;
  bool statusFlag = false;
  int redirects = 0;
  TimePoint t0;
  std::shared_ptr<StatusCell> status;
  ChainDone done;
};

// Call only from inside a catch block; elsewhere std::current_exception() is null and done would
// receive an empty failure.
void doneWithFailure(const RequestJob& job) { job.done(std::current_exception()); }

// The channel's result of the request: a plain answer is the page, right here on the connection's reader;
// a redirect is followed on a thread of its own, since it waits for further answers.
void completeRequest(const std::shared_ptr<RequestJob>& job, ChanResult&& result) {
  try {
    if (auto* failure = std::get_if<std::exception_ptr>(&result))
      throw HttpRequestException(job->absolute, *failure);
    ChanAnswer& answer = std::get<ChanAnswer>(result);
    logTiming(job->ref, std::move(job->timingText), job->t0);
    if (!isRedirect(answer.code())) {
      PageTriple page{std::move(answer.response.body), std::move(answer.uri),
                      std::move(answer.response.headers)};
      // done must not throw: an exception from it would land in the catch below and call done a
      // second time.
      job->done(PageResult(std::move(page), job->status));
      return;
    }
    // The new thread needs its own try, since the outer catch cannot see its exceptions; the outer
    // one still covers a failure to start the thread. `mutable` lets the captured answer be moved
    // on.
    forkThread([job, answer = std::move(answer)]() mutable {
      try {
        job->done(followRedirect(job->ref, std::move(answer), job->status, job->statusFlag, job->redirects));
      } catch (...) {
        doneWithFailure(*job);
      }
    });
  } catch (...) {
    doneWithFailure(*job);
  }
}

// Starts the status retrieval into the load's new, empty status cell; without one the cell holds none, and
// the first status getter that asks fetches the status.
void startStatusRetrieval(const RefType& ref, const std::shared_ptr<StatusCell>& cell, const Uri& uri) {
  try {
    ref.processingstuff().statusRetrieval(ref, cell, "dl:" + showUri(uri));
  } catch (...) {
    // Without a value, readers of this cell would wait forever. The exception stops here because
    // the page request is already on its way and can still succeed.
    cell->tryPut(std::nullopt);
  }
}

// Both actions read the same cell without emptying it, so they may be called in either order and
// more than once, and both rethrow a failure. The first returns a copy of the page.
PageRequest actionsOf(std::shared_ptr<PageResultCell> cell) {
  auto result = [cell] {
    auto value = cell->read();
    if (auto* failure = std::get_if<std::exception_ptr>(&value)) std::rethrow_exception(*failure);
    return std::get<std::shared_ptr<const PageResult>>(std::move(value));
  };
  return {[result] { return result()->first; }, [result] { return result()->second; }};
}

// The order matters. The status cell and the job must be complete before the put, since the
// callback may run on the reader before put returns. The status retrieval starts only after the
// put, so that its request goes behind the page's.
void sendChain(const RefType& ref, const Uri& uri, const std::optional<Params>& params, bool statusFlag,
               int redirects, ChainDone done) {
  const ConnectionType& conn = refConnection(ref);
  const SessionDataType& session = refSessionData(ref);
  std::shared_ptr<StatusCell> status;
  if (statusFlag) {
    status = std::make_shared<StatusCell>();  // filled by the status retrieval
    session.statusMVars->write(status);
  } else {
    // Takes the cell that is current at the time of sending; a load started later does not change
    // what this page is given.
    status = session.statusMVars->read();
  }
  // The values follow the field order of RequestJob. The start time is taken before the put, so
  // waiting in the channel or for a connection counts towards t0.
  auto job = std::make_shared<RequestJob>(RequestJob{ref, uri, resolveAgainst(conn.baseUri, uri),
                                                     timingText(uri, params), statusFlag, redirects,
                                                     WallClock::now(), status, std::move(done)});
  auto [absolute, request] = mkRequest(conn.userAgent, conn.cookie, job->absolute, params, true);
  conn.requestChan->put(
      ConnChanItem{std::move(absolute), std::move(request), nullptr, ref,
                   [job](ChanResult&& result) { completeRequest(job, std::move(result)); }});
  if (statusFlag) startStatusRetrieval(ref, status, uri);
}

// The cell is filled once by the callback. The page sits behind a shared_ptr to const, so reading
// the cell copies a pointer, not the body.
PageRequest startChain(const RefType& ref, const Uri& uri, const std::optional<Params>& params,
                       bool statusFlag, int redirects) {
  auto cell = std::make_shared<PageResultCell>();
  sendChain(ref, uri, params, statusFlag, redirects,
            [cell](std::variant<std::exception_ptr, PageResult>&& r) {
              if (auto* failure = std::get_if<std::exception_ptr>(&r))
                cell->put(*failure);
              else
                cell->put(std::make_shared<const PageResult>(std::get<PageResult>(std::move(r))));
            });
  return actionsOf(std::move(cell));
}

// ----- One-shot requests ---------------------------------------------------------------------------------

std::string setCookieName(std::string_view value) {
  // "SID=abc; path=/" is cut to "SID=abc" and then to "SID". When a separator is absent, find
  // gives npos and substr takes the rest.
  std::string_view pair = value.substr(0, value.find(';'));
  return std::string(trimBlanks(pair.substr(0, pair.find('='))));
}

void printRedirectDebug(const OneShotAnswer& answer, const std::optional<std::string>& cookie) {
  consoleLine("  DEBUG singlereq gotpage: " + showUri(answer.uri));
  consoleLine("    hdrs: " + show(withoutCookieValues(answer.headers)));
  consoleLine("    constructed cookie: " + (cookie ? cookieNames(*cookie) : std::string()));
}

PageTriple singlereqChain(const Uri& uri, const std::optional<Params>& params, const SingleReqTarget& target,
                          bool noRedirect, int redirects) {
  // The base URI stays the same along the chain, so a relative Location is resolved here, in the
  // next call, against the target's base.
  Uri absolute = resolveAgainst(target.baseUri, uri);
  OneShotAnswer answer = doHTTPreq(mkRequest(target.userAgent, target.cookie, absolute, params, true));
  if (noRedirect || !isRedirect(answer.code))
    return {std::move(answer.body), std::move(answer.uri), std::move(answer.headers)};

  const std::string* location = findHeader(answer.headers, "Location");
  if (location == nullptr) throw InternalError("Error parsing redirect: No location header");
  checkRedirectBound(redirects, answer.uri);
  std::optional<std::string> cookie = target.cookie;
  if (const std::string* setCookie = findHeader(answer.headers, "Set-Cookie")) {
    consoleLine("set-cookie_single: " + setCookieName(*setCookie));
    // Cuts off the attributes: "SID=abc; path=/" is sent on as "SID=abc". It replaces the previous
    // cookie as a whole; without a Set-Cookie the previous one is sent again.
    cookie = setCookie->substr(0, setCookie->find(';'));
  }
  printRedirectDebug(answer, cookie);
  std::optional<Uri> next = absoluteLocation(*location);
  if (!next)
    next =
        parseLocation(*location, "parse failure, invalid URL received from server: " + showString(*location) +
                                     " [Server bug, shout at Tamb or Rellisk!]");
  SingleReqTarget nextTarget{cookie, target.userAgent, target.baseUri};
  PageTriple page = singlereqChain(*next, std::nullopt, nextTarget, false, redirects + 1);
  // Only Set-Cookie is carried over here, while followRedirect also keeps Location.
  page.headers = concat(headersNamed(answer.headers, {"Set-Cookie"}), page.headers);
  return page;
}

}  // namespace

PageRequest startPageRequest(const RefType& ref, const Uri& uri, const std::optional<Params>& params,
                             bool statusFlag) {
  return startChain(ref, uri, params, statusFlag, 0);
}

void requestPage(const RefType& ref, const Uri& uri, PageDone done) {
  // Goes to sendChain directly, without a result cell, so no thread has to wait for a plain
  // answer. The status cell that comes with the page is dropped.
  sendChain(ref, uri, std::nullopt, false, 0,
            [done = std::move(done)](std::variant<std::exception_ptr, PageResult>&& r) {
              if (auto* failure = std::get_if<std::exception_ptr>(&r))
                done(*failure);
              else
                done(std::move(std::get<PageResult>(r).first));
            });
}

PageTriple singlereq(const Uri& uri, const std::optional<Params>& params, const SingleReqTarget& target,
                     bool noRedirect) {
  return singlereqChain(uri, params, target, noRedirect, 0);
}

PageTriple httpsSinglereq(const Uri& uri, const std::optional<Params>& params,
                          const SingleReqTarget& target) {
  Uri absolute = resolveAgainst(target.baseUri, uri);
  OneShotAnswer answer = doHTTPSreq(mkRequest(target.userAgent, target.cookie, absolute, params, true));
  return {std::move(answer.body), std::move(answer.uri),
          headersNamed(answer.headers, {"Location", "Set-Cookie"})};
}

std::string cookieNames(const std::string& cookie) {
  std::string names;
  std::string_view rest = cookie;
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string_view pair = trimBlanks(rest.substr(0, semi));
    // The npos case must be handled apart: npos + 1 wraps to 0, so substr would return the same
    // text and the loop would never end.
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    // Skips empty pieces, so "a=1;; b=2;" gives "a; b" without stray separators.
    if (pair.empty()) continue;
    if (!names.empty()) names += "; ";
    names += trimBlanks(pair.substr(0, pair.find('=')));
  }
  return names;
}

Headers withoutCookieValues(const Headers& headers) {
  Headers shown = headers;
  for (auto& [name, value] : shown) {
    // setCookieName returns a new string, so assigning it to the text it was read from is fine.
    if (name == "Set-Cookie") value = setCookieName(value);
  }
  return shown;
}

}  // namespace tarnwick

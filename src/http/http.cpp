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

Uri resolveAgainst(const Uri& base, const Uri& ref) {
  Uri absolute;
  if (!boost::urls::resolve(base, ref, absolute))
    throw InternalError("cannot resolve " + showUri(ref) + " against " + showUri(base));
  return absolute;
}

bool isRedirect(const StatusCode& code) { return code[0] == 3; }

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
  if (auto ref = boost::urls::parse_uri_reference(plussed)) return Uri(*ref);
  throw UserError("invalid Location in a redirect: " + showString(location));
}

std::optional<Uri> absoluteLocation(const std::string& location) {
  if (auto uri = boost::urls::parse_uri(location)) return Uri(*uri);
  return std::nullopt;
}

PageTriple singlereqChain(const Uri& uri, const std::optional<Params>& params, const SingleReqTarget& target,
                          bool noRedirect, int redirects);
PageRequest startChain(const RefType& ref, const Uri& uri, const std::optional<Params>& params,
                       bool statusFlag, int redirects);

// ----- The request worker ---------------------------------------------------------------------------------

ChanAnswer awaitChannel(ChanResultCell& cell, const Uri& uri, const Uri& absolute) {
  ChanResult result = [&] {
    try {
      return cell.take();
    } catch (...) {
      consoleLine("httpreq read exception for " + std::string(uri.encoded_path()) + ": " +
                  currentExceptionText());
      throw;
    }
  }();
  if (auto* failure = std::get_if<std::exception_ptr>(&result))
    throw HttpRequestException(absolute, *failure);
  return std::get<ChanAnswer>(std::move(result));
}

// The text of a request's http-log line: its URI, then its parameters when it has some. Made when the
// request starts, so the job holds this text instead of a copy of the parameters.
std::string timingText(const Uri& uri, const std::optional<Params>& params) {
  std::string text = showUri(uri);
  if (!params) return text;
  return showPairLists({&*params}, "password", text + ' ');
}

void logTiming(const RefType& ref, std::string text, TimePoint t0) {
  const ConnectionType& conn = refConnection(ref);
  TimePoint end = WallClock::now();
  TimePoint prev = conn.connRef->read();
  conn.connRef->write(end);
  log_http_time(ref, std::move(text), std::max(t0, prev), end);
}

PageResult followRedirect(const RefType& ref, ChanAnswer answer, const std::shared_ptr<StatusCell>& status,
                          bool statusFlag, int redirects) {
  const std::string* location = findHeader(answer.headers(), "Location");
  if (location == nullptr) throw InternalError("Error parsing redirect: No location header");
  checkRedirectBound(redirects, answer.uri);
  const ConnectionType& conn = refConnection(ref);
  if (std::optional<Uri> remote = absoluteLocation(*location)) {
    consoleLine("DEBUG ==> remote redirected " + showUri(answer.uri) + " => " + showUri(*remote));
    SingleReqTarget target{conn.cookie, conn.userAgent, conn.baseUri};
    return {singlereqChain(*remote, std::nullopt, target, false, redirects + 1), status};
  }
  Uri reference = parseLocation(
      *location, "VYR SERVER BUG: parse failure, invalid URL from server: " + showString(*location));
  Headers kept = headersNamed(answer.headers(), {"Location", "Set-Cookie"});
  PageRequest next = startChain(ref, reference, std::nullopt, statusFlag, redirects + 1);
  PageTriple page = next.first();
  std::shared_ptr<StatusCell> nextStatus = next.second();
  page.headers = concat(std::move(kept), page.headers);
  return {std::move(page), std::move(nextStatus)};
}

struct RequestJob {
  RefType ref;
  Uri uri;
  Uri absolute;
  std::string timingText;
  bool statusFlag = false;
  int redirects = 0;
  TimePoint t0;
  std::shared_ptr<ChanResultCell> channelCell;
  std::shared_ptr<StatusCell> status;
};

PageResult httpreq(RequestJob job) {
  ChanAnswer answer = awaitChannel(*job.channelCell, job.uri, job.absolute);
  logTiming(job.ref, std::move(job.timingText), job.t0);
  if (!isRedirect(answer.code())) {
    PageTriple page{std::move(answer.response.body), std::move(answer.uri),
                    std::move(answer.response.headers)};
    return {std::move(page), job.status};
  }
  return followRedirect(job.ref, std::move(answer), job.status, job.statusFlag, job.redirects);
}

void startStatusRetrieval(const RefType& ref, const Uri& uri) {
  forkThread([ref, label = "dl:" + showUri(uri)] {
    try {
      waitForStatus(ref, label);
    } catch (const ConnectionException& e) {
      consoleLine("status retrieval connection error: " + e.textForm());
    } catch (...) {
      // Ends the status thread; the page request is not affected.
    }
  });
}

PageRequest actionsOf(std::shared_ptr<PageResultCell> cell) {
  auto result = [cell] {
    auto value = cell->read();
    if (auto* failure = std::get_if<std::exception_ptr>(&value)) std::rethrow_exception(*failure);
    return std::get<std::shared_ptr<const PageResult>>(std::move(value));
  };
  return {[result] { return result()->first; }, [result] { return result()->second; }};
}

PageRequest startChain(const RefType& ref, const Uri& uri, const std::optional<Params>& params,
                       bool statusFlag, int redirects) {
  const ConnectionType& conn = refConnection(ref);
  const SessionDataType& session = refSessionData(ref);
  std::shared_ptr<StatusCell> status;
  if (statusFlag) {
    status = std::make_shared<StatusCell>(std::optional<StatusPair>());
    session.statusMVars->write(status);
  } else {
    status = session.statusMVars->read();
  }
  RequestJob job{ref,
                 uri,
                 resolveAgainst(conn.baseUri, uri),
                 timingText(uri, params),
                 statusFlag,
                 redirects,
                 WallClock::now(),
                 std::make_shared<ChanResultCell>(),
                 std::move(status)};
  auto [absolute, request] = mkRequest(conn.userAgent, conn.cookie, job.absolute, params, true);
  conn.requestChan->put(ConnChanItem{std::move(absolute), std::move(request), job.channelCell, ref});

  auto cell = std::make_shared<PageResultCell>();
  forkThread([job = std::move(job), cell]() mutable {
    try {
      cell->put(std::make_shared<const PageResult>(httpreq(std::move(job))));
    } catch (...) {
      cell->put(std::current_exception());
    }
  });
  if (statusFlag) startStatusRetrieval(ref, uri);
  return actionsOf(std::move(cell));
}

// ----- One-shot requests ---------------------------------------------------------------------------------

std::string setCookieName(std::string_view value) {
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
  page.headers = concat(headersNamed(answer.headers, {"Set-Cookie"}), page.headers);
  return page;
}

}  // namespace

PageRequest startPageRequest(const RefType& ref, const Uri& uri, const std::optional<Params>& params,
                             bool statusFlag) {
  return startChain(ref, uri, params, statusFlag, 0);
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
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    if (pair.empty()) continue;
    if (!names.empty()) names += "; ";
    names += trimBlanks(pair.substr(0, pair.find('=')));
  }
  return names;
}

Headers withoutCookieValues(const Headers& headers) {
  Headers shown = headers;
  for (auto& [name, value] : shown) {
    if (name == "Set-Cookie") value = setCookieName(value);
  }
  return shown;
}

}  // namespace tarnwick

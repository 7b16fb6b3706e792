// Session page requests and one-shot requests.
//
// startPageRequest sends a request for a path of the game on the session's connection channel, follows
// redirects (relative ones through the session channel, absolute ones with singlereq), writes the
// request's HTTP timing line and, when asked, starts the session's status retrieval (the context's
// statusRetrieval, right behind the page request). A plain answer is made the page on the connection's
// reader as it arrives; a redirect is followed on a thread of its own. It returns as soon as the request
// is written (or queued) with two actions that wait for the result. singlereq and httpsSinglereq send one
// request on a connection of their own (doHTTPreq / doHTTPSreq), without a session channel. A redirect
// chain longer than kMaxRedirects fails with a UserError naming the URI where it stopped. Console lines
// never show a cookie's value.
//
// Any thread may call these. Failures reach the caller through the actions of startPageRequest (a channel
// failure as HttpRequestException, others unchanged) and directly from singlereq/httpsSinglereq
// (the one-shot requests' UserError, connection errors, UserError for a Location that does not parse,
// InternalError for a redirect without Location).
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/util_types.hpp"

namespace tarnwick {

inline constexpr int kMaxRedirects = 20;

// The rawGetPage of the standard page functions. `uri` is resolved against the session's base URI.
// With statusFlag a new status cell becomes the session's current one and a status retrieval starts;
// otherwise the current cell is given with the page. Requires: the context has its otherstuff.
PageRequest startPageRequest(const RefType& ref, const Uri& uri, const std::optional<Params>& params,
                             bool statusFlag);

// What a page request hands on: the failure (as the page action raises it), or the page.
using PageDone = std::function<void(std::variant<std::exception_ptr, PageTriple>&&)>;

// startPageRequest without status retrieval and without parameters, handing the result to done instead of
// to waiting actions: done runs on the connection's reader for a plain answer (so it must not block), on
// the thread that follows a redirect otherwise.
void requestPage(const RefType& ref, const Uri& uri, PageDone done);

// Who a one-shot request is sent as: the cookie (none for no Cookie header), the user agent, and the base
// URI relative URIs are resolved against.
struct SingleReqTarget {
  std::optional<std::string> cookie;
  std::string userAgent;
  Uri baseUri;
};

// One request with doHTTPreq; params make it a form POST. Unless noRedirect, a redirect is followed with
// the cookie its Set-Cookie gives, and the Set-Cookie headers of each redirect are put in front of the
// final page's headers.
PageTriple singlereq(const Uri& uri, const std::optional<Params>& params, const SingleReqTarget& target,
                     bool noRedirect);

// One request with doHTTPSreq; redirects are not followed. The page's headers are only its Location and
// Set-Cookie ones, in answer order (the login's redirect target and cookies).
PageTriple httpsSinglereq(const Uri& uri, const std::optional<Params>& params, const SingleReqTarget& target);

// Names of the cookies of a Cookie header text ("a=1; b=2" gives "a; b").
std::string cookieNames(const std::string& cookie);
// The header pairs with every Set-Cookie value replaced by its cookie's name.
Headers withoutCookieValues(const Headers& headers);

}  // namespace tarnwick

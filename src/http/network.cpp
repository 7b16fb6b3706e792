/*
 * Sends one-shot login forms, GETs and POSTs without a cookie, and gives back the answer page or
 * just its body. The logins go through singlereq or httpsSinglereq with a target stripped of its
 * cookie; the simple requests are built by mkRequest and run by doHTTPreq.
 */
#include "http/network.hpp"

#include <optional>
#include <utility>

#include "core/console.hpp"
#include "core/show.hpp"
#include "http/http.hpp"
#include "http/http_lowlevel_client.hpp"

namespace tarnwick {

namespace {

// Repeated Set-Cookie pairs are kept, each in its place.
Headers locationAndCookies(const Headers& headers) {
  Headers kept;
  for (const auto& h : headers) {
    if (h.first == "Location" || h.first == "Set-Cookie") kept.push_back(h);
  }
  return kept;
}

SingleReqTarget withoutCookie(const LoginTarget& target) {
  return SingleReqTarget{std::nullopt, target.userAgent, target.baseUri};
}

}  // namespace

PageTriple postLogin(const Uri& uri, const Params& form, const LoginTarget& target) {
  consoleLine("posting login!");
  PageTriple page = singlereq(uri, form, withoutCookie(target), true);
  page.headers = locationAndCookies(page.headers);
  return page;
}

PageTriple postHttpsLogin(const Uri& uri, const Params& form, const LoginTarget& target) {
  consoleLine("posting https login!");
  PageTriple page = httpsSinglereq(uri, form, withoutCookie(target));
  // This console line gets cookie names only, while the returned page keeps its headers.
  consoleLine("response: " + showUri(page.uri) + " | " + show(withoutCookieValues(page.headers)));
  consoleLine("response: " + page.body);
  return page;
}

std::string simpleGetReq(const std::string& userAgent, const Uri& uri) {
  // The absent form makes this a GET; simplePostReq passes one.
  return doHTTPreq(mkRequest(userAgent, std::nullopt, uri, std::nullopt, true)).body;
}

std::string simplePostReq(const std::string& userAgent, const Uri& uri, const Params& form) {
  return doHTTPreq(mkRequest(userAgent, std::nullopt, uri, form, true)).body;
}

}  // namespace tarnwick

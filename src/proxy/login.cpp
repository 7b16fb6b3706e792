/*
 * Logs a player in to the game server and prepares the game session that belongs to the new
 * cookie. loginHandler posts the form, joins the cookies of the answer into one text and, if there
 * are any, lets completeLogin load the character's data before the browser is redirected. The
 * posted answer is kept until the end, because each way out sends its body or headers on to the
 * browser.
 */
#include "proxy/login.hpp"

#include <utility>

#include "core/console.hpp"
#include "core/show.hpp"
#include "core/util.hpp"
#include "game/api.hpp"
#include "game/settings_copy.hpp"
#include "http/http.hpp"
#include "http/network.hpp"
#include "proxy/answers.hpp"
#include "proxy/ascension_logs.hpp"
#include "proxy/page_fetch.hpp"
#include "proxy/page_handler.hpp"

namespace tarnwick {

namespace {

std::string showPath(const Uri& uri) { return showString(uri.encoded_path()); }

std::string showHeaders(const Headers& headers) { return show(withoutCookieValues(headers)); }

// The form goes over plain HTTP only when its first "password" field is present and empty.
PageTriple postLoginForm(const Uri& uri, const Params& form, const RefType& newRef) {
  const ConnectionType& connection = refConnection(newRef);
  LoginTarget target{newRef, connection.userAgent, connection.baseUri};
  // A form without any "password" field gives no value here, which differs from an empty one, so
  // it takes the https branch.
  if (firstParam(form, "password") == std::optional<std::string>("")) {
    consoleLine("Logging in...");
    return postLogin(uri, form, target);
  }
  consoleLine("Logging in over https...");
  return postHttpsLogin(uri, form, target);
}

void printLoginAnswer(const Uri& uri, const PageTriple& login, const RefType& newRef,
                      const std::optional<std::string>& cookie) {
  consoleLine("Login fetch " + showPath(uri) + ", gave " + showPath(login.uri));
  consoleLine("  DEBUG hdrs: " + showHeaders(login.headers));
  consoleLine("DEBUG old_cookie: " + showCookieNames(refConnection(newRef).cookie));
  consoleLine("new_cookie: " + showCookieNames(cookie));
  consoleLine("DEBUG hdrs: " + showHeaders(login.headers));
}

// State check, character facts, settings copy and log compression in the game session the new cookie
// names (the job's own session may be another character's, so it is left alone); the redirect.
HttpResponse completeLogin(const RefType& ref, const std::string& cookie, const PageTriple& login) {
  // Built from the job's own ref and the new cookie, so everything below must use ref3; newRef may
  // still belong to another character.
  RefType ref3 = makeRef(ref.globalstuff.sessionContext(ref, cookie));
  consoleLine("login.php getting state");
  // The first call that needs the new session to work: if it throws, no settings are loaded and no
  // log compression starts, and loginHandler answers with the login page.
  ApiInfo info = getApiInfo(ref3);
  std::string charname = info.charname();
  long long ascension = info.ascension();
  consoleLine("New login: (" + show(getSessionId(cookie)) + "," + showUri(refConnection(ref3).baseUri) + "," +
              showString(charname) + "," + std::to_string(ascension) + ")");
  consoleLine("Logging in as " + charname + " (ascension " + std::to_string(ascension) + ")");
  std::optional<std::string> loaded = loadActionbarData(ref3);
  consoleLine("  loaded settings: " + loaded.value_or("nothing"));
  startLogCompression(charname, ascension);
  consoleLine("login.php redirect");
  consoleLine("  DEBUG hdrs: " + showHeaders(login.headers));
  consoleLine("  DEBUG pt: " + login.body);
  return make_redirect_response(login.body, login.headers);
}

}  // namespace

// "a=1; path=/" followed by "b=2" gives "a=1; b=2". A value without ";" is taken whole, since
// substr accepts npos as a length.
std::optional<std::string> newLoginCookie(const Headers& loginHeaders) {
  std::optional<std::string> cookie;
  for (const auto& [name, value] : loginHeaders) {
    if (name != "Set-Cookie") continue;
    if (cookie)
      *cookie += "; ";
    else
      cookie.emplace();
    *cookie += value.substr(0, value.find(';'));
  }
  return cookie;
}

std::string showCookieNames(const std::optional<std::string>& cookie) {
  if (!cookie) return "Nothing";
  // Wrapped in an optional again so that show writes the "Just" form, matching the "Nothing"
  // above.
  return show(std::optional<std::string>(cookieNames(*cookie)));
}

HttpResponse loginHandler(const Uri& uri, const Params& form, const RefType& ref, const RefType& newRef,
                          const std::optional<Params>& params) {
  // Stands outside the try block on purpose: without an answer from the server there is no page to
  // fall back on.
  PageTriple login = postLoginForm(uri, form, newRef);
  std::optional<std::string> cookie = newLoginCookie(login.headers);
  printLoginAnswer(uri, login, newRef, cookie);
  // Without a cookie there is no session to prepare, so the server's answer is printed like an
  // ordinary page under newRef.
  if (!cookie) {
    consoleLine("Error: No cookie from logging in!");
    consoleLine("  headers: " + showHeaders(login.headers));
    consoleLine("  url: " + showUri(login.uri));
    return handlereq(newRef, uri, login.uri, login.headers, params, std::move(login.body));
  }
  // completeLogin takes login by const reference, so body and headers are still whole in the
  // handler. The headers carry the new cookies, so the browser receives them even when the
  // preparation fails.
  try {
    return completeLogin(ref, *cookie, login);
  } catch (...) {
    consoleLine("Error: Failed to log in. Exception: " + currentExceptionText());
    return make_html_response(login.body, login.headers);
  }
}

}  // namespace tarnwick

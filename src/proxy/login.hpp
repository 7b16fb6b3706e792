// The forwarded login: a "/login.php" POST from the browser is not proxied like a page. The form goes to
// the game server as it is (over plain HTTP when its "password" field is present and empty, over TLS
// otherwise), the new session cookie is built from the answer's Set-Cookie headers, and the game session
// that cookie names is found or made as for a request carrying it (the browser may still have sent the
// cookie of another character, whose session is left as it was). In that session the state is checked
// and loaded, the settings copy on the game server is taken up, the compression of the character's
// finished ascension logs starts on a thread of its own, and the browser gets a redirect carrying the
// game server's headers (its Location and cookies).
//
// The console lines show cookie names only, never their values; the form (the password) is neither
// printed nor kept.
//
// Runs in a page job. A failure of the login request itself passes on (the job is answered 500);
// once a cookie was obtained every later failure is printed and answered with the game server's login
// page and its headers (status 200).
#pragma once

#include <optional>
#include <string>

#include "core/http_types.hpp"
#include "core/util_types.hpp"

namespace tarnwick {

// Every header named exactly "Set-Cookie", in order, cut before its first ";" and joined with "; ";
// none when there is no such header.
std::optional<std::string> newLoginCookie(const Headers& loginHeaders);

// The text form of an optional cookie text with its values left out: "Just " + the quoted cookie names
// joined by "; ", or "Nothing".
std::string showCookieNames(const std::optional<std::string>& cookie);

// Requires: `ref` is the job's own context (its sessionContext set) and `newRef` the one the state check
// made of it; `form` is the job's form parameters (also given as `params`, as handlereq takes them).
HttpResponse loginHandler(const Uri& uri, const Params& form, const RefType& ref, const RefType& newRef,
                          const std::optional<Params>& params);

}  // namespace tarnwick

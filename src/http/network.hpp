// Requests that do not go through a game session's connection channel: the forwarded login form, over
// plain HTTP (postLogin) or TLS (postHttpsLogin), and the simple GET and POST of the data-file downloads
// and the log upload (simpleGetReq, simplePostReq). None of them sends a session cookie or follows a
// redirect.
//
// Any thread may call these. Failures of the one-shot requests (connection errors, TLS errors, the
// "doHTTPreq [...]" / "doHTTPSreq [...]" user errors) pass on unchanged.
#pragma once

#include <string>

#include "core/util_types.hpp"

namespace tarnwick {

// Where a login goes: the context (not used here), the user agent sent as "User-Agent", and the base URI
// a relative login URI is resolved against.
struct LoginTarget {
  RefType ref;
  std::string userAgent;
  Uri baseUri;
};

// Prints "posting login!" and POSTs the form pairs unchanged, in order. The result's headers are the
// answer's Location and Set-Cookie pairs in answer order; an answer of any status is returned.
PageTriple postLogin(const Uri& uri, const Params& form, const LoginTarget& target);

// Prints "posting https login!", POSTs over TLS, prints the answer's URI and its Location and Set-Cookie
// pairs (cookie names only) and its body after "response: ". The result's headers are those pairs, in
// answer order, as postLogin gives them.
PageTriple postHttpsLogin(const Uri& uri, const Params& form, const LoginTarget& target);

// The body of the answer to a GET of the absolute URI, whatever its status.
std::string simpleGetReq(const std::string& userAgent, const Uri& uri);
// The same for a form POST of the pairs.
std::string simplePostReq(const std::string& userAgent, const Uri& uri, const Params& form);

}  // namespace tarnwick

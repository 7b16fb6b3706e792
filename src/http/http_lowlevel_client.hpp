// The game-server side of HTTP/1.1: building requests, their text form, reading answers (status table,
// chunked bodies, bodies read to the end), and the one-shot requests over plain HTTP and TLS.
//
// mkRequest and requestHeadText are pure. readAnswerHead and switchResponse read (and for 1xx/417
// answers write) on the connection given; callers serialise their use of one connection. They give read
// problems as ReadFailure values; write failures throw IoError. doHTTPreq/doHTTPSreq own their
// connection; any thread may call them. They throw UserError "doHTTPreq [...]" / "doHTTPSreq [...]" for
// a failed answer read (after printing "doHTTPreq: ..." / "doHTTPSreq: ..."), and pass on connection
// failures (look-up, connect, TLS) unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/http_types.hpp"
#include "core/util_types.hpp"
#include "http/http_lowlevel_types.hpp"

namespace tarnwick {

using UriRequest = std::pair<Uri, HttpRequest>;

// GET (no params) or form POST with the headers User-Agent, Cookie (when given), Content-Type and
// Content-Length (POST only), then Host (the URI's host, ":" port when it has one). With forProxy the
// request line carries the absolute URI, otherwise its path and query. Requires: uri is absolute.
UriRequest mkRequest(std::string_view userAgent, const std::optional<std::string>& cookie, const Uri& uri,
                     const std::optional<Params>& params, bool forProxy);

// application/x-www-form-urlencoded: letters, digits and "-._~" as they are, blank as "+", every other
// byte as "%XX".
std::string formEncode(std::string_view text);
// The form encoding with another set of bytes kept as they are: blank as "+", every other byte not
// `kept` as "%XX"; appended to `out`.
void appendFormEncoded(std::string& out, std::string_view text, bool (*kept)(unsigned char));
// The pairs form-encoded as name "=" value, joined by "&", in their order.
std::string formEncodePairs(const Params& params);

// Request line ("/" put in front of an empty or relative path), the headers, the empty line.
std::string requestHeadText(const HttpRequest& request);

struct AnswerHead {
  StatusCode code{};
  std::string reason;
  Headers headers;
};

// Lines up to a line that is exactly CR LF, parsed as status line and headers. Failures: ErrorClosed
// when the connection ends first; ErrorParse "readAnswerHead Response status line parse failure: ...".
Result<AnswerHead> readAnswerHead(ConnFunctionsBundle& conn);

// Reads the rest of the answer whose head was read: 1xx (but 101) continue to the next head, 417 is
// retried once, 101/204/205/304 and answers to HEAD have no body, others are framed by chunking,
// Content-Length, or the end of the connection ("WARNING! No content-length header!" is printed).
// `bodySent` says whether the request body has already been written: an interim 1xx answer writes it
// only when it has not been, neither before nor with a retried request.
Result<HttpResponse> switchResponse(ConnFunctionsBundle& conn, bool allowRetry, bool bodySent,
                                    Result<AnswerHead> head, const HttpRequest& request);

// (request URI, body, header pairs, status code).
struct OneShotAnswer {
  Uri uri;
  std::string body;
  Headers headers;
  StatusCode code{};
};

// Over TLS when TARNWICK_USE_PROXY_SERVER is unset and the scheme is "https"; otherwise one plain
// connection (to the proxy when the variable is set) with "Connection: close".
OneShotAnswer doHTTPreq(const UriRequest& request);
// Over TLS to the request's host on port 443, whatever the scheme, port and proxy setting.
OneShotAnswer doHTTPSreq(const UriRequest& request);

// doHTTPSreq to another port: the part of it that tests can run without port 443.
OneShotAnswer doHTTPSreqOnPort(const UriRequest& request, int port);

}  // namespace tarnwick

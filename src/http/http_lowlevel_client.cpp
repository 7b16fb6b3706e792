/*
 * Builds HTTP/1.1 requests as text, sends them and reads the answers. A one-shot request goes
 * through exchange: head and body are written and flushed, readAnswerHead collects the answer's
 * head, and switchResponse decides by the status code whether to read another head, retry, or take
 * a body. Read problems travel as Result failures up to sendOneShot or doHTTPSreqOnPort, which
 * close the connection first and then turn them into a UserError.
 */
#include "http/http_lowlevel_client.hpp"

#include <algorithm>

#include "core/console.hpp"
#include "core/read.hpp"
#include "core/show.hpp"
#include "core/util.hpp"
#include "http/http_lowlevel_conn.hpp"
#include "http/http_lowlevel_headers.hpp"
#include "http/http_lowlevel_tls.hpp"

namespace tarnwick {

namespace {

// What switchResponse does with the head just read: Continue and Retry lead to a further head, the
// others end its loop.
enum class Step { Continue, Retry, Done, ExpectEntity, DieHorribly };

// The order of the tests matters: 101 must be caught before the other 1xx codes, and 204, 205, 304
// and 417 before the general range. The digits {4, 1, 7} give 417, which is Retry while allowRetry
// holds and afterwards an ordinary answer with a body. A first digit of 0 or above 5 ends in
// DieHorribly.
Step nextStep(const Method& method, const StatusCode& code, bool allowRetry) {
  int a = code[0];
  int n = a * 100 + code[1] * 10 + code[2];
  if (n == 101) return Step::Done;
  if (a == 1) return Step::Continue;
  if (n == 204 || n == 205 || n == 304) return Step::Done;
  if (n == 417 && allowRetry) return Step::Retry;
  if (a >= 2 && a <= 5) return method.kind == MethodKind::HEAD ? Step::Done : Step::ExpectEntity;
  return Step::DieHorribly;
}

std::string codeDigits(const StatusCode& code) {
  std::string out;
  for (int d : code) out += std::to_string(d);
  return out;
}

// A run of blanks counts as one separator, so no word is empty: "HTTP/1.1  200 OK" gives three
// words.
std::vector<std::string> splitWords(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  while ((i = line.find_first_not_of(" \t", i)) != std::string_view::npos) {
    size_t end = line.find_first_of(" \t", i);
    if (end == std::string_view::npos) end = line.size();
    words.emplace_back(line.substr(i, end - i));
    i = end;
  }
  return words;
}

// The first word is not examined; the second must be exactly three digits. "HTTP/1.1 404 Not
// Found" gives the code {4, 0, 4} and the reason "Not Found", its words rejoined by single blanks.
// A line without a reason leaves it empty.
Result<AnswerHead> parseStatusLine(std::string_view line) {
  std::vector<std::string> words = splitWords(line);
  // One branch is a temporary, so the whole expression is one too, and the const reference keeps
  // it alive to the end of the function.
  const std::string& code = words.size() >= 2 ? words[1] : std::string();
  bool digits =
      code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits)
    return ReadFailure::parse("readAnswerHead", "Response status line parse failure: " + std::string(line));
  AnswerHead head;
  head.code = {code[0] - '0', code[1] - '0', code[2] - '0'};
  for (size_t i = 2; i < words.size(); ++i) {
    if (i > 2) head.reason += ' ';
    head.reason += words[i];
  }
  return head;
}

// The body of an answer that has one, framed by its headers.
Result<std::string> readEntity(ConnFunctionsBundle& conn, Headers& headers) {
  // Looked up before Content-Length, so the transfer coding wins when an answer carries both.
  // Trailer fields read after the chunks are added to `headers`.
  if (const std::string* te = findHeader(headers, "Transfer-Encoding")) {
    return readTransferCodedBody(conn, "switchResponse", *te, headers);
  }
  std::string body;
  if (const std::string* length = findHeader(headers, "Content-Length")) {
    std::optional<long long> n = read_maybe<long long>(*length);
    // A negative length is refused before the cast to size_t, which would turn -1 into the largest
    // possible size.
    if (!n || *n < 0) return ReadFailure::parse("switchResponse", "unrecognized content-length value");
    conn.connReadBlockAppend(body, static_cast<size_t>(*n));
    return body;
  }
  consoleLine("WARNING! No content-length header!");
  return conn.connGetContents();
}

[[noreturn]] void failOneShot(std::string_view label, const ReadFailure& failure) {
  std::string text = show(failure);
  consoleLine(std::string(label) + ": " + text);
  throw UserError(std::string(label) + " [" + text + "]");
}

// Gives back the URI as the caller passed it, not the one in the request, which mkRequest may have
// cut down to path and query. The reason text is dropped.
OneShotAnswer answerOf(const UriRequest& request, HttpResponse&& answer) {
  return OneShotAnswer{request.first, std::move(answer.body), std::move(answer.headers), answer.code};
}

// Writes the request, reads its answer. The request body goes out with the head.
Result<HttpResponse> exchange(ConnFunctionsBundle& conn, const HttpRequest& request) {
  conn.connWrite(requestHeadText(request));
  conn.connWrite(request.body);
  conn.connFlush();
  // The first true allows one retry after 417; the second says the body is already written, so a
  // "100 Continue" does not send it again.
  return switchResponse(conn, true, true, readAnswerHead(conn), request);
}

// One plain request on its own connection, closed after the answer.
OneShotAnswer sendOneShot(const UriRequest& request, const std::optional<std::string>& proxy) {
  std::optional<std::pair<std::string, int>> target;
  if (proxy) {
    target = authorityHostPort("proxy://" + *proxy + "/");
  } else if (const std::string* host = findHeader(request.second.headers, "Host")) {
    target = parseHostPort(*host);
  } else {
    target = authorityHostPort(request.first.buffer());
  }
  if (!target) throw InternalError("doHTTPreq: no host and port to connect to for " + showUri(request.first));
  // Works on a copy, as the caller's request is const. The old Connection header goes first so
  // that "close" stands alone; the server then ends the connection after its answer, which also
  // marks the end of a body sent without a length.
  HttpRequest closing = request.second;
  std::erase_if(closing.headers, [](const Header& h) { return h.first == "Connection"; });
  closing.headers.emplace_back("Connection", "close");
  std::shared_ptr<SocketStream> conn = openTCPConnection(target->first, target->second);
  Result<HttpResponse> answer = exchange(*conn, closing);
  // Closed before the result is looked at, so a failed read closes the connection as well.
  conn->connClose();
  if (!answer) failOneShot("doHTTPreq", answer.failure());
  return answerOf(request, std::move(answer).value());
}

}  // namespace

// `kept` is asked before the blank rule, so a set that keeps the blank leaves it as it is. Going
// through unsigned char keeps c >> 4 within 0 to 15 for bytes from 0x80 up: the UTF-8 bytes C3 A9
// become "%C3%A9".
void appendFormEncoded(std::string& out, std::string_view text, bool (*kept)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (kept(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

namespace {

bool keptInFormEncoding(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Must follow the same rules as appendFormEncoded with this set: "a b&" counts 1 + 1 + 1 + 3 = 6,
// the length of "a+b%26".
size_t formEncodedSize(std::string_view text) {
  size_t size = 0;
  for (unsigned char c : text) size += keptInFormEncoding(c) || c == ' ' ? 1 : 3;
  return size;
}

}  // namespace

std::string formEncode(std::string_view text) {
  std::string out;
  out.reserve(formEncodedSize(text));
  appendFormEncoded(out, text, keptInFormEncoding);
  return out;
}

// Sized first and written in place: a large form becomes its body in one buffer of the exact size.
std::string formEncodePairs(const Params& params) {
  size_t size = 0;
  // The 2 stands for "=" and "&". The first pair has no "&", so a=1 and b=2 reserve 8 bytes for
  // the 7 of "a=1&b=2".
  for (const auto& [name, value] : params) size += formEncodedSize(name) + formEncodedSize(value) + 2;
  std::string out;
  out.reserve(size);
  for (const auto& [name, value] : params) {
    // Even a pair with empty name and value writes "=", so `out` is empty only before the first
    // pair.
    if (!out.empty()) out += '&';
    appendFormEncoded(out, name, keptInFormEncoding);
    out += '=';
    appendFormEncoded(out, value, keptInFormEncoding);
  }
  return out;
}

// The first member of the result keeps the full URI even when the request's own loses its origin;
// doHTTPreq needs the scheme from it, and sendOneShot the host when there is no Host header.
// Params that are given but empty still make a POST, with Content-Length 0.
UriRequest mkRequest(std::string_view userAgent, const std::optional<std::string>& cookie, const Uri& uri,
                     const std::optional<Params>& params, bool forProxy) {
  HttpRequest request;
  request.uri = uri;
  request.headers.emplace_back("User-Agent", std::string(userAgent));
  if (cookie) request.headers.emplace_back("Cookie", *cookie);
  if (params) {
    request.method = Method{MethodKind::POST, {}};
    request.body = formEncodePairs(*params);
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.headers.emplace_back("Content-Length", std::to_string(request.body.size()));
  }
  if (!findHeader(request.headers, "Host")) {
    std::string host(uri.encoded_host());
    if (uri.has_port() && !uri.port().empty()) (host += ':') += uri.port();
    request.headers.emplace_back("Host", std::move(host));
  }
  if (!forProxy) {  // origin form: path and query only
    request.uri.remove_origin();
  }
  return {uri, std::move(request)};
}

std::string requestHeadText(const HttpRequest& request) {
  const Uri& uri = request.uri;
  std::string text = methodWord(request.method);
  text += ' ';
  if (uri.has_scheme()) (text += uri.scheme()) += ':';
  if (uri.has_authority()) (text += "//") += uri.encoded_authority();
  if (uri.encoded_path().empty() || uri.encoded_path().front() != '/') text += '/';
  text += uri.encoded_path();
  if (uri.has_query()) (text += '?') += uri.encoded_query();
  text += " HTTP/1.1\r\n";
  for (const auto& [name, value] : request.headers) {
    text += name;
    text += ": ";
    text += value;
    text += "\r\n";
  }
  text += "\r\n";
  return text;
}

Result<AnswerHead> readAnswerHead(ConnFunctionsBundle& conn) {
  return guardReads([&]() -> Result<AnswerHead> {
    std::vector<std::string> lines;
    for (;;) {
      std::string line = conn.connReadLine();
      // Lines keep their line end, so an empty string can only mean the end of input, not a blank
      // line.
      if (line.empty()) return ReadFailure::closed();
      if (line == "\r\n") break;
      lines.push_back(std::move(line));
    }
    // A blank line with no status line before it is reported like a closed connection.
    if (lines.empty()) return ReadFailure::closed();
    Result<AnswerHead> head = parseStatusLine(withoutLineEnd(lines[0]));
    if (!head) return head;
    Result<Headers> headers = parseHeaderLines(lines, 1);
    if (!headers) return headers.failure();
    head->headers = std::move(headers).value();
    return head;
  });
}

// Each pass judges the current `head`, and a step that needs another replaces it and loops, so the
// failure test at the top covers the first head and every later one. With bodySent false, a 100
// followed by a 200 writes the body once, reads the second head, then reads the entity.
Result<HttpResponse> switchResponse(ConnFunctionsBundle& conn, bool allowRetry, bool bodySent,
                                    Result<AnswerHead> head, const HttpRequest& request) {
  return guardReads([&]() -> Result<HttpResponse> {
    for (;;) {
      if (!head) return head.failure();
      switch (nextStep(request.method, head->code, allowRetry)) {
        case Step::Continue:
          if (!bodySent) {
            conn.connWrite(request.body);
            conn.connFlush();
            bodySent = true;
          }
          head = readAnswerHead(conn);
          continue;
        case Step::Retry: {
          // The 417 answer's own body is read first, so the next head starts where the retry's does.
          Result<std::string> refused = readEntity(conn, head->headers);
          if (!refused) return refused.failure();
          conn.connWrite(requestHeadText(request));
          conn.connWrite(request.body);
          conn.connFlush();
          // A second 417 is then treated as the final answer and returned with its body.
          allowRetry = false;
          bodySent = true;  // went with the retried head: a later interim answer must not send it again
          head = readAnswerHead(conn);
          continue;
        }
        case Step::Done:
          return HttpResponse{head->code, std::move(head->reason), std::move(head->headers), {}};
        case Step::DieHorribly:
          return ReadFailure::parse("Invalid response:",
                                    "Response code " + codeDigits(head->code) + " not recognised");
        case Step::ExpectEntity: {
          Result<std::string> body = readEntity(conn, head->headers);
          if (!body) return body.failure();
          return HttpResponse{head->code, std::move(head->reason), std::move(head->headers),
                              std::move(body).value()};
        }
      }
    }
  });
}

OneShotAnswer doHTTPreq(const UriRequest& request) {
  std::optional<std::string> proxy = getEnvSetting("TARNWICK_USE_PROXY_SERVER");
  // The scheme is taken from the pair's first URI because the request's own may have lost it. With
  // a proxy set, "https" URIs take the plain path to the proxy too.
  if (!proxy && request.first.scheme() == "https") return doHTTPSreq(request);
  return sendOneShot(request, proxy);
}

OneShotAnswer doHTTPSreqOnPort(const UriRequest& request, int port) {
  SslConnection conn(openTlsSession(tlsHostOfRequest(request.second), port));
  Result<HttpResponse> answer = exchange(conn, request.second);
  conn.connClose();  // the close notification
  if (!answer) failOneShot("doHTTPSreq", answer.failure());
  return answerOf(request, std::move(answer).value());
}

OneShotAnswer doHTTPSreq(const UriRequest& request) { return doHTTPSreqOnPort(request, 443); }

}  // namespace tarnwick

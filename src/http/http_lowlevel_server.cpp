/*
 * Turns the bytes of a browser connection into an HttpRequest and writes the answer back.
 * receiveHTTP reads the head lines under a time and a size bound, has parseRequestHead turn them
 * into method, URI and headers, and then lets those headers decide how much body to read. The
 * order matters because the stream hands out its bytes once, so the body starts where the head
 * reader stopped. Problems pass from step to step as failure values, while write errors of an
 * answer are dropped.
 */
#include "http/http_lowlevel_server.hpp"

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <utility>

#include "http/http_lowlevel_headers.hpp"

namespace tarnwick {

namespace {

constexpr std::array<std::pair<std::string_view, MethodKind>, 8> kMethods = {{
    {"HEAD", MethodKind::HEAD},
    {"PUT", MethodKind::PUT},
    {"GET", MethodKind::GET},
    {"POST", MethodKind::POST},
    {"DELETE", MethodKind::DELETE},
    {"OPTIONS", MethodKind::OPTIONS},
    {"TRACE", MethodKind::TRACE},
    {"CONNECT", MethodKind::CONNECT},
}};

// The comparison is case-sensitive: "GET" gives the known kind, while "get" falls through to
// Custom and keeps its spelling.
Method methodOf(const std::string& word) {
  for (const auto& [name, kind] : kMethods) {
    if (word == name) return Method{kind, {}};
  }
  return Method{MethodKind::Custom, word};
}

// A run of blanks counts as one separator, so " GET   /a " gives just "GET" and "/a", and a blank
// line gives no words.
std::vector<std::string> splitWords(std::string_view line) {
  std::vector<std::string> words;
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t i = 0;
  while ((i = line.find_first_not_of(kSpace, i)) != std::string_view::npos) {
    size_t end = line.find_first_of(kSpace, i);
    if (end == std::string_view::npos) end = line.size();
    words.emplace_back(line.substr(i, end - i));
    i = end;
  }
  return words;
}

// URI syntax allows raw brackets only around an IP literal host, so the parser would refuse
// "/a[1]"; it becomes "/a%5B1%5D".
std::string escapeBrackets(std::string_view target) {
  std::string out;
  out.reserve(target.size());
  for (char c : target) {
    if (c == '[') {
      out += "%5B";
    } else if (c == ']') {
      out += "%5D";
    } else {
      out += c;
    }
  }
  return out;
}

// The head: lines up to an empty line or the end of input, after skipping empty lines before it; all of
// them at most maxBytes. A longer head throws ReadError EMSGSIZE.
std::vector<std::string> readHeadLines(ConnFunctionsBundle& stream, size_t maxBytes) {
  std::vector<std::string> lines;
  for (;;) {
    // maxBytes is what remains of the budget: after a 40-byte line, a head bounded at 100 bytes
    // has 60 left. Skipped empty lines use it up too.
    std::string line = stream.connReadLineUpTo(maxBytes);
    maxBytes -= line.size();
    if (line.empty()) return lines;  // end of input
    if (isBareLineEnd(line)) {
      if (lines.empty()) continue;
      return lines;
    }
    lines.push_back(std::move(line));
  }
}

// The head lines, within the time and size bounds; the stream's read deadline is cleared on the way out.
Result<std::vector<std::string>> readBoundedHead(ConnFunctionsBundle& stream, const RequestBounds& bounds) {
  auto start = bounds.start.value_or(std::chrono::steady_clock::now());
  stream.connSetReadDeadline(start + bounds.headTime);
  // The destructor runs on every way out, the rethrow included, so the head's deadline does not
  // cut short the body read that follows.
  struct ClearDeadline {
    ConnFunctionsBundle& stream;
    ~ClearDeadline() { stream.connSetReadDeadline(std::nullopt); }
  } clear{stream};
  try {
    return readHeadLines(stream, bounds.maxHeadBytes);
  } catch (const ReadError& e) {
    if (e.code() == EMSGSIZE)
      return ReadFailure::beyond(
          ReadFailure::Bound::HeadSize, ReadFailure::Kind::Parse,
          "receiveHTTP request head larger than " + std::to_string(bounds.maxHeadBytes) + " bytes");
    // ETIMEDOUT also comes from the stream's own I/O timeout, so the clock decides whether the
    // head's time is really up.
    if (e.code() == ETIMEDOUT && std::chrono::steady_clock::now() >= start + bounds.headTime)
      return ReadFailure::beyond(
          ReadFailure::Bound::HeadTime, ReadFailure::Kind::Misc,
          "receiveHTTP request head not complete within " + headTimeText(bounds.headTime));
    throw;
  }
}

// Transfer-Encoding wins over Content-Length when both are present. With neither, nothing is read
// and the body is empty, since waiting for the end of input would hang on a browser that keeps its
// connection open.
Result<std::string> readBody(ConnFunctionsBundle& stream, Headers& headers, size_t maxBody) {
  if (const std::string* te = findHeader(headers, "Transfer-Encoding")) {
    return readTransferCodedBody(stream, "receiveHTTP", *te, headers, maxBody);
  }
  std::string body;
  if (const std::string* length = findHeader(headers, "Content-Length")) {
    std::optional<long long> n = leadingInteger(*length);
    if (!n) return ReadFailure::parse("receiveHTTP", "unrecognized Content-Length value");
    // The sign is tested before the cast, because a negative number would turn into a huge
    // unsigned one; "-5" therefore reads as no body.
    if (*n > 0 && static_cast<unsigned long long>(*n) > maxBody)
      return ReadFailure::beyond(ReadFailure::Bound::BodySize, ReadFailure::Kind::Parse,
                                 "receiveHTTP body larger than " + std::to_string(maxBody) + " bytes");
    if (*n > 0) stream.connReadBlockAppend(body, static_cast<size_t>(*n));
  }
  return body;
}

}  // namespace

std::string headTimeText(std::chrono::milliseconds headTime) {
  if (headTime.count() % 1000 == 0) return std::to_string(headTime.count() / 1000) + " s";
  return std::to_string(headTime.count()) + " ms";
}

Result<RequestHead> parseRequestHead(const std::vector<std::string>& lines) {
  if (lines.empty()) return ReadFailure::closed();
  std::string_view first = withoutLineEnd(lines[0]);
  auto failure = [&] {
    return ReadFailure::parse("parseRequestHead",
                              "Request command line parse failure: " + std::string(first));
  };
  std::vector<std::string> words = splitWords(first);
  if (words.size() < 2) {
    if (first.empty()) return ReadFailure::closed();
    return failure();
  }
  // The parsed result is a view into this string, so target must stay alive until head.uri has
  // been built.
  std::string target = escapeBrackets(words[1]);
  auto uri = boost::urls::parse_uri_reference(target);
  if (!uri) return failure();
  RequestHead head;
  head.method = methodOf(words[0]);
  head.uri = Uri(*uri);
  head.versionWords.assign(words.begin() + 2, words.end());
  Result<Headers> headers = parseHeaderLines(lines, 1);
  if (!headers) return headers.failure();
  // Goes in before the parsed headers, so findHeader meets this entry ahead of one of the same
  // name sent by the browser.
  if (!head.versionWords.empty() && head.versionWords[0] != "HTTP/1.1") {
    head.headers.emplace_back("X-HTTP-Version", head.versionWords[0]);
  }
  for (auto& h : headers.value()) head.headers.push_back(std::move(h));
  return head;
}

Result<HttpRequest> receiveHTTP(ConnFunctionsBundle& stream, const RequestBounds& bounds) {
  return guardReads([&]() -> Result<HttpRequest> {
    Result<std::vector<std::string>> lines = readBoundedHead(stream, bounds);
    if (!lines) return lines.failure();
    Result<RequestHead> head = parseRequestHead(lines.value());
    if (!head) return head.failure();
    // Chunked trailers are appended to head->headers here, so this must come before the headers
    // are moved into the request.
    Result<std::string> body = readBody(stream, head->headers, bounds.maxBodyBytes);
    if (!body) return body.failure();
    return HttpRequest{std::move(head->uri), std::move(head->method), std::move(head->headers),
                       std::move(body).value()};
  });
}

std::string responseHeadText(const HttpResponse& answer) {
  std::string head = "HTTP/1.1 ";
  // The code is held digit by digit: 4, 0, 4 gives "404". Each must be 0 to 9 to come out as a
  // digit.
  for (int digit : answer.code) head += static_cast<char>('0' + digit);
  head += ' ';
  head += answer.reason;
  head += "\r\n";
  for (const auto& [name, value] : answer.headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

void respondHTTP(ConnFunctionsBundle& stream, const HttpResponse& answer) {
  try {
    stream.connWriteAll(responseHeadText(answer), answer.body);
  } catch (...) {
    // the browser went away; nothing to tell it
  }
}

void closeStream(ConnFunctionsBundle& stream) { stream.connClose(); }

}  // namespace tarnwick

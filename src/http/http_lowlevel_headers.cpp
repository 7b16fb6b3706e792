/*
 * Parses the parts of an HTTP message that come after its first line, and gives words to methods
 * and read failures. Header names are compared without regard to case and stored in the spelling
 * of a fixed table. readTransferCodedBody lets readChunkedBody collect the chunks, which hands
 * over to readTrailers at the zero chunk; one limit, maxBody, covers chunk data and trailer lines
 * together. Malformed text comes back as a ReadFailure value, while exceptions from the connection
 * pass through unless a trailer line has broken that limit.
 */
#include "http/http_lowlevel_headers.hpp"

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>

#include "core/show.hpp"

namespace tarnwick {

namespace {

// The array size has to change with the list. A name taken out without lowering it would leave an
// empty entry at the end, which matches an empty header name.
constexpr std::array<std::string_view, 51> kKnownHeaders = {"Cache-Control",
                                                            "Connection",
                                                            "Date",
                                                            "Pragma",
                                                            "Transfer-Encoding",
                                                            "Upgrade",
                                                            "Via",
                                                            "Accept",
                                                            "Accept-Charset",
                                                            "Accept-Encoding",
                                                            "Accept-Language",
                                                            "Authorization",
                                                            "Cookie",
                                                            "Expect",
                                                            "From",
                                                            "Host",
                                                            "If-Modified-Since",
                                                            "If-Match",
                                                            "If-None-Match",
                                                            "If-Range",
                                                            "If-Unmodified-Since",
                                                            "Max-Forwards",
                                                            "Proxy-Authorization",
                                                            "Range",
                                                            "Referer",
                                                            "User-Agent",
                                                            "Age",
                                                            "Location",
                                                            "Proxy-Authenticate",
                                                            "Public",
                                                            "Retry-After",
                                                            "Server",
                                                            "Set-Cookie",
                                                            "TE",
                                                            "Trailer",
                                                            "Vary",
                                                            "Warning",
                                                            "WWW-Authenticate",
                                                            "Allow",
                                                            "Content-Base",
                                                            "Content-Encoding",
                                                            "Content-Language",
                                                            "Content-Length",
                                                            "Content-Location",
                                                            "Content-MD5",
                                                            "Content-Range",
                                                            "Content-Type",
                                                            "ETag",
                                                            "Expires",
                                                            "Last-Modified",
                                                            "Content-Transfer-Encoding"};

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, so bytes from 0x80 up must
    // pass through unsigned char.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The -1 for any other character is what ends the number in chunkSize.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The leading hexadecimal number of a chunk-size line (extensions after ";" are ignored).
std::optional<size_t> chunkSize(std::string_view line) {
  // Trimming also takes off the line end. "1A;name=x" is read as 1, then 1 * 16 + 10 = 26, and
  // stops at the ";".
  line = trimBlanks(line);
  size_t value = 0;
  size_t digits = 0;
  for (char c : line) {
    int v = hexValue(c);
    if (v < 0) break;
    // Tested before the shift, while the top four bits must still be free. With a 64-bit size_t,
    // sixteen F digits pass and a seventeenth is refused.
    if (value > (SIZE_MAX >> 4)) return std::nullopt;  // would overflow
    value = (value << 4) | static_cast<size_t>(v);
    ++digits;
  }
  // A line without a digit must not count as 0, since a zero size ends the body.
  if (digits == 0) return std::nullopt;
  return value;
}

ReadFailure bodyTooLarge(std::string_view location, size_t maxBody) {
  return ReadFailure::beyond(
      ReadFailure::Bound::BodySize, ReadFailure::Kind::Parse,
      std::string(location) + " body larger than " + std::to_string(maxBody) + " bytes");
}

// Trailer lines up to an empty line; the lines before it at most `budget` bytes.
Result<bool> readTrailers(ConnFunctionsBundle& conn, std::string_view location, Headers& trailers,
                          size_t budget, size_t maxBody) {
  std::vector<std::string> lines;
  for (;;) {
    // When less budget is left than the longest allowed line, the read itself is limited, so an
    // oversized line is not first read in full. The added 2 leave room for the closing line end
    // even with a budget of 0.
    bool bounded = budget < ConnFunctionsBundle::kMaxLineLength;
    std::string line;
    try {
      line = conn.connReadLineUpTo(bounded ? budget + 2 : ConnFunctionsBundle::kMaxLineLength);  // + "\r\n"
    } catch (const ReadError& e) {
      // Under the tightened limit a line that is too long means the body limit was passed, so it
      // is reported as such. Under the normal line limit the error is about the line and passes
      // on.
      if (bounded && e.code() == EMSGSIZE) return bodyTooLarge(location, maxBody);
      throw;
    }
    if (line.empty() || isBareLineEnd(line)) break;  // the end of input also ends the trailer
    // The read limit is two bytes looser than the budget, so the line is measured again, its line
    // end included: with 10 left, a 12-byte line is refused and a 10-byte line leaves 0.
    if (line.size() > budget) return bodyTooLarge(location, maxBody);
    budget -= line.size();
    lines.push_back(std::move(line));
  }
  // Parsed only once the whole trailer is read, so a malformed line adds nothing to `trailers`.
  Result<Headers> parsed = parseHeaderLines(lines);
  if (!parsed) return parsed.failure();
  for (auto& h : parsed.value()) trailers.push_back(std::move(h));
  return true;
}

}  // namespace

// "content-length" becomes "Content-Length"; a name missing from the table keeps the spelling it
// came with.
std::string canonicalHeaderName(std::string_view name) {
  for (std::string_view known : kKnownHeaders) {
    if (equalsNoCase(known, name)) return std::string(known);
  }
  return std::string(name);
}

// Gives the first match when a name occurs more than once. The pointer leads into `headers`, so it
// must not be used after that list has changed.
const std::string* findHeader(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (equalsNoCase(n, name)) return &v;
  }
  return nullptr;
}

// Takes off at most one "\n" and then one "\r", so lines ended by "\n" alone work too. The result
// is a view into the caller's text and lives no longer than that.
std::string_view withoutLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view trimBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  size_t b = text.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  size_t e = text.find_last_not_of(kBlanks);
  return text.substr(b, e - b + 1);
}

bool isBareLineEnd(std::string_view line) { return line == "\r\n" || line == "\n"; }

// Keeps the order of the lines, and repeated names stay separate entries. The first line that
// cannot be parsed fails the whole call. `first` lets a caller skip leading lines, as
// readAnswerHead does with the status line.
Result<Headers> parseHeaderLines(const std::vector<std::string>& lines, size_t first) {
  Headers headers;
  for (size_t i = first; i < lines.size(); ++i) {
    std::string_view line = withoutLineEnd(lines[i]);
    // A line that starts with a blank continues the value before it: "A: 1" followed by "  2"
    // gives "1 2". With no header before it, such a line is parsed as a header of its own.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !headers.empty()) {
      std::string_view more = trimBlanks(line);
      if (!more.empty()) (headers.back().second += ' ') += more;
      continue;
    }
    size_t colon = line.find(':');
    // A missing colon and a blank name both end up as an empty name, so one test refuses both. It
    // also guards the substr(colon + 1) below, where npos + 1 would wrap to 0 and take the whole
    // line as the value.
    std::string_view name =
        colon == std::string_view::npos ? std::string_view{} : trimBlanks(line.substr(0, colon));
    if (name.empty())
      return ReadFailure::parse("parseHeaders", "Unable to parse header: " + std::string(line));
    // Only the first colon separates, so "Host: example.org:8080" keeps its port in the value.
    headers.emplace_back(canonicalHeaderName(name), std::string(trimBlanks(line.substr(colon + 1))));
  }
  return headers;
}

// Reads as far as the digits go: " 42abc" gives 42 and "-5" gives -5, while "+5" and an empty text
// give none.
std::optional<long long> leadingInteger(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  long long value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    int d = text[i] - '0';
    // The test comes before the multiplication: value * 10 + d fits exactly when value is at most
    // (LLONG_MAX - d) / 10. A number too large stays at LLONG_MAX whatever digits follow, and
    // negating that cannot overflow.
    value = value > (LLONG_MAX - d) / 10 ? LLONG_MAX : value * 10 + d;
  }
  return negative ? -value : value;
}

// `body` must not be longer than maxBody on entry, or the subtractions below wrap around; the size
// test before each read keeps it so. With maxBody 10, a chunk of 4 leaves 6 bytes for further
// chunks, and at the zero chunk what is left becomes the trailers' budget.
Result<bool> readChunkedBody(ConnFunctionsBundle& conn, std::string_view location, std::string& body,
                             Headers& trailers, size_t maxBody) {
  for (;;) {
    std::string line = conn.connReadLine();
    if (line.empty()) return ReadFailure::closed();
    std::optional<size_t> size = chunkSize(line);
    if (!size) {
      return ReadFailure::parse(location, "Chunk size parse failure: " + std::string(withoutLineEnd(line)));
    }
    if (*size == 0) return readTrailers(conn, location, trailers, maxBody - body.size(), maxBody);
    // Written as a subtraction because body.size() + *size could overflow for a huge announced
    // size.
    if (*size > maxBody - body.size()) return bodyTooLarge(location, maxBody);
    // Fewer bytes than announced means the input ended inside the chunk.
    if (conn.connReadBlockAppend(body, *size) < *size) return ReadFailure::closed();
    if (conn.connReadLine().empty()) return ReadFailure::closed();  // the line end after the data
  }
}

Result<std::string> readTransferCodedBody(ConnFunctionsBundle& conn, std::string_view location,
                                          std::string_view coding, Headers& headers, size_t maxBody) {
  std::string_view trimmed = trimBlanks(coding);
  // Only "chunked" alone is accepted, in any case; a list such as "gzip, chunked" is refused.
  if (!equalsNoCase(trimmed, "chunked")) return ReadFailure::parse(location, "Unknown Transfer-Encoding");
  std::string body;
  Headers trailers;
  Result<bool> done = readChunkedBody(conn, location, body, trailers, maxBody);
  if (!done) return done.failure();
  // Reached only after success, so a failed read leaves `headers` as it was. `coding` may be a
  // view of a value inside `headers`, as when readEntity calls this, and adding entries can
  // invalidate it; it must not be read from here on.
  for (auto& h : trailers) headers.push_back(std::move(h));
  return body;
}

std::string methodWord(const Method& method) {
  switch (method.kind) {
    case MethodKind::HEAD:
      return "HEAD";
    case MethodKind::PUT:
      return "PUT";
    case MethodKind::GET:
      return "GET";
    case MethodKind::POST:
      return "POST";
    case MethodKind::DELETE:
      return "DELETE";
    case MethodKind::OPTIONS:
      return "OPTIONS";
    case MethodKind::TRACE:
      return "TRACE";
    case MethodKind::CONNECT:
      return "CONNECT";
    case MethodKind::Custom:
      return method.custom;
  }
  // Reached only when `kind` holds none of the enumerators; the switch has no default, so
  // compilers can warn when a new kind is left out.
  return method.custom;
}

// Joins both parts by one blank, for example "switchResponse Unknown Transfer-Encoding".
ReadFailure ReadFailure::parse(std::string_view location, std::string_view message) {
  std::string text;
  text.reserve(location.size() + 1 + message.size());
  text.append(location).append(" ").append(message);
  return {Kind::Parse, std::move(text)};
}

// Closed and Reset show no text; the other kinds add theirs as showString gives it.
std::string show(const ReadFailure& failure) {
  switch (failure.kind) {
    case ReadFailure::Kind::Closed:
      return "ErrorClosed";
    case ReadFailure::Kind::Reset:
      return "ErrorReset";
    case ReadFailure::Kind::Parse:
      return "ErrorParse " + showString(failure.text);
    case ReadFailure::Kind::Misc:
      return "ErrorMisc " + showString(failure.text);
  }
  return "ErrorMisc " + showString(failure.text);
}

ReadFailure readFailureOf(const IoError& error) {
  // A reset by the peer gets its own kind, so callers can tell it apart without reading the text.
  if (error.code() == ECONNRESET) return ReadFailure::reset();
  return ReadFailure::misc(error.textForm());
}

}  // namespace tarnwick

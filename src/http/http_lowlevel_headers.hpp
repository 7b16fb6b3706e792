// Header names, header lines and the chunked transfer coding, shared by the browser side and the
// game-server side of the HTTP transport.
//
// Header names the HTTP layer knows (Content-Length, Set-Cookie, ...) are recognised without regard to
// case and stored in their canonical spelling; any other name is kept as received. Pure functions, safe
// from any thread, except readChunkedBody, which reads from the connection given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_types.hpp"
#include "http/http_lowlevel_types.hpp"

namespace tarnwick {

// The canonical spelling of a known header name, or the name unchanged.
std::string canonicalHeaderName(std::string_view name);

// The value of the first header of that name (compared without regard to case), if any.
const std::string* findHeader(const Headers& headers, std::string_view name);

// A line without its terminator ("\r\n" or "\n").
std::string_view withoutLineEnd(std::string_view line);
// Trimmed of blanks, tabs, CR and LF at both ends.
std::string_view trimBlanks(std::string_view text);
bool isBareLineEnd(std::string_view line);

// Parses header lines ("Name: value", a line starting with a blank continues the previous value).
// Failure: ErrorParse "parseHeaders Unable to parse header: " + the line.
Result<Headers> parseHeaderLines(const std::vector<std::string>& lines, size_t first = 0);

// The leading decimal integer of a text (after blanks, with an optional "-"), saturating at LLONG_MAX
// for numbers too large to hold; none when the text does not begin with one.
std::optional<long long> leadingInteger(std::string_view text);

// Reads a chunked body (chunk sizes in hexadecimal, chunk data, last chunk, trailer lines up to an
// empty line) appending the data to `body` and the trailer headers to `trailers`. `location` labels
// parse failures. The connection ending before the last chunk gives ErrorClosed. Chunk data and trailer
// lines together past maxBody bytes give ErrorParse location + " body larger than N bytes" (bound
// BodySize), before the chunk that would pass it is read.
Result<bool> readChunkedBody(ConnFunctionsBundle& conn, std::string_view location, std::string& body,
                             Headers& trailers, size_t maxBody = SIZE_MAX);

// The body of a message whose Transfer-Encoding value is `coding`: chunked (trimmed, any case) is read
// with readChunkedBody and its trailers appended to `headers`; any other coding gives
// ErrorParse location + " Unknown Transfer-Encoding".
Result<std::string> readTransferCodedBody(ConnFunctionsBundle& conn, std::string_view location,
                                          std::string_view coding, Headers& headers,
                                          size_t maxBody = SIZE_MAX);

std::string methodWord(const Method& method);

}  // namespace tarnwick

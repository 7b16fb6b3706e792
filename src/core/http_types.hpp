// HTTP/1.1 message records: requests and answers with their header lists.
//
// Plain values; no I/O here (reading and writing messages is http/http_lowlevel). A header name is the
// header's canonical spelling for the headers the HTTP layer knows ("Content-Length", "Set-Cookie", ...)
// and the name as received for any other. Header lists keep their order.
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "core/uri.hpp"

namespace tarnwick {

using Header = std::pair<std::string, std::string>;
// Header pairs: an answer's headers as (name, value) in answer order. Also the header list of a message.
using Headers = std::vector<Header>;

enum class MethodKind { HEAD, PUT, GET, POST, DELETE, OPTIONS, TRACE, CONNECT, Custom };

struct Method {
  MethodKind kind = MethodKind::GET;
  std::string custom;  // the method word as received, for MethodKind::Custom only

  friend bool operator==(const Method&, const Method&) = default;
};

struct HttpRequest {
  Uri uri;
  Method method;
  Headers headers;
  std::string body;
};

// Three status digits, first digit first.
using StatusCode = std::array<int, 3>;

struct HttpResponse {
  StatusCode code{};
  std::string reason;
  Headers headers;
  std::string body;
};

}  // namespace tarnwick

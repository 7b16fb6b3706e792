#include "core/show.hpp"

#include <array>
#include <cctype>

namespace tarnwick {

namespace {

constexpr std::array<const char*, 32> kControlNames = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "a",   "b",   "t",  "n",  "v",  "f",  "r",  "SO", "SI",
    "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM", "SUB", "ESC", "FS", "GS", "RS", "US"};

}  // namespace

std::string showString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  // After a numeric escape a following digit needs "\&"; after "\SO" a following 'H' does too.
  bool lastWasNumeric = false;
  bool lastWasSO = false;
  for (unsigned char c : text) {
    if (lastWasNumeric && std::isdigit(c)) out += "\\&";
    if (lastWasSO && c == 'H') out += "\\&";
    lastWasNumeric = lastWasSO = false;
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 32) {
      out += '\\';
      out += kControlNames[c];
      lastWasSO = (c == 14);
    } else if (c == 127) {
      out += "\\DEL";
    } else if (c > 127) {
      out += '\\';
      out += std::to_string(c);
      lastWasNumeric = true;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string showUri(const Uri& uri) {
  std::string out;
  if (uri.has_scheme()) {
    out += uri.scheme();
    out += ':';
  }
  if (uri.has_authority()) {
    out += "//";
    if (uri.has_userinfo()) {
      if (uri.has_password() && !uri.encoded_password().empty()) {
        out += uri.encoded_user();
        out += ":...@";
      } else {
        out += uri.encoded_userinfo();
        out += '@';
      }
    }
    out += uri.encoded_host_and_port();
  }
  out += uri.encoded_path();
  if (uri.has_query()) {
    out += '?';
    out += uri.encoded_query();
  }
  if (uri.has_fragment()) {
    out += '#';
    out += uri.encoded_fragment();
  }
  return out;
}

}  // namespace tarnwick

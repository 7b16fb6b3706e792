/*
 * Writes values as text: quoted strings with escapes, lists of pairs, URIs and UTC times. The pair
 * functions share one loop, which passes each name and value through appendShowString, so quoting
 * is decided in one place. The string and time forms are ones that the readers in core/read.cpp
 * accept. Two outputs deliberately lose information: the value of a pair with the hidden name, and
 * a non-empty URI password.
 */
#include "core/show.hpp"

#include <array>
#include <cstdio>

namespace tarnwick {

namespace {

// Names of the bytes below 32, as written after a backslash. \n, \t and \r have their short forms.
constexpr std::array<const char*, 32> kControlNames = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
                                                       "BS",  "t",   "n",   "VT",  "FF",  "r",   "SO",  "SI",
                                                       "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                                                       "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Bytes written as themselves.
bool isPlain(unsigned char c) { return c >= 32 && c < 127 && c != '"' && c != '\\'; }

}  // namespace

void appendShowString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  // After a numeric escape a following digit needs "\&"; after "\SO" a following 'H' does too, or the
  // reader would take "\SOH".
  bool lastWasNumeric = false;
  bool lastWasSO = false;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = text[i];
    if (isPlain(c)) {
      // Only the first character of a plain run can touch the escape before it. Byte 200 followed
      // by '1' is written "\200\&1", and byte 14 followed by 'H' is written "\SO\&H".
      if ((lastWasNumeric && isDigit(c)) || (lastWasSO && c == 'H')) out += "\\&";
      size_t end = i + 1;
      while (end < text.size() && isPlain(static_cast<unsigned char>(text[end]))) ++end;
      out.append(text.data() + i, end - i);
      i = end;
      lastWasNumeric = lastWasSO = false;
      continue;
    }
    lastWasNumeric = lastWasSO = false;
    out += '\\';
    if (c == '"' || c == '\\') {
      out += static_cast<char>(c);
    } else if (c < 32) {
      out += kControlNames[c];
      lastWasSO = (c == 14);
    } else if (c == 127) {
      out += "DEL";
    } else {
      // Only bytes 128 to 255 get here, so three digits and the terminating zero fit exactly.
      char digits[4];
      int n = std::snprintf(digits, sizeof digits, "%u", static_cast<unsigned>(c));
      out.append(digits, static_cast<size_t>(n));
      lastWasNumeric = true;
    }
    ++i;
  }
  out += '"';
}

std::string showString(std::string_view text) {
  std::string out;
  appendShowString(out, text);
  return out;
}

std::string show(const std::vector<std::pair<std::string, std::string>>& pairs) {
  return showPairLists({&pairs});
}

std::string showPairLists(
    std::initializer_list<const std::vector<std::pair<std::string, std::string>>*> lists,
    std::string_view hidden, std::string_view prefix) {
  // The 2 is for the brackets. The 8 per pair below covers two parentheses, four quotes, the inner
  // comma and a separating comma; escapes can still make the text longer.
  size_t size = prefix.size() + 2;
  for (const auto* pairs : lists)
    for (const auto& [name, value] : *pairs) size += name.size() + value.size() + 8;
  std::string out;
  out.reserve(size);
  out += prefix;
  out += '[';
  // Shared by all the lists, so they come out as one list and an empty one leaves no stray comma.
  bool first = true;
  for (const auto* pairs : lists) {
    for (const auto& [name, value] : *pairs) {
      if (!first) out += ',';
      first = false;
      out += '(';
      appendShowString(out, name);
      out += ',';
      // An empty hidden name means that nothing is hidden, even for a pair whose own name is
      // empty.
      appendShowString(out, !hidden.empty() && name == hidden ? std::string_view("...") : value);
      out += ')';
    }
  }
  out += ']';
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
  // Tests for presence rather than for text, so a URI that ends in a bare "?" keeps it.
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

std::string showUtcTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Split into whole seconds and the fraction first: the start of the first day, in 1677, lies before
  // the earliest time a nanosecond count holds, so the day may not be taken in nanoseconds.
  long long ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long whole = ns / 1000000000;
  long long frac = ns % 1000000000;
  // Division rounds towards zero, so times before 1970 can leave a negative remainder. For -1 ns,
  // whole 0 and frac -1 become -1 and 999999999, shown as 1969-12-31 23:59:59.999999999.
  if (frac < 0) {  // floored, so the fraction is 0..999999999
    frac += 1000000000;
    --whole;
  }
  sys_seconds at{seconds(whole)};
  auto day = floor<days>(at);
  year_month_day ymd{day};
  // at is not before the start of its day, so this is 0 to 86399 and splits cleanly into hours,
  // minutes and seconds.
  long long secs = (at - day).count();
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), secs / 3600,
                        secs / 60 % 60, secs % 60);
  std::string out(buf, static_cast<size_t>(n));
  if (frac != 0) {
    char digits[16];
    // Padded to nine digits so that leading zeros keep their place: 50000000 ns gives
    // ".050000000", trimmed to ".05". As frac is not zero, the trimming stops at a digit before it
    // reaches the point.
    std::snprintf(digits, sizeof digits, ".%09lld", frac);
    std::string_view f(digits);
    while (f.back() == '0') f.remove_suffix(1);
    out += f;
  }
  return out + " UTC";
}

}  // namespace tarnwick

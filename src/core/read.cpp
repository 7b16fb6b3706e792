/*
 * Moves a cursor over a borrowed text and takes single tokens from it: a punctuation character, a
 * whole word, an integer, a quoted literal or a UTC time. The three larger token readers skip
 * blanks first, then work on a local position and store it in the cursor only when the whole token
 * is accepted. Quoted literals go through an escape decoder that appends raw bytes to the result.
 * Failure is a plain false, and output arguments may already be partly written by then.
 */
#include "core/read.hpp"

#include <array>

namespace tarnwick::read_detail {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// The single quote counts as part of a word, so eatWord refuses "True'" as well as "True1".
bool isIdentChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '\'';
}

// Gives -1 for anything but a hexadecimal digit; readCodePoint compares the result with its base,
// so one function serves bases 8, 10 and 16.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct ControlName {
  std::string_view name;
  unsigned char code;
};

// The order of entries does not matter, because readEscape compares the lengths of all names that
// fit.
constexpr std::array<ControlName, 34> kControlNames = {{
    {"NUL", 0},  {"SOH", 1},  {"STX", 2},  {"ETX", 3},  {"EOT", 4},  {"ENQ", 5},   {"ACK", 6},
    {"BEL", 7},  {"BS", 8},   {"HT", 9},   {"LF", 10},  {"VT", 11},  {"FF", 12},   {"CR", 13},
    {"SO", 14},  {"SI", 15},  {"DLE", 16}, {"DC1", 17}, {"DC2", 18}, {"DC3", 19},  {"DC4", 20},
    {"NAK", 21}, {"SYN", 22}, {"ETB", 23}, {"CAN", 24}, {"EM", 25},  {"SUB", 26},  {"ESC", 27},
    {"FS", 28},  {"GS", 29},  {"RS", 30},  {"US", 31},  {"SP", 32},  {"DEL", 127},
}};

constexpr unsigned long kMaxCodePoint = 0x10FFFF;

// The whole seconds whose every fraction a nanosecond count holds.
constexpr std::chrono::seconds kFirstSecond =
    std::chrono::ceil<std::chrono::seconds>(std::chrono::nanoseconds::min());
// The count ends inside second 9223372036, so that second is left out and 9223372035 is the last
// one to which any fraction can be added. The lower bound needs no such margin, because fractions
// only add upwards.
constexpr std::chrono::seconds kLastSecond =
    std::chrono::floor<std::chrono::seconds>(std::chrono::nanoseconds::max()) - std::chrono::seconds(1);

// Codes up to 255 become one raw byte, which is what appendShowString writes as a decimal escape;
// larger ones become UTF-8. For example 0x20AC gives the bytes E2 82 AC.
void appendCodePoint(std::string& out, unsigned long cp) {
  if (cp <= 0xFF) {
    out += static_cast<char>(cp);  // one byte per character
  } else if (cp <= 0x7FF) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0xFFFF) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Digits of the given base at pos; at least one. Fails above the largest code point.
bool readCodePoint(std::string_view text, size_t& pos, unsigned base, unsigned long& cp) {
  size_t start = pos;
  cp = 0;
  while (pos < text.size()) {
    int d = hexValue(text[pos]);
    if (d < 0 || static_cast<unsigned>(d) >= base) break;
    cp = cp * base + static_cast<unsigned>(d);
    // Tested after each digit, so cp stays below 0x10FFFF * 16 + 16 and a long run of digits
    // cannot wrap around.
    if (cp > kMaxCodePoint) return false;
    ++pos;
  }
  return pos > start;
}

// The escape after a backslash at pos (pos points past the backslash). Appends what it stands for.
bool readEscape(std::string_view text, size_t& pos, std::string& out) {
  if (pos >= text.size()) return false;
  char e = text[pos];
  switch (e) {
    case 'a':
      out += '\a';
      ++pos;
      return true;
    case 'b':
      out += '\b';
      ++pos;
      return true;
    case 'f':
      out += '\f';
      ++pos;
      return true;
    case 'n':
      out += '\n';
      ++pos;
      return true;
    case 'r':
      out += '\r';
      ++pos;
      return true;
    case 't':
      out += '\t';
      ++pos;
      return true;
    case 'v':
      out += '\v';
      ++pos;
      return true;
    case '\\':
    case '"':
    case '\'':
      out += e;
      ++pos;
      return true;
    // Adds no byte, but ends a numeric escape: "\1\&2" is byte 1 followed by the character '2',
    // while "\12" is byte 12.
    case '&':
      ++pos;
      return true;
    default:
      break;
  }
  unsigned long cp = 0;
  // The digit at pos already belongs to the number, so pos is not advanced here as it is for 'o'
  // and 'x'.
  if (isDigit(e)) {
    if (!readCodePoint(text, pos, 10, cp)) return false;
    appendCodePoint(out, cp);
    return true;
  }
  if (e == 'o' || e == 'x') {
    ++pos;
    if (!readCodePoint(text, pos, e == 'o' ? 8 : 16, cp)) return false;
    appendCodePoint(out, cp);
    return true;
  }
  if (e == '^') {
    // '@' to '_' are 64 to 95, so subtracting '@' gives the control bytes 0 to 31; "\^A" gives 1.
    if (pos + 1 >= text.size() || text[pos + 1] < '@' || text[pos + 1] > '_') return false;
    out += static_cast<char>(text[pos + 1] - '@');
    pos += 2;
    return true;
  }
  if (isSpace(e)) {  // a gap: white space between two backslashes stands for nothing
    while (pos < text.size() && isSpace(text[pos])) ++pos;
    // A gap must be closed by its own backslash, which is consumed here so that it does not start
    // another escape.
    if (pos >= text.size() || text[pos] != '\\') return false;
    ++pos;
    return true;
  }
  // A control name; the longest one that fits ("\SOH" is SOH, not SO and "H").
  const ControlName* best = nullptr;
  for (const ControlName& n : kControlNames) {
    if (text.substr(pos, n.name.size()) == n.name && (!best || n.name.size() > best->name.size())) best = &n;
  }
  if (!best) return false;
  out += static_cast<char>(best->code);
  pos += best->name.size();
  return true;
}

// Exactly n digits at pos.
bool readFixedDigits(std::string_view text, size_t& pos, int n, int& value) {
  // pos moves even when a digit is missing, so callers pass a position they can throw away.
  value = 0;
  for (int i = 0; i < n; ++i, ++pos) {
    if (pos >= text.size() || !isDigit(text[pos])) return false;
    value = value * 10 + (text[pos] - '0');
  }
  return true;
}

bool expectChar(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

void Cursor::skipSpace() {
  while (pos < text.size() && isSpace(text[pos])) ++pos;
}

// The skipped blanks stay skipped when c is not next, so a caller can try another character
// straight away.
bool Cursor::eat(char c) {
  skipSpace();
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

bool Cursor::eatWord(std::string_view word) {
  skipSpace();
  if (text.substr(pos, word.size()) != word) return false;
  size_t end = pos + word.size();
  // Keeps a word from matching the start of a longer one: "Nothing" is not taken from "Nothings".
  if (end < text.size() && isIdentChar(text[end])) return false;
  pos = end;
  return true;
}

bool readIntegerToken(Cursor& c, int prec, bool& negative, unsigned long long& magnitude) {
  c.skipSpace();
  std::string_view t = c.text;
  size_t p = c.pos;
  negative = false;
  if (p < t.size() && t[p] == '-') {
    // "Just -5" fails here because the argument is read at level 11; "Just (-5)" reads, since
    // readValue retries inside the parentheses at level 0.
    if (prec > 6) return false;  // a negative argument of a constructor needs parentheses
    negative = true;
    ++p;
  }
  if (p >= t.size() || !isDigit(t[p])) return false;
  magnitude = 0;
  constexpr unsigned long long kMax = std::numeric_limits<unsigned long long>::max();
  for (; p < t.size() && isDigit(t[p]); ++p) {
    unsigned d = static_cast<unsigned>(t[p] - '0');
    // Tests before multiplying, so the sum never wraps. With 1844674407370955161 read so far, a
    // next digit 5 gives exactly the largest 64-bit value and passes, while 6 is refused.
    if (magnitude > (kMax - d) / 10) return false;
    magnitude = magnitude * 10 + d;
  }
  c.pos = p;
  return true;
}

bool readQuotedToken(Cursor& c, std::string& out) {
  c.skipSpace();
  std::string_view t = c.text;
  size_t p = c.pos;
  if (p >= t.size() || t[p] != '"') return false;
  ++p;
  out.clear();
  while (true) {
    size_t run = p;
    while (run < t.size() && t[run] != '"' && t[run] != '\\') ++run;
    // Copies the plain stretch in one go; the loop then stands at a closing quote, a backslash or
    // the end of the text.
    out.append(t.data() + p, run - p);
    p = run;
    if (p >= t.size()) return false;  // no closing quote
    if (t[p] == '"') break;
    ++p;
    // p is already past the backslash, so an escaped quote is consumed here and cannot end the
    // literal.
    if (!readEscape(t, p, out)) return false;
  }
  c.pos = p + 1;
  return true;
}

bool readUtcTimeToken(Cursor& c, std::chrono::system_clock::time_point& out) {
  using namespace std::chrono;
  c.skipSpace();
  std::string_view t = c.text;
  size_t p = c.pos;
  size_t yearStart = p;
  long long year = 0;
  while (p < t.size() && isDigit(t[p]) && p - yearStart < 6) year = year * 10 + (t[p++] - '0');
  // The year takes four to six digits; a seventh is left over and fails the test for '-'.
  if (p - yearStart < 4) return false;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The && and || chain stops at the first mismatch, and each part starts where the one before it
  // left p. Only the digit counts are checked here; the ranges follow below.
  if (!expectChar(t, p, '-') || !readFixedDigits(t, p, 2, month) || !expectChar(t, p, '-') ||
      !readFixedDigits(t, p, 2, day) || !expectChar(t, p, ' ') || !readFixedDigits(t, p, 2, hour) ||
      !expectChar(t, p, ':') || !readFixedDigits(t, p, 2, minute) || !expectChar(t, p, ':') ||
      !readFixedDigits(t, p, 2, second))
    return false;
  long long nanos = 0;
  if (p < t.size() && t[p] == '.') {
    ++p;
    size_t fracStart = p;
    // The weight of the first fraction digit in nanoseconds: ".5" adds 5 * 100000000. After nine
    // digits it reaches 0, so further digits are accepted but add nothing.
    long long scale = 100000000;
    for (; p < t.size() && isDigit(t[p]); ++p, scale /= 10)
      nanos += (t[p] - '0') * scale;  // finer digits drop
    if (p == fracStart) return false;
  }
  if (t.substr(p, 4) != " UTC") return false;
  p += 4;
  if (p < t.size() && isIdentChar(t[p])) return false;
  year_month_day ymd{std::chrono::year(static_cast<int>(year)),
                     std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // Second 60 is accepted and carries over in the sum below: 23:59:60 becomes 00:00:00 of the next
  // day.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return false;
  // Whole seconds cannot overflow here (|year| <= 32767); a time the nanosecond clock cannot hold (before
  // 1677 or after 2262) does not read.
  seconds at = sys_days(ymd).time_since_epoch() + hours(hour) + minutes(minute) + seconds(second);
  // Must come before the conversion to nanoseconds below, which would overflow for a time outside
  // these bounds.
  if (at < kFirstSecond || at > kLastSecond) return false;
  out = time_point_cast<system_clock::duration>(sys_seconds(at) + nanoseconds(nanos));
  c.pos = p;
  return true;
}

}  // namespace tarnwick::read_detail

// The strict reader of the text forms written by core/show.hpp.
//
// read_maybe<T>(text) gives a value only when the text holds exactly one value of type T in its text form,
// followed by nothing or by exactly one "\n". Blanks (any white space) before a value and between the
// tokens of a composite form are skipped; anything else after the value, a trailing blank or a second
// newline included, gives no value. Any value may stand in parentheses ("(42)", "((1,2))").
//
// Supported T: integral types (decimal, optional leading "-"; out-of-range values do not read), bool
// ("True"/"False"), std::string (a quoted literal with every escape of the Haskell-style literal: the
// short forms \a \b \f \n \r \t \v \\ \" \', control names \NUL..\US, \SP, \DEL, control forms \^@..\^_,
// decimal \65, octal \o101 and hexadecimal \x41 codes, the empty escape \& and gaps "\   \"; a code above
// 255 reads as the UTF-8 bytes of that code point), UTC times ("2012-07-07 12:00:00.5 UTC"; a time the
// nanosecond clock cannot hold, outside 1677-09-21 00:12:44 to 2262-04-11 23:47:15, does not read),
// std::vector, std::pair, std::tuple, std::optional ("Nothing", "Just x") and std::map ("fromList [...]",
// a later duplicate name wins), nested freely. Inside "Just" a negative number, a Just or a map needs
// parentheses, as the writer puts them.
//
// Pure functions, safe from any thread; never throw (beyond allocation).
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnwick {

namespace read_detail {

// Precedence levels: 0 anywhere, 11 for the argument of a constructor ("Just x").
inline constexpr int kArgPrec = 11;
// Deeper nesting than this does not read (keeps the recursion bounded on hostile input).
inline constexpr int kMaxDepth = 200;

struct Cursor {
  std::string_view text;
  size_t pos = 0;
  int depth = 0;

  void skipSpace();
  // Skips blanks, then takes c when it is next.
  bool eat(char c);
  // Skips blanks, then takes the word when it is next and not followed by a letter, digit, '_' or '\''.
  bool eatWord(std::string_view word);
};

// Each reads one token after skipping blanks; on failure the cursor position is unspecified.
bool readIntegerToken(Cursor& c, int prec, bool& negative, unsigned long long& magnitude);
bool readQuotedToken(Cursor& c, std::string& out);
bool readUtcTimeToken(Cursor& c, std::chrono::system_clock::time_point& out);

template <typename T, typename = void>
struct Reader;

template <typename T>
bool readValue(Cursor& c, int prec, T& out) {
  if (c.depth >= kMaxDepth) return false;
  ++c.depth;
  size_t start = c.pos;
  bool ok = Reader<T>::read(c, prec, out);
  if (!ok) {
    c.pos = start;
    ok = c.eat('(') && readValue(c, 0, out) && c.eat(')');
    if (!ok) c.pos = start;
  }
  --c.depth;
  return ok;
}

template <typename T>
struct Reader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static bool read(Cursor& c, int prec, T& out) {
    bool negative = false;
    unsigned long long magnitude = 0;
    if (!readIntegerToken(c, prec, negative, magnitude)) return false;
    using U = std::make_unsigned_t<T>;
    constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<T>::max());
    if (!negative) {
      if (magnitude > kMax) return false;
      out = static_cast<T>(magnitude);
      return true;
    }
    if constexpr (std::is_signed_v<T>) {
      if (magnitude > kMax + 1) return false;
      out = static_cast<T>(static_cast<U>(0) - static_cast<U>(magnitude));
      return true;
    } else {
      if (magnitude != 0) return false;
      out = 0;
      return true;
    }
  }
};

template <>
struct Reader<bool> {
  static bool read(Cursor& c, int, bool& out) {
    if (c.eatWord("True")) return out = true, true;
    if (c.eatWord("False")) return out = false, true;
    return false;
  }
};

template <>
struct Reader<std::string> {
  static bool read(Cursor& c, int, std::string& out) { return readQuotedToken(c, out); }
};

template <>
struct Reader<std::chrono::system_clock::time_point> {
  static bool read(Cursor& c, int, std::chrono::system_clock::time_point& out) {
    return readUtcTimeToken(c, out);
  }
};

template <typename T>
struct Reader<std::vector<T>> {
  static bool read(Cursor& c, int, std::vector<T>& out) {
    out.clear();
    if (!c.eat('[')) return false;
    if (c.eat(']')) return true;
    while (true) {
      T item{};
      if (!readValue(c, 0, item)) return false;
      out.push_back(std::move(item));
      if (c.eat(']')) return true;
      if (!c.eat(',')) return false;
    }
  }
};

template <typename A, typename B>
struct Reader<std::pair<A, B>> {
  static bool read(Cursor& c, int, std::pair<A, B>& out) {
    return c.eat('(') && readValue(c, 0, out.first) && c.eat(',') && readValue(c, 0, out.second) &&
           c.eat(')');
  }
};

template <typename... Ts>
struct Reader<std::tuple<Ts...>> {
  static bool read(Cursor& c, int, std::tuple<Ts...>& out) {
    if (!c.eat('(')) return false;
    bool ok = true;
    size_t index = 0;
    std::apply(
        [&](auto&... items) { ((ok = ok && (index++ == 0 || c.eat(',')) && readValue(c, 0, items)), ...); },
        out);
    return ok && c.eat(')');
  }
};

template <typename T>
struct Reader<std::optional<T>> {
  static bool read(Cursor& c, int prec, std::optional<T>& out) {
    if (c.eatWord("Nothing")) {
      out.reset();
      return true;
    }
    if (prec >= kArgPrec || !c.eatWord("Just")) return false;
    T value{};
    if (!readValue(c, kArgPrec, value)) return false;
    out = std::move(value);
    return true;
  }
};

template <typename K, typename V>
struct Reader<std::map<K, V>> {
  static bool read(Cursor& c, int prec, std::map<K, V>& out) {
    if (prec >= kArgPrec || !c.eatWord("fromList")) return false;
    std::vector<std::pair<K, V>> items;
    if (!readValue(c, kArgPrec, items)) return false;
    out.clear();
    for (auto& [k, v] : items) out.insert_or_assign(std::move(k), std::move(v));
    return true;
  }
};

}  // namespace read_detail

template <typename T>
std::optional<T> read_maybe(std::string_view text) {
  read_detail::Cursor c{text};
  T value{};
  if (!read_detail::readValue(c, 0, value)) return std::nullopt;
  std::string_view rest = text.substr(c.pos);
  if (!rest.empty() && rest != "\n") return std::nullopt;
  return value;
}

}  // namespace tarnwick

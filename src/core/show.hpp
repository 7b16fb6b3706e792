// Text forms of values, both ways: the writers every layer prints and stores with (here), and the strict
// reader behind read_maybe (core/read.hpp).
//
// Forms: a text is a quoted literal ("...", with \" \\ \n \t \r, the other bytes below 32 and 127 by their
// ASCII control names \NUL..\US and \DEL, bytes above 127 as a backslash and their decimal code, "\&"
// after such a code when a digit follows and after \SO when an "H" follows); integers in decimal with
// "-"; lists "[a,b]"; pairs "(a,b)" and tuples "(a,b,c)"; maps "fromList " + the list of their
// (name,value) pairs in ascending name order; optionals "Nothing" / "Just " + value (a negative number,
// a Just or a map inside a Just stands in parentheses); UTC times "2012-07-07 12:00:00.5 UTC"; URIs as
// parsed, with a "user:password@" authority shown as "user:...@".
//
// Pure functions, safe from any thread. The writers never throw (beyond allocation).
#pragma once

#include <chrono>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/uri.hpp"

namespace tarnwick {

std::string showString(std::string_view text);
// Appends the quoted literal of text to out (no temporary for large texts).
void appendShowString(std::string& out, std::string_view text);
std::string showUri(const Uri& uri);
// "YYYY-MM-DD HH:MM:SS[.fraction] UTC", the fraction without trailing zeros and left out when zero.
std::string showUtcTime(std::chrono::system_clock::time_point t);

inline std::string show(std::string_view text) { return showString(text); }
inline std::string show(const std::string& text) { return showString(text); }
inline std::string show(const char* text) { return showString(text); }
inline std::string show(const Uri& uri) { return showUri(uri); }
inline std::string show(std::chrono::system_clock::time_point t) { return showUtcTime(t); }
// A list of text pairs (a parameter list) written into one buffer of about its size: a large form's
// text form costs one copy of the form, not several.
std::string show(const std::vector<std::pair<std::string, std::string>>& pairs);
// The text form of the lists' pairs one after another as one list, after `prefix`, in one buffer: the
// lists are not joined first. The value of each pair named `hidden` (when not empty) shows as "...".
std::string showPairLists(
    std::initializer_list<const std::vector<std::pair<std::string, std::string>>*> lists,
    std::string_view hidden = {}, std::string_view prefix = {});

template <typename T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)&&(!std::is_same_v<T, char>)std::string show(T n) {
  return std::to_string(n);
}

inline std::string show(bool b) { return b ? "True" : "False"; }

template <typename A, typename B>
std::string show(const std::pair<A, B>& p);
template <typename... Ts>
std::string show(const std::tuple<Ts...>& t);
template <typename T>
std::string show(const std::vector<T>& list);
template <typename T>
std::string show(const std::optional<T>& value);
template <typename K, typename V>
std::string show(const std::map<K, V>& map);

template <typename A, typename B>
std::string show(const std::pair<A, B>& p) {
  return "(" + show(p.first) + "," + show(p.second) + ")";
}

template <typename... Ts>
std::string show(const std::tuple<Ts...>& t) {
  std::string out = "(";
  std::apply(
      [&](const auto&... items) {
        bool first = true;
        ((out += (first ? "" : ","), out += show(items), first = false), ...);
      },
      t);
  return out + ")";
}

template <typename T>
std::string show(const std::vector<T>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += show(list[i]);
  }
  return out + "]";
}

template <typename T>
std::string show(const std::optional<T>& value) {
  if (!value) return "Nothing";
  std::string inner = show(*value);
  // An argument of Just is atomic: a negative number, a nested Just and a map go in parentheses, so the
  // reader gives back the same value.
  bool needsParens =
      (!inner.empty() && inner[0] == '-') || inner.rfind("Just ", 0) == 0 || inner.rfind("fromList ", 0) == 0;
  return needsParens ? "Just (" + inner + ")" : "Just " + inner;
}

template <typename K, typename V>
std::string show(const std::map<K, V>& map) {
  std::string out = "fromList [";
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out += ',';
    first = false;
    out += "(" + show(k) + "," + show(v) + ")";
  }
  return out + "]";
}

}  // namespace tarnwick

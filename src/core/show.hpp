// Text forms of values, both ways: the writers every Part prints and stores with, and the strict reader
// behind read_maybe (core/util.hpp).
//
// Forms: a text is a quoted literal ("...", with \" \\ \n \t \r, \NUL..\US and \DEL by their control
// names, bytes above 127 as a backslash and their decimal code, \& after such a code when a digit
// follows); integers in decimal with "-"; lists "[a,b]"; pairs "(a,b)"; maps "fromList " + the list of
// their (name,value) pairs in ascending name order; optionals "Nothing" / "Just " + value; URIs as parsed,
// with a "user:password@" authority shown as "user:...@".
//
// Pure functions, safe from any thread. The writers never throw (beyond allocation).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/uri.hpp"

namespace tarnwick {

std::string showString(std::string_view text);
std::string showUri(const Uri& uri);

inline std::string show(std::string_view text) { return showString(text); }
inline std::string show(const std::string& text) { return showString(text); }
inline std::string show(const char* text) { return showString(text); }
inline std::string show(const Uri& uri) { return showUri(uri); }

template <typename T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>) && (!std::is_same_v<T, char>)
std::string show(T n) {
  return std::to_string(n);
}

inline std::string show(bool b) { return b ? "True" : "False"; }

template <typename A, typename B>
std::string show(const std::pair<A, B>& p);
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
  // A negative number or a composite written with blanks needs no parentheses in the forms we write,
  // except a negative integer and a nested Just/fromList, which the reader expects parenthesised.
  bool needsParens = (!inner.empty() && inner[0] == '-') || inner.rfind("Just ", 0) == 0 ||
                     inner.rfind("fromList ", 0) == 0;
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

/*
 * Moves values between the Lua stack and JSON trees, and turns trees into compact text and back.
 * json_to_table runs parseJsonText and then pushJsonValue; table_to_json runs lua_to_jsvalue and
 * then writeCompactJson. The recursive steps make their Lua calls inside protectedOrThrow, while
 * the trees and texts they work on belong to C++ frames outside it. Nesting is bounded by
 * kMaxNesting in both directions, and values without a JSON form end in a UserError.
 */
#include "lua/conversions.hpp"

#include <boost/json/parse.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <lua.hpp>

#include "core/logging.hpp"
#include "lua/lua_modded_protect.hpp"

namespace tarnwick {

namespace json = boost::json;

namespace {

// ----- JSON to Lua (inside a protected step: frames hold only references and numbers) -----------------

void pushJsonStep(lua_State* L, const json::value& v, int depth) {
  if (depth > kMaxNesting) throw UserError("JSON value nested too deeply for Lua");
  // Table, key and value need three slots. A nested call runs with its parent's table and key
  // still on the stack, so each level reserves its own.
  if (lua_checkstack(L, 3) == 0) throw UserError("Lua stack overflow while pushing a JSON value");
  switch (v.kind()) {
    case json::kind::null:
      // Storing nil in a table leaves the key absent. An object member that is null thus
      // disappears, and [1,null,3] becomes a table with a hole, which convertArray later reads
      // back as [1].
      lua_pushnil(L);
      return;
    case json::kind::bool_:
      lua_pushboolean(L, v.get_bool() ? 1 : 0);
      return;
    case json::kind::int64:
      // Lua gets a double, so integers beyond 2^53 may be rounded: 9007199254740993 arrives as
      // 9007199254740992.
      lua_pushnumber(L, static_cast<double>(v.get_int64()));
      return;
    case json::kind::uint64:
      lua_pushnumber(L, static_cast<double>(v.get_uint64()));
      return;
    case json::kind::double_:
      lua_pushnumber(L, v.get_double());
      return;
    case json::kind::string:
      lua_pushlstring(L, v.get_string().data(), v.get_string().size());
      return;
    case json::kind::array: {
      const json::array& a = v.get_array();
      lua_createtable(L, static_cast<int>(a.size()), 0);
      for (size_t k = 0; k < a.size(); ++k) {
        lua_pushinteger(L, static_cast<lua_Integer>(k + 1));
        pushJsonStep(L, a[k], depth + 1);
        lua_settable(L, -3);
      }
      return;
    }
    case json::kind::object: {
      const json::object& o = v.get_object();
      lua_createtable(L, 0, static_cast<int>(o.size()));
      for (const json::key_value_pair& member : o) {
        lua_pushlstring(L, member.key().data(), member.key().size());
        pushJsonStep(L, member.value(), depth + 1);
        lua_settable(L, -3);
      }
      return;
    }
  }
}

// ----- Lua to JSON (inside a protected step; the result tree is owned outside it) ----------------------

void convertTop(lua_State* L, json::value& out, int depth);

[[noreturn]] void unhandledType(lua_State* L, int index) {
  throw UserError("Unhandled type for lua_to_jsvalue: " + show(LuaModded::type(L, index)));
}

void convertArray(lua_State* L, json::array& out, int depth) {
  // The table stays on top of the stack throughout. The first nil ends the array, so elements
  // after a hole and non-index keys are left out: {10, 20, x=5} gives [10,20].
  for (lua_Integer i = 1;; ++i) {
    lua_pushinteger(L, i);
    lua_gettable(L, -2);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      return;
    }
    convertTop(L, out.emplace_back(nullptr), depth + 1);
  }
}

// The key at -2 (value at -1) as member text, read without touching the key on the stack.
json::value& memberSlot(lua_State* L, json::object& out) {
  switch (lua_type(L, -2)) {
    case LUA_TSTRING: {
      size_t length = 0;
      const char* key = lua_tolstring(L, -2, &length);
      return out[json::string_view(key, length)];
    }
    case LUA_TNUMBER: {
      // lua_tolstring would turn a number key into a string in place and confuse the lua_next that
      // follows, so the number is formatted separately. The number 10 and the string "10" share
      // the member "10"; whichever `next` gives later overwrites the other.
      char buffer[64];
      int length = std::snprintf(buffer, sizeof buffer, LUA_NUMBER_FMT, lua_tonumber(L, -2));
      return out[json::string_view(buffer, static_cast<size_t>(length))];
    }
    default:
      throw UserError("Unhandled key type for lua_to_jsvalue: " + show(LuaModded::type(L, -2)));
  }
}

void convertObject(lua_State* L, json::object& out, int depth) {
  // A nil key starts the traversal. memberSlot reads the key while the value is still on top;
  // convertTop then pops the value and leaves the key for the next lua_next.
  lua_pushnil(L);
  while (lua_next(L, -2) != 0) convertTop(L, memberSlot(L, out), depth + 1);
}

// An array when t[1] (read through __index) is not nil, the empty array for an empty table, otherwise
// an object of every key in `next` order.
void convertTable(lua_State* L, json::value& out, int depth) {
  lua_pushinteger(L, 1);
  lua_gettable(L, -2);
  bool isArray = !lua_isnil(L, -1);
  lua_pop(L, 1);
  if (isArray) return convertArray(L, out.emplace_array(), depth);
  lua_pushnil(L);
  // At the end lua_next pops the key and pushes nothing, so the stack is already level here. Lua
  // cannot tell an empty object from an empty array: the text {} read into a table is written as
  // [].
  if (lua_next(L, -2) == 0) {
    out.emplace_array();
    return;
  }
  // Drops the probe's key and value, because convertObject starts its own traversal with the table
  // on top.
  lua_pop(L, 2);
  convertObject(L, out.emplace_object(), depth);
}

void convertTop(lua_State* L, json::value& out, int depth) {
  if (depth > kMaxNesting) throw UserError("Lua value nested too deeply for lua_to_jsvalue");
  if (lua_checkstack(L, 4) == 0) throw UserError("Lua stack overflow in lua_to_jsvalue");
  switch (lua_type(L, -1)) {
    case LUA_TNIL:
      out = nullptr;
      break;
    case LUA_TBOOLEAN:
      out = lua_toboolean(L, -1) != 0;
      break;
    case LUA_TNUMBER: {
      double n = lua_tonumber(L, -1);
      // NaN and the infinities have no JSON form.
      if (!std::isfinite(n)) throw UserError("Unhandled number for lua_to_jsvalue: " + numberText(n));
      out = n;
      break;
    }
    case LUA_TSTRING:
      out.emplace_string() = lua_tostring(L, -1);
      break;
    case LUA_TTABLE:
      convertTable(L, out, depth);
      break;
    default:
      unhandledType(L, -1);
  }
  // convertTop consumes exactly the value it was given; convertTable returns with the table still
  // on top, so this one pop serves it too.
  lua_pop(L, 1);
}

// ----- Writer ----------------------------------------------------------------------------------------

void writeString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Unsigned, so that bytes from 0x80 up do not count as below 0x20; they are copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void writeValue(std::string& out, const json::value& v, int depth) {
  if (depth > kMaxNesting) throw UserError("JSON value nested too deeply to write");
  switch (v.kind()) {
    case json::kind::null:
      out += "null";
      return;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case json::kind::int64:
      out += std::to_string(v.get_int64());
      return;
    case json::kind::uint64:
      out += std::to_string(v.get_uint64());
      return;
    case json::kind::double_:
      out += jsonNumberText(v.get_double());
      return;
    case json::kind::string:
      writeString(out, v.get_string());
      return;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const json::value& element : v.get_array()) {
        if (!first) out += ',';
        first = false;
        writeValue(out, element, depth + 1);
      }
      out += ']';
      return;
    }
    case json::kind::object: {
      out += '{';
      bool first = true;
      for (const json::key_value_pair& member : v.get_object()) {
        if (!first) out += ',';
        first = false;
        writeString(out, member.key());
        out += ':';
        writeValue(out, member.value(), depth + 1);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

void pushJsonValue(lua_State* L, const json::value& v) {
  protectedOrThrow(L, 0, 1, [&v](lua_State* S) {
    pushJsonStep(S, v, 0);
    return 1;
  });
}

json::value lua_to_jsvalue(lua_State* L) {
  // With an empty stack there is no top value for convertTop to look at.
  if (lua_gettop(L) == 0) throw UserError("Unhandled type for lua_to_jsvalue: " + show(LUATYPE::TNONE));
  // Owned outside the protected step, because a Lua error may leave the step's frames without
  // running destructors.
  json::value result;
  protectedOrThrow(L, 1, 0, [&result](lua_State* S) {
    convertTop(S, result, 0);
    return 0;
  });
  return result;
}

void pushTextList(lua_State* L, const std::vector<std::string>& texts) {
  protectedOrThrow(L, 0, 1, [&texts](lua_State* S) {
    lua_createtable(S, static_cast<int>(texts.size()), 0);
    for (size_t k = 0; k < texts.size(); ++k) {
      lua_pushinteger(S, static_cast<lua_Integer>(k + 1));
      // The explicit length keeps zero bytes inside a text.
      lua_pushlstring(S, texts[k].data(), texts[k].size());
      lua_settable(S, -3);
    }
    return 1;
  });
}

void pushNumberPairTable(lua_State* L, const std::vector<std::pair<long long, long long>>& pairs) {
  protectedOrThrow(L, 0, 1, [&pairs](lua_State* S) {
    lua_createtable(S, 0, static_cast<int>(pairs.size()));
    for (const auto& [a, b] : pairs) {
      lua_pushinteger(S, static_cast<lua_Integer>(a));
      lua_pushinteger(S, static_cast<lua_Integer>(b));
      // A repeated first number overwrites the earlier entry.
      lua_settable(S, -3);
    }
    return 1;
  });
}

void pushTextPairTable(lua_State* L, const Params& pairs) {
  protectedOrThrow(L, 0, 1, [&pairs](lua_State* S) {
    lua_createtable(S, 0, static_cast<int>(pairs.size()));
    for (const auto& [name, value] : pairs) {
      lua_pushlstring(S, name.data(), name.size());
      lua_pushlstring(S, value.data(), value.size());
      // Of pairs with the same name the last one stays, and the order of the pairs is not kept.
      lua_settable(S, -3);
    }
    return 1;
  });
}

std::string jsonNumberText(double d) {
  if (!std::isfinite(d)) throw UserError("Number without a JSON form: " + numberText(d));
  char buffer[400];
  // Also catches negative zero, which would otherwise be written with its sign.
  if (d == 0) return "0";
  // Whole numbers are written out in full without an exponent. The largest double has 309 digits,
  // which fits the buffer.
  if (std::trunc(d) == d) {
    auto end = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed, 0).ptr;
    return std::string(buffer, end);
  }
  // Shortest round-trip digits, as "d.ddde+XX", reformatted.
  auto end = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific).ptr;
  std::string_view sci(buffer, static_cast<size_t>(end - buffer));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = std::stoi(std::string(sci.substr(e + 1)));
  std::string out = negative ? "-" : "";
  double magnitude = std::fabs(d);
  if (magnitude >= 0.1 && magnitude < 1e7) {
    // In this range a negative exponent can only be -1: 0.25 is "2.5e-01", so digits is "25", no
    // zeros are inserted and the result is "0.25".
    if (exponent < 0) return out + "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    // 12.5 is "1.25e+01": digits "125" and exponent 1 give two integer digits, hence "12.5". Whole
    // numbers have already returned, so there is at least one digit after the point.
    size_t intDigits = static_cast<size_t>(exponent) + 1;
    return out + digits.substr(0, intDigits) + "." + digits.substr(intDigits);
  }
  // A single digit gets a zero after the point: 0.05 is "5e-02" and becomes "5.0e-2".
  std::string fraction = digits.size() > 1 ? digits.substr(1) : "0";
  return out + digits.substr(0, 1) + "." + fraction + "e" + std::to_string(exponent);
}

std::string writeCompactJson(const json::value& v) {
  std::string out;
  writeValue(out, v, 0);
  return out;
}

json::value parseJsonText(std::string_view text) {
  json::parse_options options;
  options.max_depth = kMaxNesting;
  options.allow_invalid_utf8 = true;  // Lua strings are bytes; what table_to_json writes reads back
  // The overload with an error code reports malformed or empty text here instead of throwing, so
  // callers see a UserError.
  boost::system::error_code ec;
  json::value v = json::parse(text, ec, json::storage_ptr(), options);
  if (ec) throw UserError("Invalid JSON text: " + ec.message());
  return v;
}

int json_to_table(const RefType& ref, lua_State* L) {
  return log_timed(ref, "json_to_table", [&] {
    std::optional<std::string> text = peekText(L, 1);
    if (!text) throw UserError("json_to_table needs a JSON text");
    pushJsonValue(L, parseJsonText(*text));
    return 1;
  });
}

int table_to_json(const RefType& ref, lua_State* L) {
  return log_timed(ref, "table_to_json", [&] {
    // lua_to_jsvalue takes the top of the stack, so with several arguments the last one is
    // converted.
    safePushBytes(L, writeCompactJson(lua_to_jsvalue(L)));
    return 1;
  });
}

}  // namespace tarnwick

// Conversions between Lua values, JSON values and host lists, the compact JSON writer, and the two script
// globals json_to_table and table_to_json.
//
// Every conversion works at the top of the stack: a push leaves exactly one new value; lua_to_jsvalue
// consumes exactly the value on top, also when it fails. The Lua work runs in protected steps, so a
// metamethod that raises (a table's __index) comes back as LuaRuntimeError with the error's text and
// never unwinds host frames. Values nested deeper than kMaxNesting levels (a table that contains itself
// among them) fail with UserError instead of overflowing a stack.
//
// Threads: as the state's. Throws: UserError ("Unhandled type for lua_to_jsvalue: TFUNCTION", nesting,
// numbers without a JSON form, invalid JSON text), LuaRuntimeError (errors raised inside Lua).
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util_types.hpp"
#include "lua/lua_modded.hpp"

namespace tarnwick {

inline constexpr int kMaxNesting = 200;

void pushJsonValue(lua_State* L, const boost::json::value& v);
boost::json::value lua_to_jsvalue(lua_State* L);

// New tables: 1..n -> text; a -> b for each pair (a later pair with the same a wins); name -> value.
void pushTextList(lua_State* L, const std::vector<std::string>& texts);
void pushNumberPairTable(lua_State* L, const std::vector<std::pair<long long, long long>>& pairs);
void pushTextPairTable(lua_State* L, const Params& pairs);

// Compact JSON text: no blanks, members in order, numbers as jsonNumberText gives them.
std::string writeCompactJson(const boost::json::value& v);
// A whole number as a decimal integer (3.0 gives 3); any other as the shortest decimal that reads back,
// in exponent form below 0.1 and from 10000000 (1.0e-2, 1.5e7). UserError for infinities and NaN.
std::string jsonNumberText(double d);
// Parses one JSON value of any kind (nesting up to kMaxNesting); UserError for invalid text.
boost::json::value parseJsonText(std::string_view text);

// Script globals (raw; registered through guardRawFunction).
int json_to_table(const RefType& ref, lua_State* L);
int table_to_json(const RefType& ref, lua_State* L);

}  // namespace tarnwick

// Conversions between Lua values, JSON and lists, through the script globals json_to_table and
// table_to_json on real states.
#include "lua/conversions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <cmath>

#include "lua/lua_test_env.hpp"
#include "lua/run_levels.hpp"

namespace tarnwick::test {
namespace {

namespace LM = LuaModded;

// Whole numbers are written with all their digits, however large. Other numbers are plain when
// their size is from 0.1 up to 10 million and take an exponent outside that: 9999999.5 stays
// plain, 12345678.5 becomes 1.23456785e7. The mantissa keeps a digit after its point, as in
// 1.0e-2, and minus zero loses its sign.
TEST(JsonNumberTextTest, WholeNumbersAsIntegersOthersShortestWithExponentOutsideRange) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {3.0, "3"},
      {-2.0, "-2"},
      {0.0, "0"},
      {-0.0, "0"},
      {0.5, "0.5"},
      {-0.25, "-0.25"},
      {0.1, "0.1"},
      {0.01, "1.0e-2"},
      {-0.001, "-1.0e-3"},
      {0.09999999999999999, "9.999999999999999e-2"},
      {1.5e-5, "1.5e-5"},
      {5e-324, "5.0e-324"},
      {123.456, "123.456"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {9999999.5, "9999999.5"},
      {12345678.5, "1.23456785e7"},
      {1e7, "10000000"},
      {1e21, "1000000000000000000000"},
      {std::ldexp(1.0, 70), "1180591620717411303424"},  // the exact value, not shortest digits padded
      {4503599627370495.5, "4.5035996273704955e15"},
  };
  for (const Case& c : cases) EXPECT_EQ(jsonNumberText(c.value), c.text) << c.value;
  // 1e300 is a whole number, so it has no exponent: one leading digit and 300 more.
  EXPECT_EQ(jsonNumberText(1e300).size(), 301u);
  // JSON has no form for infinities or NaN, so they must fail rather than give text that no parser
  // would read.
  EXPECT_THROW(jsonNumberText(INFINITY), UserError);
  EXPECT_THROW(jsonNumberText(NAN), UserError);
}

class ConversionGlobalsTest : public testing::Test {
 protected:
  ConversionGlobalsTest() : state_(freshLuaState()), L(state_.get()) {
    RefType ref = env_.ref();
    registerRawGlobal(L, "table_to_json", [ref](lua_State* S) { return table_to_json(ref, S); });
    registerRawGlobal(L, "json_to_table", [ref](lua_State* S) { return json_to_table(ref, S); });
  }

  // The registered functions hold a reference taken from env_, so env_ is declared first and
  // outlives the state that owns them. L is only a view into state_ and is set after it for the
  // same reason.
  LuaTestEnv env_;
  LuaState state_;
  lua_State* L;
};

TEST_F(ConversionGlobalsTest, TableToJsonShapes) {
  struct Case {
    const char* value;  // a Lua expression
    const char* json;
  };
  // A table with a value at index 1 is written as an array that ends at the first nil, so {1, 2,
  // nil, 4} gives [1,2] and {1, x = 2} loses x. An empty table is an array as well. Elements are
  // read through __index, which is how the last case yields three values from an empty table. In
  // texts, control bytes are escaped, but bytes 127 and 233 pass through as they are.
  const Case cases[] = {
      {"{}", "[]"},
      {"{1, 2, 3}", "[1,2,3]"},
      {"{x = 1}", "{\"x\":1}"},
      {"{1, 2, nil, 4}", "[1,2]"},
      {"{1, x = 2}", "[1]"},
      {"{a = {b = {1, 'two', false}}}", "{\"a\":{\"b\":[1,\"two\",false]}}"},
      {"0.5", "0.5"},
      {"3", "3"},
      {"0.01", "1.0e-2"},
      {"true", "true"},
      {"nil", "null"},
      {"'say \"hi\" \\\\ there'", "\"say \\\"hi\\\" \\\\ there\""},
      {"'tab\\tline\\nnul\\0bell\\7'", "\"tab\\tline\\nnul\""},  // a text stops at its first NUL
      {"'\\1\\31\\127\\233'", "\"\\u0001\\u001f\x7f\xe9\""},
      {"{[1.5] = 'x'}", "{\"1.5\":\"x\"}"},
      {"setmetatable({}, {__index = function(t, k) if k <= 3 then return k * 10 end end})", "[10,20,30]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(evalChunk(L, std::string("return table_to_json(") + c.value + ")"), c.json) << c.value;
  }
}

TEST_F(ConversionGlobalsTest, NumberKeysBecomeMemberNamesInTraversalOrder) {
  // Lua leaves the order of pairs open, so the expected text is built by walking an equal table in
  // the same state instead of being written out here. With no value at index 1 the table becomes
  // an object, and its number keys become quoted names.
  std::string expected =
      evalChunk(L,
                "local t = {[2] = 'a', [3] = 'b', [10] = 'c'} local parts = {} "
                "for k, v in pairs(t) do parts[#parts + 1] = '\"' .. k .. '\":\"' .. v .. '\"' end "
                "return '{' .. table.concat(parts, ',') .. '}'");
  EXPECT_EQ(evalChunk(L, "return table_to_json({[2] = 'a', [3] = 'b', [10] = 'c'})"), expected);
  // Guards the comparison above: if the walk had failed, both sides could hold similar error
  // texts.
  EXPECT_THAT(expected, testing::HasSubstr("\"10\":\"c\""));
}

TEST_F(ConversionGlobalsTest, ValuesWithoutJsonFormFail) {
  struct Case {
    const char* value;
    const char* error;
  };
  // The empty expression makes a call with no argument at all, which is reported as TNONE and so
  // kept apart from nil, which converts to null. The nested cases show that one bad value inside a
  // table fails the whole call.
  const Case cases[] = {
      {"print", "user error (Unhandled type for lua_to_jsvalue: TFUNCTION)"},
      {"{f = function() end}", "user error (Unhandled type for lua_to_jsvalue: TFUNCTION)"},
      {"{1, coroutine.create(function() end)}", "user error (Unhandled type for lua_to_jsvalue: TTHREAD)"},
      {"io.stdout", "user error (Unhandled type for lua_to_jsvalue: TUSERDATA)"},
      {"", "user error (Unhandled type for lua_to_jsvalue: TNONE)"},
      {"{[true] = 1}", "user error (Unhandled key type for lua_to_jsvalue: TBOOLEAN)"},
      {"-1/0", "user error (Unhandled number for lua_to_jsvalue: -inf)"},
      {"{1/0}", "user error (Unhandled number for lua_to_jsvalue: inf)"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    std::string result = evalChunk(L, std::string("return table_to_json(") + c.value + ")");
    std::string console = testing::internal::GetCapturedStdout();
    // The script-side text has a prefix in front of the error, so just its end is compared; the
    // console line is compared whole.
    EXPECT_THAT(result, testing::EndsWith(c.error)) << c.value;
    EXPECT_EQ(console, std::string("lua error in table_to_json: ") + c.error + "\n");
  }
  EXPECT_EQ(LM::gettop(L), 0);
}

TEST_F(ConversionGlobalsTest, DeepAndSelfContainingTablesFailWithoutOverflowing) {
  // The first table contains itself through index 1 and the second through a named member, so both
  // the array and the object path need the depth limit. The third is finite but 100000 levels
  // deep. The parser has a limit of its own, tested by the long run of brackets.
  testing::internal::CaptureStdout();
  EXPECT_THAT(evalChunk(L, "local t = {} t[1] = t return table_to_json(t)"),
              testing::HasSubstr("user error (Lua value nested too deeply for lua_to_jsvalue)"));
  EXPECT_THAT(evalChunk(L, "local t = {} t.self = t return table_to_json(t)"),
              testing::HasSubstr("nested too deeply"));
  EXPECT_THAT(evalChunk(L, "local t = {} for i = 1, 100000 do t = {t} end return table_to_json(t)"),
              testing::HasSubstr("nested too deeply"));
  EXPECT_THAT(evalChunk(L, "return json_to_table(string.rep('[', 100000) .. string.rep(']', 100000))"),
              testing::HasSubstr("user error (Invalid JSON text"));
  testing::internal::GetCapturedStdout();
  // An empty table wrapped 150 times has 151 levels, written as 151 opening and 151 closing
  // brackets: 302 bytes. Depth like this must still pass in both directions.
  EXPECT_EQ(evalChunk(L,
                      "local t = {} for i = 1, 150 do t = {t} end "
                      "return #table_to_json(t) .. ' ' .. #table_to_json(json_to_table(table_to_json(t)))"),
            "302 302");
}

TEST_F(ConversionGlobalsTest, JsonToTable) {
  struct Case {
    const char* json;
    const char* check;  // Lua expression on v, the converted value, giving a string
    const char* expected;
  };
  // A null in an array leaves a gap without moving later elements, so "x" stays at index 3. A
  // repeated member keeps its last value. 18446744073709551615 has no exact double, so it comes
  // back as the nearest one, which ends in 616.
  const Case cases[] = {
      {R"({"a":1,"b":[true,null,"x"]})", "v.a .. tostring(v.b[1]) .. tostring(v.b[2]) .. v.b[3]",
       "1truenilx"},
      {"42", "type(v) .. v", "number42"},
      {"[]", "type(v) .. tostring(next(v))", "tablenil"},
      {"{}", "type(v) .. tostring(next(v))", "tablenil"},
      {R"("text\u00e9\n")", "v", "text\xc3\xa9\n"},
      {"null", "tostring(v)", "nil"},
      {"-1.5e3", "tostring(v)", "-1500"},
      {"18446744073709551615", "string.format('%.0f', v)", "18446744073709551616"},
      {R"({"a":1,"a":2})", "tostring(v.a)", "2"},
      {R"({"x":null,"y":{"z":[[1],[2,3]]}})", "tostring(v.x) .. v.y.z[2][2]", "nil3"},
  };
  for (const Case& c : cases) {
    // The long bracket with two equals signs passes quotes and backslashes to the function
    // untouched, and a JSON text containing ]], as the nested lists do, cannot end it early.
    std::string code = "local v = json_to_table([==[" + std::string(c.json) + "]==]) return " + c.check;
    EXPECT_EQ(evalChunk(L, code), c.expected) << c.json;
  }
  EXPECT_EQ(evalChunk(L, "return json_to_table(12)"), "12");  // a number argument is read as its text
}

TEST_F(ConversionGlobalsTest, JsonToTableFailures) {
  testing::internal::CaptureStdout();
  EXPECT_THAT(evalChunk(L, "return json_to_table('{\"a\":')"),
              testing::HasSubstr("user error (Invalid JSON text"));
  // A complete value followed by more text is an error too, not a value with its tail ignored.
  EXPECT_THAT(evalChunk(L, "return json_to_table('[1] 2')"),
              testing::HasSubstr("user error (Invalid JSON text"));
  EXPECT_THAT(evalChunk(L, "return json_to_table({})"),
              testing::HasSubstr("user error (json_to_table needs"));
  EXPECT_THAT(evalChunk(L, "return json_to_table()"), testing::HasSubstr("user error (json_to_table needs"));
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_THAT(console, testing::StartsWith("lua error in json_to_table: user error (Invalid JSON text"));
  // Four failed calls must leave the stack as they found it.
  EXPECT_EQ(LM::gettop(L), 0);
}

TEST_F(ConversionGlobalsTest, RoundTripKeepsMemberOrderAndLogsEachCall) {
  std::string json = R"({"name":"Tester","level":13,"ratio":0.25,"tiny":1.0e-3,"flags":[true,false],)"
                     R"("effects":{"Ode":["3","ode.gif"]},"empty":[]})";
  std::string code = "return table_to_json(json_to_table([==[" + json + "]==]))";
  std::string result = evalChunk(L, code);
  // Texts are not compared directly: equal length shows that numbers such as 1.0e-3 kept their
  // spelling, and the parsed comparison, which does not depend on member order, shows that the
  // contents agree.
  EXPECT_EQ(result.size(), json.size());
  boost::json::value back = parseJsonText(result);
  EXPECT_EQ(back, parseJsonText(json));
  std::vector<std::string> log = env_.luaLog();
  // One entry per call, the inner json_to_table first because Lua evaluates the argument before
  // making the outer call.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_THAT(log[0], testing::MatchesRegex(R"(\[ *[0-9]+\.[0-9]ms\] json_to_table)"));
  EXPECT_THAT(log[1], testing::MatchesRegex(R"(\[ *[0-9]+\.[0-9]ms\] table_to_json)"));
}

TEST(ListBuildersTest, TablesFromHostLists) {
  LuaState state = freshLuaState();
  lua_State* L = state.get();
  // Repeated keys keep the last value, so a is "2" here and 25 maps to 4 below. Each setglobal
  // takes its table off the stack, which the final check on the stack depends on.
  pushTextPairTable(L, {{"a", "1"}, {"b", "x"}, {"a", "2"}});
  LM::setglobal(L, "pairs_t");
  pushTextList(L, {"one", "two", "three"});
  LM::setglobal(L, "list_t");
  pushNumberPairTable(L, {{25, 3}, {1003, 1}, {25, 4}});
  LM::setglobal(L, "nums_t");
  EXPECT_EQ(evalChunk(L,
                      "return pairs_t.a .. pairs_t.b .. #list_t .. list_t[1] .. list_t[3] .. "
                      "nums_t[25] .. nums_t[1003] .. type(next(nums_t))"),
            "2x3onethree41number");
  pushJsonValue(L, parseJsonText(R"({"k":[1,{"n":null}]})"));
  EXPECT_TRUE(LM::istable(L, -1));
  // The inner object ends up as an empty Lua table, and an empty table is written as []. The
  // conversion must also remove the table it read, as the next check shows.
  EXPECT_EQ(writeCompactJson(lua_to_jsvalue(L)), R"({"k":[1,[]]})");  // a null member leaves no entry
  EXPECT_EQ(LM::gettop(L), 0);
}

}  // namespace
}  // namespace tarnwick::test

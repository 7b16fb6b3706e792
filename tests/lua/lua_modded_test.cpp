// The binding: value types, reading and pushing values, the stack operations, protected steps and the
// panic handler, on real Lua states.
#include "lua/lua_modded.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "lua/lua_instance.hpp"
#include "lua/lua_modded_protect.hpp"
#include "lua/lua_test_env.hpp"

namespace tarnwick::test {
namespace {

namespace LM = LuaModded;

// Drives the binding through real Lua states and compares what it gives with literal expectations.
// Each test opens its own state, fills its stack from a chunk or push calls, and reads the slots
// back through typed peeks, plain stack operations or protected steps. The tests share nothing,
// but inside a test the order counts, since every index depends on what earlier lines left on the
// stack. The last test provokes an error outside any protected call, so it runs in a child process
// that is expected to exit.
TEST(LuaTypeTest, CodesNamesOrderAndTextForm) {
  struct Case {
    LUATYPE type;
    int code;
    const char* name;
    const char* text;
  };
  // Rows must stay in ascending code order, because the loop compares each type with the row
  // before it. Light and full userdata share the Lua name "userdata", so only the text form tells
  // codes 2 and 7 apart.
  const Case cases[] = {
      {LUATYPE::TNONE, -1, "no value", "TNONE"},
      {LUATYPE::TNIL, 0, "nil", "TNIL"},
      {LUATYPE::TBOOLEAN, 1, "boolean", "TBOOLEAN"},
      {LUATYPE::TLIGHTUSERDATA, 2, "userdata", "TLIGHTUSERDATA"},
      {LUATYPE::TNUMBER, 3, "number", "TNUMBER"},
      {LUATYPE::TSTRING, 4, "string", "TSTRING"},
      {LUATYPE::TTABLE, 5, "table", "TTABLE"},
      {LUATYPE::TFUNCTION, 6, "function", "TFUNCTION"},
      {LUATYPE::TUSERDATA, 7, "userdata", "TUSERDATA"},
      {LUATYPE::TTHREAD, 8, "thread", "TTHREAD"},
  };
  LuaState state = freshLuaState();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(luaTypeCode(c.type), c.code);
    EXPECT_EQ(luaTypeFromCode(c.code), c.type);
    EXPECT_EQ(LM::typeName(state.get(), c.type), c.name);
    EXPECT_EQ(show(c.type), c.text);
    // The first row has no predecessor, and i is unsigned, so i - 1 would wrap at 0.
    if (i > 0) {
      EXPECT_LT(cases[i - 1].type, c.type);
    }
  }
  // 9 and -2 lie one step outside the range -1 to 8, so both ends of the check are covered.
  EXPECT_THROW(luaTypeFromCode(9), InternalError);
  EXPECT_THROW(luaTypeFromCode(-2), InternalError);
}

// What a chunk leaves on the stack, read back through each StackValue instance.
TEST(StackValueTest, PeekCases) {
  struct Case {
    const char* pushes;  // chunk whose results are pushed (index 1 is the first)
    int index;
    std::optional<std::string> asText;
    // Fractions are cut toward zero, so 12.7 gives 12 and -3.9 gives -3. Strings that read as
    // numbers count too: ' 0x10 ' gives 16, blanks and hex prefix included.
    std::optional<std::int32_t> asInt;
    bool asUnit;
  };
  const Case cases[] = {
      {"return 12", 1, "12", 12, false},
      {"return 'abc'", 1, "abc", std::nullopt, false},
      {"return '12'", 1, "12", 12, false},
      {"return ' 0x10 '", 1, " 0x10 ", 16, false},
      {"return 12.7", 1, "12.7", 12, false},
      {"return -3.9", 1, "-3.9", -3, false},
      {"return 0.1", 1, "0.1", 0, false},
      {"return '\\233'", 1, "\xE9", std::nullopt, false},
      {"return 'a\\0b'", 1, std::string("a\0b", 3), std::nullopt, false},
      {"return nil", 1, std::nullopt, std::nullopt, true},
      {"return false", 1, std::nullopt, std::nullopt, false},
      {"return true", 1, std::nullopt, std::nullopt, false},
      {"return {}", 1, std::nullopt, std::nullopt, false},
      {"return print", 1, std::nullopt, std::nullopt, false},
      {"return 1", 2, std::nullopt, std::nullopt, false},  // above the top: no value, not nil
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pushes);
    LuaState state = freshLuaState();
    lua_State* L = state.get();
    ASSERT_EQ(runChunk(L, c.pushes, LM::multret), "");
    // The text peek comes last because it turns a number slot into a string; run earlier, it would
    // leave the integer peek testing a string instead of a number.
    EXPECT_EQ(peekValue<std::int32_t>(L, c.index), c.asInt);
    EXPECT_EQ(peekValue<Unit>(L, c.index).has_value(), c.asUnit);
    EXPECT_EQ(peekValue<std::string>(L, c.index), c.asText);
    // Each chunk returns one value and a peek must leave the height alone, even when it asks for
    // index 2 above the top.
    EXPECT_EQ(LM::gettop(L), 1);
  }
}

// Reading a number as text changes the slot itself, as Lua's own string conversion does. Code that
// walks a table with next must therefore not read a number key this way, or the traversal loses
// its place.
TEST(StackValueTest, TextOfNumberConvertsTheSlotInPlace) {
  LuaState state = freshLuaState();
  lua_State* L = state.get();
  pushValue<std::int32_t>(L, 12);
  EXPECT_EQ(LM::type(L, -1), LUATYPE::TNUMBER);
  EXPECT_EQ(peekValue<std::string>(L, -1), "12");
  EXPECT_EQ(LM::type(L, -1), LUATYPE::TSTRING);
}

TEST(StackValueTest, PointersAndCFunctions) {
  LuaState state = freshLuaState();
  lua_State* L = state.get();
  // Only the address matters. A light userdata is a bare pointer that Lua neither owns nor frees.
  int marker = 0;
  pushValue<void*>(L, &marker);
  EXPECT_EQ(peekValue<void*>(L, -1), static_cast<void*>(&marker));
  EXPECT_EQ(LM::type(L, -1), LUATYPE::TLIGHTUSERDATA);
  // The three results land as io.stdout at -3, print at -2 and the Lua function at -1.
  ASSERT_EQ(runChunk(L, "return io.stdout, print, function() end", 3), "");
  EXPECT_TRUE(peekValue<void*>(L, -3).has_value());  // a full userdata
  EXPECT_FALSE(peekValue<void*>(L, -2).has_value());
  EXPECT_TRUE(peekValue<LuaCFunction>(L, -2).has_value());
  EXPECT_FALSE(peekValue<LuaCFunction>(L, -1).has_value());  // a Lua function
  // The returned 1 tells Lua how many values on top of the stack are results.
  LuaCFunction f = [](lua_State* S) {
    LM::pushstring(S, "from C");
    return 1;
  };
  pushValue(L, f);
  EXPECT_EQ(LM::pcall(L, 0, 1, 0), 0);
  EXPECT_EQ(LM::tostring(L, -1), "from C");
  EXPECT_EQ(valueLuaType<std::string>(), LUATYPE::TSTRING);
  EXPECT_EQ(valueLuaType<std::int32_t>(), LUATYPE::TNUMBER);
  EXPECT_EQ(valueLuaType<Unit>(), LUATYPE::TNIL);
  // The type reported for void* is the full userdata one, although pushing a void* makes a light
  // userdata, so the two must not be compared for equality.
  EXPECT_EQ(valueLuaType<void*>(), LUATYPE::TUSERDATA);
  EXPECT_EQ(valueLuaType<LuaCFunction>(), LUATYPE::TFUNCTION);
}

TEST(LuaBindingTest, StringsAreByteExactExceptTostring) {
  LuaState state = freshLuaState();
  lua_State* L = state.get();
  // The explicit length 4 carries the NUL into the string; built from the literal alone it would
  // end after "a".
  LM::pushstring(L, std::string("a\0b\xE9", 4));
  LM::setglobal(L, "s");
  // Lua counts bytes from 1: the length is 4, byte 2 is the NUL and byte 4 is 0xE9, which is 233.
  EXPECT_EQ(evalChunk(L, "return tostring(#s) .. ':' .. s:byte(2) .. ':' .. s:byte(4)"), "4:0:233");
  LM::getglobal(L, "s");
  EXPECT_EQ(LM::tostring(L, -1), "a");
  EXPECT_EQ(LM::tolstring(L, -1), std::string("a\0b\xE9", 4));
  LM::pushlstring(L, std::string("\0\0", 2));
  EXPECT_EQ(LM::tolstring(L, -1).size(), 2u);
  LM::pushboolean(L, true);
  EXPECT_EQ(LM::tostring(L, -1), "");  // not a string or number: no text, and no crash
  EXPECT_EQ(LM::tolstring(L, -1), "");
}

// Page-sized strings made, changed, kept and dropped over and over, so that the state hands freed big
// blocks out again: every string still holds exactly its own bytes, also one pushed from the host.
TEST(LuaBindingTest, BigStringsKeepTheirBytesWhileTheStateReusesItsMemory) {
  LuaState state = freshLuaState();
  lua_State* L = state.get();
  std::string page(300 * 1024, 'p');
  LM::pushlstring(L, page);
  LM::setglobal(L, "hostpage");
  // Each round builds n copies of a cell. Replacing "item" by "thing" adds one byte per copy, so
  // the new length must be the old one plus n. The eight prefixes of 4096 to 32768 bytes join to
  // 36 * 4096 bytes. At most three rounds stay in kept, and the full collection frees dropped
  // strings before the survivors are checked, so a block handed out twice would show as a wrong
  // prefix or length.
  const char* chunk = R"(
    local kept = {}
    for round = 1, 30 do
      local n = 5000 + round * 701
      local page = string.rep("<td>item " .. round .. "</td>", n)
      local changed, count = page:gsub("item", "thing")
      if count ~= n or #changed ~= #page + n then return "bad gsub in round " .. round end
      local grown = {}
      for i = 1, 8 do grown[i] = changed:sub(1, i * 4096) end
      kept[#kept + 1] = {round = round, n = n, text = table.concat(grown)}
      if #kept > 3 then table.remove(kept, 1) end
      collectgarbage()
      for _, k in ipairs(kept) do
        local unit = "<td>thing " .. k.round .. "</td>"
        if k.text:sub(1, #unit) ~= unit or #k.text ~= 36 * 4096 then return "lost round " .. k.round end
      end
    end
    if hostpage ~= string.rep("p", 300 * 1024) then return "host string changed" end
    return "ok")";
  EXPECT_EQ(evalChunk(L, chunk), "ok");
}

TEST(LuaBindingTest, StackOperations) {
  LuaState state = freshLuaState();
  lua_State* L = state.get();
  LM::pushinteger(L, 1);
  LM::pop(L, 0);
  EXPECT_EQ(LM::gettop(L), 1);
  LM::pop(L, 1);
  // Reading an unset global still pushes a nil, so it needs its own pop.
  LM::getglobal(L, "never_set");
  EXPECT_TRUE(LM::isnil(L, -1));
  LM::pop(L, 1);
  LM::pushnumber(L, 2.5);
  LM::setglobal(L, "x");
  EXPECT_EQ(evalChunk(L, "return tostring(x)"), "2.5");
  LM::pushnil(L);
  LM::setglobal(L, "x");
  EXPECT_EQ(evalChunk(L, "return tostring(rawget(_G, 'x'))"), "nil");
  EXPECT_EQ(LM::gettop(L), 0);

  LM::newtable(L);
  // A nil key starts a traversal. next takes the key off and, with the table empty, pushes nothing
  // in return.
  LM::pushnil(L);
  EXPECT_FALSE(LM::next(L, -2));
  EXPECT_EQ(LM::gettop(L), 1);  // as before the key was pushed
  LM::pushstring(L, "k");
  LM::pushstring(L, "v");
  // settable removes key and value, which moves the table from -3 back to the top; with the next
  // key pushed it sits at -2.
  LM::settable(L, -3);
  LM::pushstring(L, "k");
  LM::gettable(L, -2);
  EXPECT_EQ(LM::tostring(L, -1), "v");
  // Removing index 1 takes the table out from under "v", which slides down to index 1.
  LM::remove(L, 1);
  EXPECT_EQ(LM::gettop(L), 1);
  EXPECT_FALSE(LM::istable(L, 1));
  EXPECT_TRUE(LM::isstring(L, 1));
  LM::pop(L, 1);

  // An index above the top is "no value", which is distinct from nil, so isnil must be false
  // there.
  EXPECT_EQ(LM::type(L, 5), LUATYPE::TNONE);
  EXPECT_FALSE(LM::toboolean(L, 5));
  EXPECT_FALSE(LM::isnil(L, 5));
  LM::pushstring(L, "12");
  LM::pushstring(L, "abc");
  EXPECT_EQ(LM::tonumber(L, -2), 12);
  // Text that is no number gives 0, the same as a real zero; peekValue can tell the two apart.
  EXPECT_EQ(LM::tonumber(L, -1), 0);
}

TEST(LuaBindingTest, LoadAndCallStatuses) {
  LuaState state = freshLuaState();
  lua_State* L = state.get();
  EXPECT_EQ(LM::loadstring(L, "return 1, 2, 3"), 0);
  EXPECT_EQ(LM::pcall(L, 0, LM::multret, 0), 0);
  EXPECT_EQ(LM::gettop(L), 3);
  LM::pop(L, 3);
  // Status 3 is a syntax error. The message takes the place of the compiled chunk, so one pop
  // clears the stack.
  EXPECT_EQ(LM::loadstring(L, "return +"), 3);
  EXPECT_THAT(LM::tostring(L, -1), testing::HasSubstr("unexpected symbol"));
  LM::pop(L, 1);
  EXPECT_EQ(LM::loadstring(L, "error('boom')"), 0);
  EXPECT_EQ(LM::pcall(L, 0, 0, 0), 2);
  EXPECT_THAT(LM::tostring(L, -1), testing::HasSubstr("boom"));
  LM::pop(L, 1);
  // The handler function stays at index 1, below the chunk loaded next, and pcall's last argument
  // names that index.
  ASSERT_EQ(runChunk(L, "return function(e) error('again') end", 1), "");
  EXPECT_EQ(LM::loadstring(L, "error('boom')"), 0);
  EXPECT_EQ(LM::pcall(L, 0, 0, 1), 5);  // the handler itself failed
}

TEST(ProtectedStepTest, LuaErrorsAndHostExceptionsComeBackAsExceptions) {
  LuaState state = freshLuaState();
  lua_State* L = state.get();
  // Level 0 keeps Lua from putting a position before the message, so the text can be compared
  // exactly.
  ASSERT_EQ(runChunk(L, "return setmetatable({}, {__index = function() error('boom', 0) end})", 1), "");
  std::string owned(1000, 'x');  // lives outside the step, so the jump skips nothing
  try {
    // The one argument, the raising table, is moved into the step's own stack, where it is index
    // 1. It is used up even though the step fails, hence the height of 0 afterwards.
    protectedOrThrow(L, 1, 1, [](lua_State* S) {
      LM::pushinteger(S, 1);
      LM::gettable(S, 1);
      return 1;
    });
    FAIL() << "no error";
  } catch (const LuaRuntimeError& e) {
    EXPECT_EQ(e.textForm(), "boom");
  }
  EXPECT_EQ(LM::gettop(L), 0);
  LM::pushinteger(L, 7);
  // No arguments are handed over, so the 7 stays with the caller. The 1 pushed inside the step is
  // dropped when the host exception comes out with its type intact.
  EXPECT_THROW(protectedCall(L, 0, 2,
                             [](lua_State* S) -> int {
                               LM::pushinteger(S, 1);
                               throw UserError("host side");
                             }),
               UserError);
  EXPECT_EQ(LM::gettop(L), 1);  // the stack as it was
  EXPECT_EQ(owned.size(), 1000u);
}

TEST(ProtectedStepTest, ValueTextNeverRaises) {
  LuaState state = freshLuaState();
  lua_State* L = state.get();
  ASSERT_EQ(runChunk(L, "return 'a\\0b', 3, 2.5, {}, nil", 5), "");
  EXPECT_EQ(valueText(L, 1), "a");
  // Slot 2 is still a number at the end of the test, so valueText formats it without the in-place
  // conversion that peekValue does.
  EXPECT_EQ(valueText(L, 2), "3");
  EXPECT_EQ(valueText(L, 3), "2.5");
  EXPECT_EQ(valueText(L, 4), "(error object is a table value)");
  EXPECT_EQ(valueText(L, 5), "(error object is a nil value)");
  EXPECT_EQ(peekText(L, 1), std::string("a\0b", 3));
  EXPECT_EQ(peekText(L, 4), std::nullopt);
  EXPECT_EQ(LM::type(L, 2), LUATYPE::TNUMBER);  // peekText leaves numbers alone
}

TEST(ProtectedStepTest, GlobalsWithRaisingMetamethods) {
  LuaState state = freshLuaState();
  lua_State* L = state.get();
  // __newindex runs just for keys that are absent, so "fresh" must be a name not set before.
  ASSERT_EQ(runChunk(L,
                     "setmetatable(_G, {__index = function(t, k) error('no ' .. k, 0) end, "
                     "__newindex = function(t, k) error('locked ' .. k, 0) end})"),
            "");
  try {
    safeGetGlobal(L, "missing");
    FAIL();
  } catch (const LuaRuntimeError& e) {
    EXPECT_EQ(e.textForm(), "no missing");
  }
  LM::pushinteger(L, 1);
  EXPECT_THROW(safeSetGlobal(L, "fresh"), LuaRuntimeError);
  // The failed set has also taken its value, the 1, off the stack.
  EXPECT_EQ(LM::gettop(L), 0);
}

TEST(LuaPanicTest, UnprotectedErrorEndsTheProcessWithItsMessage) {
  // This style starts the test binary anew for the child instead of only forking the running
  // process.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        dup2(2, 1);  // the console is standard output
        LuaState state = freshLuaState();
        lua_State* L = state.get();
        runChunk(L, "return setmetatable({}, {__index = function() error('unprotected boom', 0) end})", 1);
        LM::pushinteger(L, 1);
        LM::gettable(L, -2);  // outside any protected call
      },
      testing::ExitedWithCode(1), "lua panic: unprotected boom");
}

}  // namespace
}  // namespace tarnwick::test

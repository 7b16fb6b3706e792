// Host functions called from real scripts: typed argument reading and its errors, failures as Lua errors,
// the shared metatable, release on close, and scripts that abuse the metamethods or pass tables whose
// metamethods raise (run these under ASan: a skipped destructor or a freed function shows there).
#include "lua/host_function.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lua/conversions.hpp"
#include "lua/lua_test_env.hpp"

namespace tarnwick::test {
namespace {

namespace LM = LuaModded;

void setRawGlobal(lua_State* L, const std::string& name, RawHostFunction fn) {
  pushHostFunction(L, std::move(fn));
  safeSetGlobal(L, name);
}

// Counts how often the functions holding it were destroyed.
struct ReleaseCounter {
  explicit ReleaseCounter(int* count) : count_(count) {}
  ~ReleaseCounter() { ++*count_; }
  int* count_;
};

TEST(TypedHostFunctionTest, ArgumentsByPositionAndTheirErrors) {
  struct Case {
    const char* call;
    const char* expected;
  };
  const Case cases[] = {
      {"f2('a', 'b')", "a|b"},
      {"f2('a', 'b', 'c')", "a|b"},
      {"f2(5, 6.5)", "5|6.5"},
      {"f2('a')", "bad argument #2 to '?' (string expected, got no value)"},
      {"f2()", "bad argument #1 to '?' (string expected, got no value)"},
      {"f2(nil, 'b')", "bad argument #1 to '?' (string expected, got nil)"},
      {"f2({}, 'b')", "bad argument #1 to '?' (string expected, got table)"},
      {"f2('a', true)", "bad argument #2 to '?' (string expected, got boolean)"},
      {"f2('a', print)", "bad argument #2 to '?' (string expected, got function)"},
      {"f2('a', io.stdout)", "bad argument #2 to '?' (string expected, got userdata)"},
      {"f2('a\\0b', '\\233')", "a\\0b|\\233"},
  };
  LuaState state = freshLuaState();
  lua_State* L = state.get();
  int runs = 0;
  registerHostFunction(L, "f2", [&runs](const std::string& a, const std::string& b) {
    ++runs;
    return a + "|" + b;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    int before = runs;
    std::string code = std::string("local ok, r = pcall(function() return ") + c.call +
                       " end) return (string.gsub(r, '%z', '\\\\0'):gsub('\\233', '\\\\233'))";
    std::string result = evalChunk(L, code);
    EXPECT_EQ(result, c.expected);
    bool failed = std::string(c.expected).rfind("bad argument", 0) == 0;
    EXPECT_EQ(runs - before, failed ? 0 : 1);  // a wrong argument never runs the function
  }
  EXPECT_EQ(LM::gettop(L), 0);
}

TEST(TypedHostFunctionTest, NoResultGivesExactlyOneNilAndFailuresBecomeLuaErrors) {
  LuaState state = freshLuaState();
  lua_State* L = state.get();
  std::string seen;
  registerHostFunction(L, "sink", [&seen](const std::string& text) { seen = text; });
  registerHostFunction(L, "broken", []() -> std::string { throw InternalError("broken \"inside\""); });
  EXPECT_EQ(evalChunk(L, "return select('#', sink('x')) .. tostring(sink('y'))"), "1nil");
  EXPECT_EQ(seen, "y");
  EXPECT_EQ(evalChunk(L, "local ok, e = pcall(broken) return tostring(ok) .. ' ' .. e"),
            "false InternalError \"broken \\\"inside\\\"\"");
  EXPECT_EQ(evalChunk(L, "broken()"), "error: InternalError \"broken \\\"inside\\\"\"");
}

TEST(HostFunctionTest, OneSharedMetatableForEveryFunction) {
  LuaState state = freshLuaState();
  lua_State* L = state.get();
  for (int i = 1; i <= 20; ++i)
    registerHostFunction(L, "g" + std::to_string(i), [i]() { return std::to_string(i); });
  EXPECT_EQ(evalChunk(L,
                      "local mt = debug.getregistry().HostImportedFunction "
                      "for i = 1, 20 do assert(getmetatable(_G['g' .. i]) == mt) end "
                      "return type(mt.__call) .. type(mt.__gc) .. g7() .. g20()"),
            "functionfunction720");
}

TEST(HostFunctionTest, HostFunctionsNestThroughScriptCode) {
  LuaState state = freshLuaState();
  lua_State* L = state.get();
  registerHostFunction(L, "inner", [](const std::string& s) { return "<" + s + ">"; });
  setRawGlobal(L, "outer", [](lua_State* S) {
    if (LM::loadstring(S, "return inner('x') .. inner('y')") != 0 || LM::pcall(S, 0, 1, 0) != 0) return -1;
    return 1;
  });
  EXPECT_EQ(evalChunk(L, "return outer() .. '!'"), "<x><y>!");
}

TEST(HostFunctionTest, CloseReleasesEveryFunctionOnce) {
  int released = 0;
  {
    LuaState state = freshLuaState();
    lua_State* L = state.get();
    for (int i = 0; i < 5; ++i) {
      auto counter = std::make_shared<ReleaseCounter>(&released);
      setRawGlobal(L, "h" + std::to_string(i), [counter](lua_State*) { return 0; });
    }
    // A function only the stack referred to goes with the next full collection.
    auto counter = std::make_shared<ReleaseCounter>(&released);
    pushHostFunction(L, [counter](lua_State*) { return 0; });
    counter.reset();
    LM::pop(L, 1);
    EXPECT_EQ(runChunk(L, "collectgarbage('collect')"), "");
    EXPECT_EQ(released, 1);
    state.close();
    EXPECT_EQ(released, 6);
  }
  EXPECT_EQ(released, 6);
}

// getmetatable(f).__call and __gc called by the script with every kind of wrong receiver.
TEST(HostFunctionTest, ScriptsAbusingTheMetamethodsGetLuaErrors) {
  int released = 0;
  int runs = 0;
  LuaState state = freshLuaState();
  lua_State* L = state.get();
  auto counter = std::make_shared<ReleaseCounter>(&released);
  registerHostFunction(L, "f", [counter, &runs](const std::string& s) {
    ++runs;
    return s;
  });
  counter.reset();
  const char* script = R"(
    local mt = getmetatable(f)
    local out = {}
    local function try(...) local ok, e = pcall(...) out[#out + 1] = tostring(ok) .. ':' .. tostring(e) end
    try(mt.__call, 5)
    try(mt.__call)
    try(mt.__call, setmetatable({}, mt), 'x')
    try(mt.__call, io.stdout, 'x')
    try(mt.__gc, 5)
    try(mt.__gc, io.stdout)
    try(mt.__gc)
    local fake = newproxy(true)
    try(mt.__call, fake, 'x')
    debug.setmetatable(fake, mt)        -- foreign userdata wearing our metatable
    try(fake, 'x')
    try(mt.__gc, fake)
    try(f, 'still alive')
    mt.__gc(f)
    try(f, 'x')
    mt.__gc(f)
    try(mt.__call, f, 'x')
    return table.concat(out, '\n')
  )";
  std::string result = evalChunk(L, script);
  std::vector<std::string> lines;
  std::istringstream in(result);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::string notHost = "false:host function called on a value that is not a host function";
  const std::string released_ = "false:host function called after it was released";
  EXPECT_THAT(lines,
              testing::ElementsAre(notHost, notHost, notHost, notHost, "true:nil", "true:nil", "true:nil",
                                   notHost, notHost, "true:nil", "true:still alive", released_, released_))
      << result;
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(released, 1);  // released by the script's __gc call, not again
  state.close();
  EXPECT_EQ(released, 1);
}

// A table whose __index raises, handed to host functions that read it: the Lua error comes back to the
// script as an ordinary error and the host frames unwind normally (ASan sees leaks or bad frees if not).
TEST(HostFunctionTest, RaisingMetamethodsInsideHostFunctions) {
  LuaState state = freshLuaState();
  lua_State* L = state.get();
  setRawGlobal(L, "tojson", [](lua_State* S) {
    std::string prefix(200, 'p');  // owned by this frame while the table is read
    std::string text = writeCompactJson(lua_to_jsvalue(S));
    safePushBytes(S, text);
    return prefix.size() == 200 ? 1 : -1;
  });
  const char* script = R"(
    local bad = setmetatable({}, {__index = function(t, k) error('index raised ' .. k, 0) end})
    local nested = {1, 2, setmetatable({}, {__index = function() error({}) end})}
    local n, last = 0
    for i = 1, 500 do
      local ok, e = pcall(tojson, bad)
      if not ok then n = n + 1 last = e end
      assert(not pcall(tojson, nested))
    end
    local reentrant = setmetatable({}, {__index = function(t, k) if k < 3 then return tojson({k}) end end})
    return n .. ' ' .. last .. ' ' .. tojson(reentrant)
  )";
  EXPECT_EQ(evalChunk(L, script), "500 index raised 1 [\"[1]\",\"[2]\"]");
  EXPECT_EQ(LM::gettop(L), 0);
}

// The function being called must stay alive even when nothing else refers to its userdata any more and a
// collection runs during the call (maker()() leaves the inner userdata only on the call's stack).
TEST(HostFunctionTest, FunctionSurvivesCollectionOfItsOwnUserdataDuringTheCall) {
  LuaState state = freshLuaState();
  lua_State* L = state.get();
  setRawGlobal(L, "maker", [](lua_State* S) {
    std::string payload(4096, 'z');
    pushHostFunction(S, [payload](lua_State* T) {
      if (LM::loadstring(T, "collectgarbage('collect') collectgarbage('collect')") != 0 ||
          LM::pcall(T, 0, 0, 0) != 0)
        return -1;
      safePushBytes(T, std::to_string(payload.size()) + payload.substr(0, 3));
      return 1;
    });
    return 1;
  });
  EXPECT_EQ(evalChunk(L, "local r for i = 1, 20 do r = maker()() end return r"), "4096zzz");
}

TEST(HostFunctionTest, ArgErrorFormat) {
  LuaState state = freshLuaState();
  lua_State* L = state.get();
  EXPECT_EQ(argError(L, 3, "number expected, got nil"), -1);
  EXPECT_EQ(LM::tostring(L, -1), "bad argument #3 to '?' (number expected, got nil)");
}

}  // namespace
}  // namespace tarnwick::test

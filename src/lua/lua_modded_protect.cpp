#include "lua/lua_modded_protect.hpp"

#include <cstdio>
#include <lua.hpp>

namespace tarnwick {

namespace {

// Registry key (its address) of the C function every protected step runs through.
char trampolineKey;

// The step's edge: the body's C++ exceptions stop here and are handed back through the context; a Lua
// error raised by the body jumps over this frame, which owns nothing.
int stepTrampoline(lua_State* L) {
  auto* step = static_cast<detail::StepContext*>(lua_touserdata(L, 1));
  lua_remove(L, 1);
  try {
    return step->invoke(L, step->body);
  } catch (...) {
    step->failure = std::current_exception();
    return 0;
  }
}

int installTrampoline(lua_State* L) {
  lua_pushlightuserdata(L, &trampolineKey);
  lua_pushcfunction(L, stepTrampoline);
  lua_rawset(L, LUA_REGISTRYINDEX);
  return 0;
}

// Pushes the trampoline; reading the registry raw neither allocates nor runs metamethods.
void pushTrampoline(lua_State* L) {
  lua_pushlightuserdata(L, &trampolineKey);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_type(L, -1) == LUA_TFUNCTION) return;
  lua_pop(L, 1);
  prepareProtectedSteps(L);
  lua_pushlightuserdata(L, &trampolineKey);
  lua_rawget(L, LUA_REGISTRYINDEX);
}

}  // namespace

void prepareProtectedSteps(lua_State* L) {
  if (lua_cpcall(L, installTrampoline, nullptr) != 0) throwLuaError(L);
}

int detail::runProtectedStep(lua_State* L, int nargs, int nresults, StepContext& step) {
  int base = lua_gettop(L) - nargs;
  if (lua_checkstack(L, 2) == 0) throw LuaRuntimeError("Lua stack overflow");
  pushTrampoline(L);
  lua_insert(L, base + 1);
  lua_pushlightuserdata(L, &step);
  lua_insert(L, base + 2);
  int status = lua_pcall(L, nargs + 1, nresults, 0);
  if (step.failure) {
    lua_settop(L, base);
    std::rethrow_exception(step.failure);
  }
  return status;
}

void throwLuaError(lua_State* L) {
  std::string text = valueText(L, -1);
  lua_pop(L, 1);
  throw LuaRuntimeError(std::move(text));
}

std::string numberText(double n) {
  char buffer[64];
  int length = std::snprintf(buffer, sizeof buffer, LUA_NUMBER_FMT, n);
  return std::string(buffer, static_cast<size_t>(length));
}

std::string valueText(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TSTRING:
      return lua_tostring(L, index);
    case LUA_TNUMBER:
      return numberText(lua_tonumber(L, index));
    default:
      return std::string("(error object is a ") + luaL_typename(L, index) + " value)";
  }
}

std::optional<std::string> peekText(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TSTRING: {
      size_t length = 0;
      const char* s = lua_tolstring(L, index, &length);
      return std::string(s, length);
    }
    case LUA_TNUMBER:
      return numberText(lua_tonumber(L, index));
    default:
      return std::nullopt;
  }
}

void safePushBytes(lua_State* L, std::string_view bytes) {
  protectedOrThrow(L, 0, 1, [bytes](lua_State* S) {
    lua_pushlstring(S, bytes.data(), bytes.size());
    return 1;
  });
}

void safeGetGlobal(lua_State* L, const std::string& name) {
  const char* key = name.c_str();
  protectedOrThrow(L, 0, 1, [key](lua_State* S) {
    lua_getfield(S, LUA_GLOBALSINDEX, key);
    return 1;
  });
}

void safeSetGlobal(lua_State* L, const std::string& name) {
  const char* key = name.c_str();
  protectedOrThrow(L, 1, 0, [key](lua_State* S) {
    lua_setfield(S, LUA_GLOBALSINDEX, key);
    return 0;
  });
}

int pushErrorText(lua_State* L, std::string_view text) noexcept {
  try {
    protectedCall(L, 0, 1, [text](lua_State* S) {
      lua_pushlstring(S, text.data(), text.size());
      return 1;
    });
  } catch (...) {
    lua_pushnil(L);  // the stack could not grow: an error value without allocation
  }
  return -1;
}

}  // namespace tarnwick

// Host functions callable from Lua.
//
// A host function becomes a Lua value as a full userdata holding a handle to a RawHostFunction, with the
// shared metatable "HostImportedFunction" (in the registry): its __call runs the function through the C
// guard hsmethod__call_guard, its __gc releases the handle exactly once. A raw host function reads its
// arguments (indices 1 and up) and pushes its results itself; it returns their count, or -1 with the
// error value on top, which the guard then raises with lua_error, after every host frame has returned.
// Typed host functions (luaImport) take their arguments by position as StackValue types (text, mostly)
// and give one result; wrong arguments give "bad argument #k to '?' (string expected, got nil)".
//
// A raw host function must not let a Lua error unwind its own frames: its raising Lua work goes through
// protected steps (lua_modded_protect.hpp). It may throw: hsmethod__call turns any exception into its text
// form as the error value, so no exception and no Lua error ever crosses the C boundary.
//
// Threads: host functions run on the thread that made the interpreter call, inside its instance lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "lua/lua_modded.hpp"
#include "lua/lua_modded_protect.hpp"

namespace tarnwick {

using RawHostFunction = std::function<int(lua_State*)>;

// Pushes a new host-function userdata for the function. Throws LuaRuntimeError when Lua cannot make it
// (the stack is then unchanged and the function released).
void pushHostFunction(lua_State* L, RawHostFunction fn);

// Pushes "bad argument #k to '?' (message)" and gives -1.
int argError(lua_State* L, int argIndex, const std::string& message);

extern "C" {
// The host entry behind __call: checks and removes the userdata at index 1, runs its function.
int hsmethod__call(lua_State* L) noexcept;
// __gc: releases the handle of the host-function userdata on top; anything else is left alone.
int hsmethod__gc(lua_State* L) noexcept;
// The C function installed as __call (host_function_guard.c).
int hsmethod__call_guard(lua_State* L);
}

// ----- Typed host functions ----------------------------------------------------------------------------

namespace detail {

// Argument reads that never raise: text (strings, numbers as their Lua text) and the StackValue tests.
template <typename A>
std::optional<A> peekArgument(lua_State* L, int index) {
  if constexpr (std::is_same_v<A, std::string>) {
    return peekText(L, index);
  } else {
    return peekValue<A>(L, index);
  }
}

// "string expected, got nil"
std::string argTypeMessage(lua_State* L, LUATYPE expected, int index);

inline int pushResult(lua_State* L, const std::string& text) {
  safePushBytes(L, text);
  return 1;
}
inline int pushResult(lua_State* L, Unit) {
  pushValue(L, Unit{});
  return 1;
}
inline int pushResult(lua_State* L, std::int32_t n) {
  pushValue(L, n);
  return 1;
}

// importCall from argument index `first`: reads every argument in order; the first that does not read is
// reported (later ones are not read) and the function is not run.
template <typename R, typename... Args, size_t... I>
int importCall(lua_State* L, int first, const std::function<R(Args...)>& f, std::index_sequence<I...>) {
  std::tuple<std::optional<std::decay_t<Args>>...> args;
  int bad = 0;
  LUATYPE expected = LUATYPE::TNONE;
  [[maybe_unused]] auto readOne = [&](auto& slot, int index, LUATYPE wanted) {
    if (bad != 0) return;
    slot = peekArgument<typename std::decay_t<decltype(slot)>::value_type>(L, index);
    if (!slot) {
      bad = index;
      expected = wanted;
    }
  };
  (readOne(std::get<I>(args), first + static_cast<int>(I), valueLuaType<std::decay_t<Args>>()), ...);
  if (bad != 0) return argError(L, bad, argTypeMessage(L, expected, bad));
  if constexpr (std::is_void_v<R>) {
    f(*std::get<I>(args)...);
    return pushResult(L, Unit{});
  } else {
    return pushResult(L, f(*std::get<I>(args)...));
  }
}

}  // namespace detail

// A typed host function as a raw one: arguments from index 1, any exception becomes its text form as the
// error value (-1).
template <typename R, typename... Args>
RawHostFunction luaImport(std::function<R(Args...)> f) {
  return [f = std::move(f)](lua_State* L) -> int {
    try {
      return detail::importCall(L, 1, f, std::index_sequence_for<Args...>{});
    } catch (...) {
      return pushErrorText(L, currentExceptionText());
    }
  };
}

// pushHostFunction of luaImport(f), then setglobal of the name. F: a callable of 0-3 text arguments giving
// text or nothing.
template <typename F>
void registerHostFunction(lua_State* L, const std::string& name, F f) {
  pushHostFunction(L, luaImport(std::function(std::move(f))));
  safeSetGlobal(L, name);
}

}  // namespace tarnwick

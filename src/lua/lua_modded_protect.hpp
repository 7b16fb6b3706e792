// Protected steps: Lua work that may raise (allocation, metamethods, `next`), run inside lua_pcall so a Lua
// error never unwinds a C++ frame that owns something, plus the few safe helpers built on them.
//
// A Lua error is a longjmp. It may only cross frames that own nothing needing destruction. So host code
// that holds strings, JSON values, locks or closures hands its raising Lua calls to `protectedCall`: the
// body runs inside lua_pcall (the jump lands there) and the caller's objects stay untouched in the caller's
// frame, outside the protected region.
//
// Rules for a body: it calls raising Lua operations only while no object with a destructor is alive in its
// own frames (pointers, references, numbers and string_views are fine); it may throw C++ exceptions
// (they are caught at the step's edge and rethrown by protectedCall after the Lua call has returned).
//
// Threads: as the state's (one thread at a time). Throws: protectedCall rethrows what the body threw and
// throws LuaRuntimeError when the stack cannot grow; protectedOrThrow also turns a Lua error into
// LuaRuntimeError carrying the error's text.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/util_types.hpp"
#include "lua/lua_modded.hpp"

namespace tarnwick {

// A Lua error carried as a host exception; its text form is the error's text.
class LuaRuntimeError : public TarnwickError {
 public:
  using TarnwickError::TarnwickError;
};

namespace detail {
struct StepContext {
  int (*invoke)(lua_State*, void*);
  void* body;
  std::exception_ptr failure;
};
int runProtectedStep(lua_State* L, int nargs, int nresults, StepContext& step);
}  // namespace detail

// Pops the error value on top and throws it as LuaRuntimeError.
[[noreturn]] void throwLuaError(lua_State* L);

// Called once per state by LuaModded::newstate.
void prepareProtectedSteps(lua_State* L);

// Runs body(L) in protected mode with the top `nargs` values as its arguments (indices 1..nargs inside);
// body returns its result count. Gives lua_pcall's status: 0 with `nresults` results pushed, otherwise
// the error value on top. The arguments are consumed either way.
template <typename F>
int protectedCall(lua_State* L, int nargs, int nresults, F&& body) {
  using Body = std::remove_reference_t<F>;
  detail::StepContext step{[](lua_State* S, void* b) -> int { return (*static_cast<Body*>(b))(S); },
                           const_cast<void*>(static_cast<const void*>(&body)), nullptr};
  return detail::runProtectedStep(L, nargs, nresults, step);
}

// As protectedCall; a Lua error is popped and thrown as LuaRuntimeError with its text.
template <typename F>
void protectedOrThrow(lua_State* L, int nargs, int nresults, F&& body) {
  int status = protectedCall(L, nargs, nresults, std::forward<F>(body));
  if (status != 0) [[unlikely]]
    throwLuaError(L);
}

// The text of a value for messages, never raising: a string up to its first NUL, a number in Lua's own
// form (%.14g), otherwise "(error object is a TYPE value)".
std::string valueText(lua_State* L, int index);
// The text of a string or number argument without touching the stack; none for other values.
std::optional<std::string> peekText(lua_State* L, int index);
// Lua's string form of a number ("%.14g").
std::string numberText(double n);

// Pushes the bytes (protected). Throws when Lua fails; the stack is then unchanged.
void safePushBytes(lua_State* L, std::string_view bytes);
// getglobal/setglobal in a protected step (the globals table may carry metamethods).
void safeGetGlobal(lua_State* L, const std::string& name);
void safeSetGlobal(lua_State* L, const std::string& name);
// Pushes the text as an error value and gives -1 (a failing host function's result). Never throws; when
// the push itself fails, the error of that failure is on top instead.
int pushErrorText(lua_State* L, std::string_view text) noexcept;

}  // namespace tarnwick

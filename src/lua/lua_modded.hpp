// The binding to the embedded Lua 5.1 interpreter: the state handle, the Lua value types, the host values
// that cross the Lua stack (StackValue), and one typed operation per interpreter call the system uses.
//
// This header and its siblings are the only way the system talks to Lua; lua.h stays inside src/lua's
// .cpp/.c files. Host text is a byte string (std::string); the narrow encoding of names, keys and chunks is
// UTF-8 on Linux, so text crosses unchanged. `pushstring`/`pushlstring`/`tolstring` are byte-exact;
// `tostring` and `typeName` stop at the first NUL byte.
//
// Threads: a state may be used by any thread, one at a time (the instance lock serialises it). The binding
// holds no lock of its own; every operation may re-enter the host on the calling thread (host functions
// called by scripts, __gc releases).
//
// Errors: these operations run unprotected, like the C API they mirror: an operation that can raise a Lua
// error (allocation, metamethods, `next` on a bad key) must only be called inside a protected step
// (lua_modded_protect.hpp) or where a raised error meets no C++ frame that owns something. An error that
// reaches no protected call ends the process through the panic handler installed by `newstate` (it prints
// "lua panic: " and the message). `luaTypeFromCode` throws InternalError for a code outside -1..8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

extern "C" {
struct lua_State;
}

namespace tarnwick {

// The Lua value types, in interpreter-code order; they compare and order by that code.
enum class LUATYPE : int {
  TNONE = -1,
  TNIL = 0,
  TBOOLEAN = 1,
  TLIGHTUSERDATA = 2,
  TNUMBER = 3,
  TSTRING = 4,
  TTABLE = 5,
  TFUNCTION = 6,
  TUSERDATA = 7,
  TTHREAD = 8,
};

// Requires: -1 <= code <= 8; otherwise InternalError.
LUATYPE luaTypeFromCode(int code);
inline int luaTypeCode(LUATYPE t) { return static_cast<int>(t); }
// The text form: the constructor's name ("TSTRING").
std::string show(LUATYPE t);

// The unit value: what a typed host function without a result gives (pushed as nil).
struct Unit {
  friend bool operator==(Unit, Unit) = default;
};

using LuaCFunction = int (*)(lua_State*);

// One interpreter state; closes it (running every __gc) when it goes. Move-only.
class LuaState {
 public:
  LuaState() = default;
  explicit LuaState(lua_State* state) : state_(state) {}
  ~LuaState() { close(); }
  LuaState(LuaState&& other) noexcept : state_(other.release()) {}
  LuaState& operator=(LuaState&& other) noexcept;
  LuaState(const LuaState&) = delete;
  LuaState& operator=(const LuaState&) = delete;

  lua_State* get() const { return state_; }
  explicit operator bool() const { return state_ != nullptr; }
  lua_State* release() {
    lua_State* s = state_;
    state_ = nullptr;
    return s;
  }
  // Closes the state now (lua_close); nothing when already closed.
  void close();

 private:
  lua_State* state_ = nullptr;
};

namespace LuaModded {

inline constexpr int registryindex = -10000;
inline constexpr int environindex = -10001;
inline constexpr int globalsindex = -10002;
inline constexpr int multret = -1;

// A fresh state with its own heap (big freed blocks are kept for reuse within the state; LuaState::close
// frees them) and the panic handler of this module; also prepares the protected-step machinery
// (lua_modded_protect.hpp). Throws std::bad_alloc when no state can be made.
LuaState newstate();
// Opens the standard libraries (in a protected step; throws LuaRuntimeError on failure).
void openlibs(lua_State* L);

// Statuses: 0 success, 3 syntax error, 4 out of memory. The chunk (or the message) is left on top.
int loadstring(lua_State* L, const std::string& chunk);
// Statuses: 0, 2 run-time error, 4 out of memory, 5 error in the handler; on failure the error is on top.
int pcall(lua_State* L, int nargs, int nresults, int handler);

int gettop(lua_State* L);
void pop(lua_State* L, int n);
void remove(lua_State* L, int index);
void newtable(lua_State* L);
void gettable(lua_State* L, int index);
void settable(lua_State* L, int index);
bool next(lua_State* L, int index);
void getglobal(lua_State* L, const std::string& name);
void setglobal(lua_State* L, const std::string& name);

LUATYPE type(lua_State* L, int index);
bool istable(lua_State* L, int index);
bool isnil(lua_State* L, int index);
bool isstring(lua_State* L, int index);
bool toboolean(lua_State* L, int index);
double tonumber(lua_State* L, int index);
// Up to the first NUL byte; a number is converted in place first; "" for any other value.
std::string tostring(lua_State* L, int index);
// Exactly the string's bytes; a number is converted in place first; "" for any other value.
std::string tolstring(lua_State* L, int index);

void pushnil(lua_State* L);
void pushboolean(lua_State* L, bool b);
void pushinteger(lua_State* L, std::int32_t n);
void pushnumber(lua_State* L, double n);
void pushstring(lua_State* L, std::string_view text);
void pushlstring(lua_State* L, std::string_view bytes);
// lua_typename of the type's code ("string", "no value", ...).
std::string typeName(lua_State* L, LUATYPE t);

}  // namespace LuaModded

// ----- Host values that cross the stack ---------------------------------------------------------------
//
// StackValue<T>::push puts a value on the stack; peek gives the value at an index when the type test
// accepts it (the test never raises); luaType names the Lua type the instance stands for.

template <typename T>
struct StackValue;

template <>
struct StackValue<std::string> {
  static void push(lua_State* L, const std::string& v);
  // Strings and numbers (a number is converted in place to its string form).
  static std::optional<std::string> peek(lua_State* L, int index);
  static LUATYPE luaType() { return LUATYPE::TSTRING; }
};

template <>
struct StackValue<std::int32_t> {
  static void push(lua_State* L, std::int32_t v);
  // Numbers and strings that read as numbers, through the interpreter's own conversion.
  static std::optional<std::int32_t> peek(lua_State* L, int index);
  static LUATYPE luaType() { return LUATYPE::TNUMBER; }
};

template <>
struct StackValue<Unit> {
  static void push(lua_State* L, Unit);
  static std::optional<Unit> peek(lua_State* L, int index);  // nil only (no value is not nil)
  static LUATYPE luaType() { return LUATYPE::TNIL; }
};

template <>
struct StackValue<void*> {
  static void push(lua_State* L, void* p);                    // a light userdata
  static std::optional<void*> peek(lua_State* L, int index);  // full or light userdata
  static LUATYPE luaType() { return LUATYPE::TUSERDATA; }
};

template <>
struct StackValue<LuaCFunction> {
  static void push(lua_State* L, LuaCFunction f);  // a C closure without upvalues
  static std::optional<LuaCFunction> peek(lua_State* L, int index);
  static LUATYPE luaType() { return LUATYPE::TFUNCTION; }
};

template <typename T>
void pushValue(lua_State* L, const T& v) {
  StackValue<T>::push(L, v);
}
template <typename T>
std::optional<T> peekValue(lua_State* L, int index) {
  return StackValue<T>::peek(L, index);
}
template <typename T>
LUATYPE valueLuaType() {
  return StackValue<T>::luaType();
}

}  // namespace tarnwick

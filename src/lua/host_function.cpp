#include "lua/host_function.hpp"

#include <lua.hpp>
#include <memory>

namespace tarnwick {

namespace {

constexpr const char* kMetatableName = "HostImportedFunction";

// What a host-function userdata's one pointer-sized slot points to. The call takes a share of the
// function, so a release (collection of the userdata, or a script calling __gc) during the call cannot
// destroy the function that is running.
struct HostFunctionBox {
  std::shared_ptr<const RawHostFunction> fn;
};

// Registry keys (their addresses) for raw, non-allocating look-ups: the shared metatable, and the weak set
// of every host-function userdata this state made. The set tells ours apart from other userdata that a
// script gave the same metatable (debug.setmetatable), so a foreign slot is never read as a handle.
char metatableKey;
char liveSetKey;

void pushRegistryEntry(lua_State* L, const char* key) {
  lua_pushlightuserdata(L, const_cast<char*>(key));
  lua_rawget(L, LUA_REGISTRYINDEX);
}

// The slot of the host-function userdata at the index, or null for anything else. Raises nothing.
HostFunctionBox** hostFunctionSlot(lua_State* L, int index) {
  if (index < 0) index = lua_gettop(L) + index + 1;
  if (index < 1 || lua_type(L, index) != LUA_TUSERDATA) return nullptr;
  pushRegistryEntry(L, &liveSetKey);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return nullptr;
  }
  lua_pushvalue(L, index);
  lua_rawget(L, -2);
  bool ours = lua_toboolean(L, -1) != 0;
  lua_pop(L, 2);
  if (!ours || lua_getmetatable(L, index) == 0) return nullptr;
  pushRegistryEntry(L, &metatableKey);
  bool sameMetatable = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  return sameMetatable ? static_cast<HostFunctionBox**>(lua_touserdata(L, index)) : nullptr;
}

// Creates the metatable the first time (luaL_newmetatable) and the live set; leaves the metatable on top.
void pushMetatableStep(lua_State* L) {
  if (luaL_newmetatable(L, kMetatableName) != 0) {
    lua_pushcfunction(L, hsmethod__gc);
    lua_setfield(L, -2, "__gc");
    lua_pushcfunction(L, hsmethod__call_guard);
    lua_setfield(L, -2, "__call");
    lua_pushlightuserdata(L, &metatableKey);
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
  }
}

void pushLiveSetStep(lua_State* L) {
  pushRegistryEntry(L, &liveSetKey);
  if (lua_istable(L, -1)) return;
  lua_pop(L, 1);
  lua_createtable(L, 0, 32);
  lua_createtable(L, 0, 1);
  lua_pushliteral(L, "k");
  lua_setfield(L, -2, "__mode");
  lua_setmetatable(L, -2);
  lua_pushlightuserdata(L, &liveSetKey);
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

// Runs in a protected step. The box pointer is stored before anything else can fail; until the step has
// succeeded the caller keeps owning the box, and a half-made userdata is never in the live set, so its
// slot is never read.
int newHostFunctionStep(lua_State* L, HostFunctionBox* box) {
  auto** slot = static_cast<HostFunctionBox**>(lua_newuserdata(L, sizeof(HostFunctionBox*)));
  *slot = box;
  pushMetatableStep(L);
  lua_setmetatable(L, -2);
  pushLiveSetStep(L);
  lua_pushvalue(L, -2);
  lua_pushboolean(L, 1);
  lua_rawset(L, -3);
  lua_pop(L, 1);
  return 1;
}

}  // namespace

void pushHostFunction(lua_State* L, RawHostFunction fn) {
  auto box = std::make_unique<HostFunctionBox>(
      HostFunctionBox{std::make_shared<const RawHostFunction>(std::move(fn))});
  HostFunctionBox* raw = box.get();
  protectedOrThrow(L, 0, 1, [raw](lua_State* S) { return newHostFunctionStep(S, raw); });
  static_cast<void>(box.release());  // the userdata owns it now; hsmethod__gc frees it
}

int argError(lua_State* L, int argIndex, const std::string& message) {
  return pushErrorText(L, "bad argument #" + std::to_string(argIndex) + " to '?' (" + message + ")");
}

std::string detail::argTypeMessage(lua_State* L, LUATYPE expected, int index) {
  return LuaModded::typeName(L, expected) + " expected, got " +
         LuaModded::typeName(L, LuaModded::type(L, index));
}

extern "C" int hsmethod__call(lua_State* L) noexcept {
  HostFunctionBox** slot = hostFunctionSlot(L, 1);
  if (slot == nullptr) return pushErrorText(L, "host function called on a value that is not a host function");
  if (*slot == nullptr) return pushErrorText(L, "host function called after it was released");
  try {
    std::shared_ptr<const RawHostFunction> fn = (*slot)->fn;
    lua_remove(L, 1);
    return (*fn)(L);
  } catch (...) {
    return pushErrorText(L, currentExceptionText());
  }
}

extern "C" int hsmethod__gc(lua_State* L) noexcept {
  HostFunctionBox** slot = hostFunctionSlot(L, -1);
  if (slot == nullptr || *slot == nullptr) return 0;
  std::unique_ptr<HostFunctionBox> owned(*slot);
  *slot = nullptr;
  try {
    owned.reset();
  } catch (...) {
    // A destructor that throws has nowhere to report to; the handle is gone either way.
  }
  return 0;
}

}  // namespace tarnwick

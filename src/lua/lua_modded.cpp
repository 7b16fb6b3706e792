#include "lua/lua_modded.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <lua.hpp>
#include <memory>
#include <vector>

#include "core/console.hpp"
#include "core/util_types.hpp"
#include "lua/lua_modded_protect.hpp"

namespace tarnwick {

LUATYPE luaTypeFromCode(int code) {
  if (code < -1 || code > 8) throw InternalError("Invalid Lua type code: " + std::to_string(code));
  return static_cast<LUATYPE>(code);
}

std::string show(LUATYPE t) {
  switch (t) {
    case LUATYPE::TNONE:
      return "TNONE";
    case LUATYPE::TNIL:
      return "TNIL";
    case LUATYPE::TBOOLEAN:
      return "TBOOLEAN";
    case LUATYPE::TLIGHTUSERDATA:
      return "TLIGHTUSERDATA";
    case LUATYPE::TNUMBER:
      return "TNUMBER";
    case LUATYPE::TSTRING:
      return "TSTRING";
    case LUATYPE::TTABLE:
      return "TTABLE";
    case LUATYPE::TFUNCTION:
      return "TFUNCTION";
    case LUATYPE::TUSERDATA:
      return "TUSERDATA";
    case LUATYPE::TTHREAD:
      return "TTHREAD";
  }
  throw InternalError("Invalid Lua type code: " + std::to_string(static_cast<int>(t)));
}

LuaState& LuaState::operator=(LuaState&& other) noexcept {
  if (this != &other) {
    close();
    state_ = other.release();
  }
  return *this;
}

namespace {

// A state's own heap: Lua's blocks come from malloc, but freed blocks of at least kKeptSize bytes are kept
// (at most kKeptBytes in all) and handed out again for a block that fits. The big strings of every page
// (the page text, the buffers of gsub) then reuse memory that is already mapped instead of faulting in
// fresh pages each time glibc gives a freed big block back to the system. A state runs on one thread at
// a time, so the heap needs no lock.
class StateHeap {
 public:
  StateHeap() = default;
  StateHeap(const StateHeap&) = delete;
  StateHeap& operator=(const StateHeap&) = delete;
  ~StateHeap() {
    for (const Block& block : kept_) std::free(block.at);
  }

  // The lua_Alloc contract: nsize 0 frees, otherwise (re)allocates; a shrink never fails.
  static void* allocate(void* ud, void* ptr, size_t osize, size_t nsize) {
    auto* heap = static_cast<StateHeap*>(ud);
    if (nsize == 0) {
      heap->release(ptr);
      return nullptr;
    }
    if (ptr != nullptr && (nsize <= osize || std::max(osize, nsize) < kKeptSize))
      return std::realloc(ptr, nsize);
    void* block = heap->take(nsize);
    if (block != nullptr && ptr != nullptr) {
      std::memcpy(block, ptr, std::min(osize, nsize));
      heap->release(ptr);
    }
    return block;
  }

 private:
  static constexpr size_t kKeptSize = 64 * 1024;
  static constexpr size_t kKeptBytes = 2 * 1024 * 1024;
  struct Block {
    void* at;
    size_t size;  // usable size
  };

  void* take(size_t size) {
    if (size >= kKeptSize) {
      // The smallest kept block that fits and wastes at most half of itself.
      auto best = kept_.end();
      for (auto it = kept_.begin(); it != kept_.end(); ++it)
        if (it->size >= size && it->size / 2 <= size && (best == kept_.end() || it->size < best->size))
          best = it;
      if (best != kept_.end()) {
        void* block = best->at;
        keptBytes_ -= best->size;
        kept_.erase(best);
        return block;
      }
    }
    return std::malloc(size);
  }

  void release(void* block) {
    if (block == nullptr) return;
    size_t size = malloc_usable_size(block);
    if (size < kKeptSize || keptBytes_ + size > kKeptBytes) return std::free(block);
    kept_.push_back({block, size});
    keptBytes_ += size;
  }

  std::vector<Block> kept_;
  size_t keptBytes_ = 0;
};

}  // namespace

void LuaState::close() {
  if (state_ != nullptr) {
    void* heap = nullptr;
    bool ownHeap = lua_getallocf(state_, &heap) == &StateHeap::allocate;
    lua_close(state_);
    state_ = nullptr;
    if (ownHeap) delete static_cast<StateHeap*>(heap);
  }
}

namespace {

// An error outside every protected call: nothing can catch it, so say what it was and end the process
// (returning would make Lua call exit() with static destructors still racing detached threads).
int panicHandler(lua_State* L) {
  const char* message =
      lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "(error object is not a string)";
  consoleLine(std::string("lua panic: ") + message);
  consoleFlush();
  std::_Exit(EXIT_FAILURE);
}

}  // namespace

namespace LuaModded {

LuaState newstate() {
  auto heap = std::make_unique<StateHeap>();
  lua_State* L = lua_newstate(&StateHeap::allocate, heap.get());
  if (L == nullptr) throw std::bad_alloc();
  static_cast<void>(heap.release());  // the state owns it now; LuaState::close deletes it
  LuaState state(L);
  lua_atpanic(L, panicHandler);
  prepareProtectedSteps(L);
  return state;
}

void openlibs(lua_State* L) {
  protectedOrThrow(L, 0, 0, [](lua_State* L) {
    luaL_openlibs(L);
    return 0;
  });
}

int loadstring(lua_State* L, const std::string& chunk) { return luaL_loadstring(L, chunk.c_str()); }
int pcall(lua_State* L, int nargs, int nresults, int handler) {
  return lua_pcall(L, nargs, nresults, handler);
}

int gettop(lua_State* L) { return lua_gettop(L); }
void pop(lua_State* L, int n) { lua_settop(L, -n - 1); }
void remove(lua_State* L, int index) { lua_remove(L, index); }
void newtable(lua_State* L) { lua_createtable(L, 0, 0); }
void gettable(lua_State* L, int index) { lua_gettable(L, index); }
void settable(lua_State* L, int index) { lua_settable(L, index); }
bool next(lua_State* L, int index) { return lua_next(L, index) != 0; }
void getglobal(lua_State* L, const std::string& name) { lua_getfield(L, LUA_GLOBALSINDEX, name.c_str()); }
void setglobal(lua_State* L, const std::string& name) { lua_setfield(L, LUA_GLOBALSINDEX, name.c_str()); }

LUATYPE type(lua_State* L, int index) { return luaTypeFromCode(lua_type(L, index)); }
bool istable(lua_State* L, int index) { return type(L, index) == LUATYPE::TTABLE; }
bool isnil(lua_State* L, int index) { return type(L, index) == LUATYPE::TNIL; }
bool isstring(lua_State* L, int index) { return lua_isstring(L, index) != 0; }
bool toboolean(lua_State* L, int index) { return lua_toboolean(L, index) != 0; }
double tonumber(lua_State* L, int index) { return lua_tonumber(L, index); }

std::string tostring(lua_State* L, int index) {
  const char* s = lua_tolstring(L, index, nullptr);
  return s == nullptr ? std::string() : std::string(s);
}

std::string tolstring(lua_State* L, int index) {
  size_t length = 0;
  const char* s = lua_tolstring(L, index, &length);
  return s == nullptr ? std::string() : std::string(s, length);
}

void pushnil(lua_State* L) { lua_pushnil(L); }
void pushboolean(lua_State* L, bool b) { lua_pushboolean(L, b ? 1 : 0); }
void pushinteger(lua_State* L, std::int32_t n) { lua_pushinteger(L, n); }
void pushnumber(lua_State* L, double n) { lua_pushnumber(L, n); }
void pushstring(lua_State* L, std::string_view text) { lua_pushlstring(L, text.data(), text.size()); }
void pushlstring(lua_State* L, std::string_view bytes) { lua_pushlstring(L, bytes.data(), bytes.size()); }

std::string typeName(lua_State* L, LUATYPE t) { return lua_typename(L, luaTypeCode(t)); }

}  // namespace LuaModded

void StackValue<std::string>::push(lua_State* L, const std::string& v) { LuaModded::pushstring(L, v); }

std::optional<std::string> StackValue<std::string>::peek(lua_State* L, int index) {
  if (lua_isstring(L, index) == 0) return std::nullopt;
  return LuaModded::tolstring(L, index);
}

void StackValue<std::int32_t>::push(lua_State* L, std::int32_t v) { LuaModded::pushinteger(L, v); }

std::optional<std::int32_t> StackValue<std::int32_t>::peek(lua_State* L, int index) {
  if (lua_isnumber(L, index) == 0) return std::nullopt;
  return static_cast<std::int32_t>(lua_tointeger(L, index));
}

void StackValue<Unit>::push(lua_State* L, Unit) { lua_pushnil(L); }

std::optional<Unit> StackValue<Unit>::peek(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TNIL) return std::nullopt;
  return Unit{};
}

void StackValue<void*>::push(lua_State* L, void* p) { lua_pushlightuserdata(L, p); }

std::optional<void*> StackValue<void*>::peek(lua_State* L, int index) {
  if (lua_isuserdata(L, index) == 0) return std::nullopt;
  return lua_touserdata(L, index);
}

void StackValue<LuaCFunction>::push(lua_State* L, LuaCFunction f) { lua_pushcclosure(L, f, 0); }

std::optional<LuaCFunction> StackValue<LuaCFunction>::peek(lua_State* L, int index) {
  if (lua_iscfunction(L, index) == 0) return std::nullopt;
  return lua_tocfunction(L, index);
}

}  // namespace tarnwick

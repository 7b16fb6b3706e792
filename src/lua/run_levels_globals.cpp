#include "lua/run_levels_globals.hpp"

#include <lua.hpp>
#include <memory>
#include <utility>

#include "core/logging.hpp"
#include "core/util.hpp"
#include "game/api.hpp"
#include "lua/conversions.hpp"
#include "lua/host_function.hpp"
#include "lua/run_levels.hpp"

namespace tarnwick {

namespace {

// The item answer a callback of get_api_itemid_info waits for. The first call waits and keeps what came
// (value or failure); later calls give the same at once.
class PendingItem {
 public:
  explicit PendingItem(std::function<std::string()> wait) : wait_(std::move(wait)) {}

  int push(lua_State* L) {
    if (wait_) {
      auto wait = std::move(wait_);
      wait_ = nullptr;
      try {
        value_ = parseJsonText(wait());
      } catch (...) {
        failure_ = std::current_exception();
      }
    }
    if (failure_) std::rethrow_exception(failure_);
    pushJsonValue(L, value_);
    return 1;
  }

 private:
  std::function<std::string()> wait_;
  boost::json::value value_;
  std::exception_ptr failure_;
};

// The label text of the first argument: a string up to its first NUL, a number's Lua text, otherwise the
// type's name.
std::string labelText(lua_State* L, int index) {
  if (lua_type(L, index) == LUA_TSTRING) return lua_tostring(L, index);
  if (lua_type(L, index) == LUA_TNUMBER) return numberText(lua_tonumber(L, index));
  return luaL_typename(L, index);
}

}  // namespace

int get_inventory_counts(const RefType& ref, lua_State* L) {
  return log_timed(ref, "get_inventory_counts", [&] {
    pushNumberPairTable(L, getInventoryCounts(ref));
    return 1;
  });
}

int get_status_info(const RefType& ref, lua_State* L) {
  return log_timed(ref, "get_status_info", [&] {
    pushJsonValue(L, getCharStatusObj(ref));
    return 1;
  });
}

int get_shutdown_secret_key(const RefType& ref, lua_State* L) {
  return log_timed(ref, "get_shutdown_secret_key", [&] {
    safePushBytes(L, ref.globalstuff.shutdownSecretKey);
    return 1;
  });
}

int tarnwick_log_time_interval(const RefType& ref, lua_State* L) {
  std::string name = labelText(L, 1);
  if (lua_gettop(L) >= 1) lua_remove(L, 1);
  if (lua_gettop(L) == 0) lua_pushnil(L);  // nothing to call: the call fails like any call of nil
  int status = log_time_interval(ref, "lua:" + name, [&] { return lua_pcall(L, 0, LUA_MULTRET, 0); });
  if (status == 0) return lua_gettop(L);
  std::string message = valueText(L, -1);
  lua_pop(L, 1);
  throw UserError(message);
}

int block_lua_scripting(const RefType& ref, lua_State*) {
  refLuaScriptingBlocked(ref).store(true);
  return 0;
}

int get_api_itemid_info(const RefType& ref, lua_State* L) {
  return log_timed(ref, "get_api_itemid_info", [&] {
    std::optional<std::int32_t> id = peekValue<std::int32_t>(L, 1);
    if (!id) return 0;
    auto pending = std::make_shared<PendingItem>(getApiItemInfo(ref, *id));
    pushHostFunction(L, guardRawFunction("get_api_itemid_info_callback",
                                         [pending](lua_State* S) { return pending->push(S); }));
    return 1;
  });
}

std::string get_current_tarnwick_version(const RefType&) { return std::string(tarnwick_version); }

std::string can_read_state(const RefType& ref) { return canReadState(ref) ? "yes" : "no"; }

std::string get_raw_charpane_text(const RefType& ref) { return getRawCharpaneText(ref); }

}  // namespace tarnwick

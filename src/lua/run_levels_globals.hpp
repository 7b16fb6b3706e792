// The script globals whose whole behaviour belongs to the registration of the run levels: game API reads,
// the shutdown key, timing, the state and blocking flags, the version.
//
// Raw globals take (context, state), read their arguments from index 1 up and give their result count;
// typed ones take the context and text arguments. They run on the script's thread inside the instance
// lock and throw what the game API throws (the guard turns it into the script's Lua error).
#pragma once

#include <string>

#include "core/util_types.hpp"
#include "lua/lua_modded.hpp"

namespace tarnwick {

int get_inventory_counts(const RefType& ref, lua_State* L);
int get_status_info(const RefType& ref, lua_State* L);
int get_shutdown_secret_key(const RefType& ref, lua_State* L);
int tarnwick_log_time_interval(const RefType& ref, lua_State* L);
int block_lua_scripting(const RefType& ref, lua_State* L);
// (item id) -> a function that waits for the item's API answer and gives it as a Lua value; nothing when
// the argument is not a number.
int get_api_itemid_info(const RefType& ref, lua_State* L);

std::string get_current_tarnwick_version(const RefType& ref);
std::string can_read_state(const RefType& ref);
std::string get_raw_charpane_text(const RefType& ref);

}  // namespace tarnwick

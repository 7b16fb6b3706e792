/*
 * Decides which host functions a Lua instance can call and binds them to its request context.
 * Static lists pair each global's name with a registrar; registerLevelGlobals runs those of the
 * common list, then those of the list its run level selects. The entries hold no context, so the
 * same lists serve different instances, and the context is bound only when a registrar runs. Raw
 * globals are wrapped by guardRawFunction on the way, which keeps C++ exceptions from reaching
 * Lua.
 */
#include "lua/run_levels.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "core/console.hpp"
#include "lua/conversions.hpp"
#include "lua/data_file_globals.hpp"
#include "lua/page_submission.hpp"
#include "lua/run_levels_globals.hpp"
#include "lua/state_globals.hpp"

namespace tarnwick {

namespace {

// One global of the registration order: its name and how it is registered with a context bound in.
struct GlobalEntry {
  std::string name;
  // Takes the state, the context to bind and the name to register under.
  std::function<void(lua_State*, const RefType&, const std::string&)> registrar;
};
using GlobalList = std::vector<GlobalEntry>;

// Binding happens in two steps: the entry keeps only the function pointer, and the registrar later
// copies ref into the closure given to Lua.
GlobalEntry raw(std::string name, RawGlobal fn) {
  return {std::move(name), [fn](lua_State* L, const RefType& ref, const std::string& global) {
            registerRawGlobal(L, global, [fn, ref](lua_State* S) { return fn(ref, S); });
          }};
}

// R and A are deduced from the function pointer, so the inner lambda shows registerHostFunction
// the exact argument and result types, without the leading context.
template <typename R, typename... A>
GlobalEntry typed(std::string name, R (*fn)(const RefType&, A...)) {
  return {std::move(name), [fn](lua_State* L, const RefType& ref, const std::string& global) {
            registerHostFunction(L, global, [fn, ref](A... args) -> R { return fn(ref, args...); });
          }};
}

const GlobalList& commonGlobals() {
  // Built on the first call and kept for the life of the program, so references to it stay valid.
  static const GlobalList globals = {
      raw("make_href", make_href),
      raw("get_semirare_encounters", get_semirare_encounters),
      raw("get_inventory_counts", get_inventory_counts),
      raw("get_status_info", get_status_info),
      raw("json_to_table", json_to_table),
      raw("table_to_json", table_to_json),
      raw("get_item_data_by_id", get_item_data_by_id),
      raw("get_item_data_by_name", get_item_data_by_name),
      raw("get_fallback_choicespoilers", get_fallback_choicespoilers),
      raw("get_pulverize_groups", get_pulverize_groups),
      raw("get_faxbot_monsterlist", get_faxbot_monsterlist),
      typed("get_current_tarnwick_version", get_current_tarnwick_version),
      typed("get_latest_tarnwick_version", get_latest_tarnwick_version),
      raw("get_shutdown_secret_key", get_shutdown_secret_key),
      raw("tarnwick_log_time_interval", tarnwick_log_time_interval),
      typed("can_read_state", can_read_state),
      raw("block_lua_scripting", block_lua_scripting),
      typed("parse_table_string", parse_table_string),
      typed("get_recipes", get_recipes),
      typed("get_raw_charpane_text", get_raw_charpane_text),
  };
  return globals;
}

// automate and intercept.
const GlobalList& automationGlobals() {
  // Only this list carries the page submitting globals.
  static const GlobalList globals = {
      typed("set_state", set_state),
      typed("get_state", get_state),
      raw("submit_page", submit_page_func),
      raw("async_submit_page", async_submit_page_func),
      raw("get_api_itemid_info", get_api_itemid_info),
  };
  return globals;
}

const GlobalList& printerGlobals() {
  // Has get_state but no set_state.
  static const GlobalList globals = {
      typed("get_state", get_state),
      typed("reset_fight_state", reset_fight_state),
      raw("get_api_itemid_info", get_api_itemid_info),
  };
  return globals;
}

const GlobalList& processGlobals() {
  // The printer set plus set_state.
  static const GlobalList globals = {
      typed("set_state", set_state),
      typed("get_state", get_state),
      typed("reset_fight_state", reset_fight_state),
      raw("get_api_itemid_info", get_api_itemid_info),
  };
  return globals;
}

const GlobalList& wheneverGlobals() {
  // Shares no entry with the other level lists: it has the chat state pair in place of set_state
  // and get_state.
  static const GlobalList globals = {
      typed("get_character_name", get_character_name),
      typed("get_player_id", get_player_id),
      typed("set_chat_state", set_chat_state),
      typed("get_chat_state", get_chat_state),
  };
  return globals;
}

// The levels in the order they are compared.
const std::vector<std::pair<std::string_view, const GlobalList*>>& levels() {
  // automate and intercept point at one list, so a global added there reaches both.
  static const std::vector<std::pair<std::string_view, const GlobalList*>> table = {
      {"automate", &automationGlobals()}, {"intercept", &automationGlobals()}, {"printer", &printerGlobals()},
      {"process", &processGlobals()},     {"whenever", &wheneverGlobals()},
  };
  return table;
}

void registerAll(lua_State* L, const RefType& ref, const GlobalList& globals) {
  for (const GlobalEntry& g : globals) g.registrar(L, ref, g.name);
}

}  // namespace

RawHostFunction guardRawFunction(std::string name, RawHostFunction fn) {
  return [name = std::move(name), fn = std::move(fn)](lua_State* L) -> int {
    // Catches everything, since an exception must not unwind through Lua's C frames.
    try {
      return fn(L);
    } catch (...) {
      std::string text = currentExceptionText();
      consoleLine("lua error in " + name + ": " + text);
      // Returns the error instead of raising it here: a Lua error is a jump, and it would skip the
      // destructor of text.
      return pushErrorText(L, text);
    }
  };
}

void registerRawGlobal(lua_State* L, const std::string& name, RawHostFunction fn) {
  // Leaves the guarded function on top of the stack, where safeSetGlobal takes it as the value to
  // assign.
  pushHostFunction(L, guardRawFunction(name, std::move(fn)));
  safeSetGlobal(L, name);
}

void registerLevelGlobals(lua_State* L, const RefType& ref, const std::string& runLevel) {
  // For "process" this registers the 20 common globals, and the loop then adds that level's 4.
  registerAll(L, ref, commonGlobals());
  for (const auto& [level, globals] : levels()) {
    // The match is exact and case-sensitive, and the first hit ends the function, so one level
    // list at most is added.
    if (runLevel == level) return registerAll(L, ref, *globals);
  }
  throw InternalError("Invalid Lua run level: " + runLevel);
}

}  // namespace tarnwick

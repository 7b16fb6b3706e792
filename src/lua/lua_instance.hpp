// Lua instances: one interpreter state per script file and run level, set up once (libraries, the level's
// globals, the error handler at stack index 1, the script's main chunk run and its returned function kept
// in the global tarnwick_stored_wrapped_function), and the per-session cache that keeps them.
//
// withLuaInstance runs an action on the instance for (script file, run level): from the session's cache
// when the level is "whenever" or the request's state is readable, otherwise on a throwaway instance that
// is closed after the one action. Look-up-or-create is atomic per key (a placeholder entry whose lock is
// held during the set-up), the cache lock is never held while an action or a set-up runs, and each cached
// instance's lock is held for a whole action: calls on one instance run one after another, calls on
// different instances at the same time. An instance dropped when the cache is emptied is closed when the
// last call holding it ends (entries are shared_ptr).
//
// Failures: a set-up that fails to load or run the script gives a ScriptFailure (printed on the console
// as it happens; nothing enters the cache, so the next call tries again). An unreadable script file
// (std::system_error), an unknown run level (InternalError) and exceptions of the action pass through.
// Any thread may call withLuaInstance.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/util_types.hpp"
#include "lua/lua_modded.hpp"

namespace tarnwick {

// A failed script run or set-up: (message, traceback).
struct ScriptFailure {
  std::string message;
  std::string traceback;
  friend bool operator==(const ScriptFailure&, const ScriptFailure&) = default;
};

template <typename T>
using ScriptResult = std::variant<T, ScriptFailure>;

// The return values of a script call: byte strings, or none for values that are neither string nor number.
using LuaResults = std::vector<std::optional<std::string>>;
using LuaCallResult = ScriptResult<LuaResults>;

// One cached instance. `state` is empty while the first set-up runs (under `lock`) and stays empty when
// it failed; `abandoned` then tells waiting callers to look the key up again.
struct LuaInstanceEntry {
  std::mutex lock;
  LuaState state;
  bool abandoned = false;
};

// The chunk that makes the error handler; it keeps the traceback of the last caught error.
inline constexpr std::string_view kErrorHandlerChunk =
    "local dtb = debug.traceback; return function(e) tarnwick_debug_traceback = dtb(\"\", 2) return e end";

using LuaAction = std::function<LuaCallResult(lua_State*)>;

LuaCallResult withLuaInstance(const std::string& runLevel, const std::string& scriptFile, const RefType& ref,
                              const LuaAction& action);

// A new ready instance, or the failure of loading or running the script.
ScriptResult<LuaState> setupLuaInstance(const RefType& ref, const std::string& scriptFile,
                                        const std::string& runLevel);

// Prints PREFIX + " error!", PREFIX + " error, top = " + stack height and PREFIX + " error: " + the text of
// the error value on top; gives that text.
std::string reportLuaError(lua_State* L, std::string_view prefix);
// The text of the global tarnwick_debug_traceback ("" when it is not a string or cannot be read).
std::string readDebugTraceback(lua_State* L);

}  // namespace tarnwick

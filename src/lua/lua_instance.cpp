/*
 * Turns a script file into a ready Lua state and runs an action on it, either on a state kept in
 * the session's cache or on one made for that single call. Both ways go through setupLuaInstance,
 * which compiles the script, runs its main chunk and stores the result in a global. The steps
 * share the Lua stack: the error handler must stay at index 1 throughout. Script failures travel
 * back as ScriptFailure values, while other errors travel as exceptions.
 */
#include "lua/lua_instance.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <utility>

#include "core/console.hpp"
#include "core/logging.hpp"
#include "core/util.hpp"
#include "lua/host_function.hpp"
#include "lua/lua_modded_protect.hpp"
#include "lua/run_levels.hpp"

namespace tarnwick {

namespace LM = LuaModded;

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The whole file as bytes; std::system_error naming the file when it cannot be read.
std::string readScriptFile(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) throw std::system_error(errno, std::generic_category(), path);
  std::string text;
  char buffer[65536];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, n);
  // fread gives 0 both at the end of the file and on an error; without this test a half-read
  // script would be compiled.
  if (std::ferror(file.get())) throw std::system_error(errno, std::generic_category(), path);
  return text;
}

// The state is kept even when status is not 0, because the error message still lies on its stack.
struct LoadedScript {
  LuaState state;
  int status;
};

// Steps up to compiling the script: a state with the libraries, the globals, tarnwick_debug_print, the
// error handler at index 1 and the compiled chunk (or its error) above it.
LoadedScript loadScript(const RefType& ref, const std::string& scriptFile, const std::string& runLevel) {
  std::string code = readScriptFile(scriptFile);
  LuaState state = LM::newstate();
  lua_State* L = state.get();
  LM::openlibs(L);
  registerLevelGlobals(L, ref, runLevel);
  // The lambda copies ref because the registered function stays in the state after this call has
  // returned.
  registerHostFunction(L, "tarnwick_debug_print", [ref](const std::string& text) {
    log_timed(ref, "tarnwick_debug_print: " + text, [] {});
  });
  LM::loadstring(L, std::string(kErrorHandlerChunk));
  // The call replaces the compiled chunk with the one function it returns, which puts the handler
  // at index 1 before the script is compiled above it.
  LM::pcall(L, 0, 1, 0);
  int status = LM::loadstring(L, code);
  return {std::move(state), status};
}

// The traceback is empty because compiling runs no handler. A syntax error has status 3 and gives
// "error 3 loading code (...)".
ScriptFailure loadFailure(lua_State* L, const std::string& scriptFile, int status) {
  std::string message = reportLuaError(L, "luaload");
  return {"error " + std::to_string(status) + " loading code (" + scriptFile + "):\n" + message, ""};
}

ScriptFailure runFailure(lua_State* L, const std::string& scriptFile) {
  std::string message = reportLuaError(L, "lua");
  std::string traceback = readDebugTraceback(L);
  consoleLine("traceback: " + traceback);
  return {"error running loading code (" + scriptFile + "):\n" + message, traceback};
}

// The main chunk's last result becomes the stored function. A chunk that returned nothing stores nil
// rather than popping the error handler off index 1, which every later call relies on.
void storeWrappedFunction(lua_State* L) {
  if (LM::gettop(L) == 1) LM::pushnil(L);
  safeSetGlobal(L, "tarnwick_stored_wrapped_function");
}

ScriptResult<LuaState> setupSteps(const RefType& ref, const std::string& scriptFile,
                                  const std::string& runLevel) {
  LoadedScript loaded = log_time_interval(ref, "setup lua: " + scriptFile,
                                          [&] { return loadScript(ref, scriptFile, runLevel); });
  lua_State* L = loaded.state.get();
  if (loaded.status != 0) return loadFailure(L, scriptFile, loaded.status);
  // Keeping all results lets storeWrappedFunction tell an empty return (top 1) from a single value
  // (top 2).
  int status = log_time_interval(ref, "do lua loading code: " + scriptFile,
                                 [&] { return LM::pcall(L, 0, LM::multret, 1); });
  if (status != 0) return runFailure(L, scriptFile);
  storeWrappedFunction(L);
  return std::move(loaded.state);
}

LuaCallResult runThrowaway(const std::string& runLevel, const std::string& scriptFile, const RefType& ref,
                           const LuaAction& action) {
  ScriptResult<LuaState> setup = setupLuaInstance(ref, scriptFile, runLevel);
  if (auto* failure = std::get_if<ScriptFailure>(&setup)) return std::move(*failure);
  LuaState& state = std::get<LuaState>(setup);
  LuaCallResult result = action(state.get());
  // Closing here puts the time of the close in the log; if the action throws, the LuaState
  // destructor closes the state instead.
  log_time_interval(ref, "close lua", [&] { state.close(); });
  return result;
}

// Removes the entry from the cache when the key still maps to it.
void dropEntry(Cell<LuaCacheMap>& cache, const LuaCacheMap::key_type& key, const LuaInstanceEntry* entry) {
  cache.modify([&](LuaCacheMap& map) {
    auto it = map.find(key);
    // The cache may have been emptied and the key filled again by another call, so erasing by key
    // alone could drop that newer entry.
    if (it != map.end() && it->second.get() == entry) map.erase(it);
  });
}

LuaCallResult runCached(const std::string& runLevel, const std::string& scriptFile, const RefType& ref,
                        const LuaAction& action) {
  Cell<LuaCacheMap>& cache = *refSessionData(ref).luaCache;
  LuaCacheMap::key_type key{scriptFile, runLevel};
  for (;;) {
    // The lambda returns a copy of the shared_ptr, so the entry outlives its removal from the map.
    std::shared_ptr<LuaInstanceEntry> entry = cache.modify([&](LuaCacheMap& map) {
      std::shared_ptr<LuaInstanceEntry>& slot = map[key];
      if (!slot) slot = std::make_shared<LuaInstanceEntry>();
      return slot;
    });
    // Declared after entry, so the mutex is unlocked before the last reference can destroy it. It
    // is not recursive: an action must not ask for this same instance again. Since dropEntry
    // enters the cache while this lock is held, no entry may be locked inside modify.
    std::lock_guard lock(entry->lock);
    if (!entry->state) {
      // If A and B wait on one entry and A's set-up fails, B finds it empty and abandoned, and
      // loops to a new entry. Setting up the old one would build an instance no later call could
      // find.
      if (entry->abandoned) continue;  // its set-up failed; the key is free again
      try {
        ScriptResult<LuaState> setup = setupLuaInstance(ref, scriptFile, runLevel);
        if (auto* failure = std::get_if<ScriptFailure>(&setup)) {
          entry->abandoned = true;
          dropEntry(cache, key, entry.get());
          return std::move(*failure);
        }
        entry->state = std::move(std::get<LuaState>(setup));
      } catch (...) {
        entry->abandoned = true;
        dropEntry(cache, key, entry.get());
        throw;
      }
    }
    // This stands outside the try block, so an action that throws leaves the instance in the
    // cache.
    return action(entry->state.get());
  }
}

}  // namespace

std::string reportLuaError(lua_State* L, std::string_view prefix) {
  std::string label(prefix);
  consoleLine(label + " error!");
  consoleLine(label + " error, top = " + std::to_string(LM::gettop(L)));
  std::string message = valueText(L, -1);
  consoleLine(label + " error: " + message);
  return message;
}

std::string readDebugTraceback(lua_State* L) {
  try {
    safeGetGlobal(L, "tarnwick_debug_traceback");
  } catch (...) {
    return "";
  }
  // The text is copied out before the pop, after which Lua may collect the string.
  std::optional<std::string> text = peekText(L, -1);
  LM::pop(L, 1);
  return text.value_or("");
}

ScriptResult<LuaState> setupLuaInstance(const RefType& ref, const std::string& scriptFile,
                                        const std::string& runLevel) {
  return log_time_interval(ref, "setup lua instance: " + scriptFile + "|" + runLevel,
                           [&] { return setupSteps(ref, scriptFile, runLevel); });
}

LuaCallResult withLuaInstance(const std::string& runLevel, const std::string& scriptFile, const RefType& ref,
                              const LuaAction& action) {
  // "whenever" is tested first, so canReadState is not asked for that level.
  if (runLevel == "whenever" || canReadState(ref)) return runCached(runLevel, scriptFile, ref, action);
  return runThrowaway(runLevel, scriptFile, ref, action);
}

}  // namespace tarnwick

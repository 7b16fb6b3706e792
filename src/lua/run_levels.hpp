// Run levels and the globals each level's instances get.
//
// Every instance gets make_href, then the common globals, then the globals of its run level ("automate",
// "intercept", "printer", "process", "whenever"), registered in a fixed order (run_levels.cpp keeps it
// as one list per group, so a global of a later module is one line there).
//
// Two kinds of global: typed ones (registerHostFunction: text arguments checked by position) and raw ones
// (registerRawGlobal: they read the stack themselves). A raw global runs under guardRawFunction: any
// failure prints "lua error in NAME: " + its text form and becomes the script's Lua error.
//
// Globals bind the request context of the instance's set-up. They run on the script's thread inside the
// instance lock. registerLevelGlobals throws InternalError "Invalid Lua run level: " + level for an
// unknown level (after the common globals are registered), and LuaRuntimeError when Lua fails.
#pragma once

#include <string>

#include "core/util_types.hpp"
#include "lua/host_function.hpp"

namespace tarnwick {

// A raw global with the context bound in: reads arguments from 1 up, pushes results, gives their count.
using RawGlobal = int (*)(const RefType& ref, lua_State* L);

RawHostFunction guardRawFunction(std::string name, RawHostFunction fn);
void registerRawGlobal(lua_State* L, const std::string& name, RawHostFunction fn);

void registerLevelGlobals(lua_State* L, const RefType& ref, const std::string& runLevel);

}  // namespace tarnwick

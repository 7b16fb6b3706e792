// The state store: named values per character in the state sets "character", "ascension", "day",
// "session" (stored) and "request" (memory only).
//
// Every read is served from the session's in-memory state (the stateRef cell). A write changes the memory
// first, in one atomic update of the cell, then queues its statements on the session's state-database
// worker (without waiting), then notes the change: the row "turnsplayed last state change" and, for the
// "character", "ascension" and non-"fight." "day" values, a refresh of the settings copy on the game
// server (game/settings_copy.hpp). Table names are built only from integers and the hex session id.
//
// Also the chat-state files: "fromList [...]" maps of texts in the state directory.
//
// Any request thread may call these. Throws InternalError for an unknown set ("Invalid state table type:
// " + set), for an unreadable state ("Invalid state while trying to read") and when no state is loaded;
// failures of the game API and of the settings-copy refresh pass on after the memory change.
#pragma once

#include <optional>
#include <string>

#include "core/util_types.hpp"

namespace tarnwick {

// "CREATE TABLE IF NOT EXISTS " + table + "(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));"
std::string stateTableCreateSql(const std::string& table);

// "character", "ascension_" + asc, "day_" + asc + "_" + day, "session_" + asc + "_" + day + "_" + id.
// InternalError "Invalid state table type: " + set for any other set; the session set needs a session id.
std::string getStateTableName(const RefType& ref, const std::string& set);

// Runs f(StateMaps&) on the loaded state under the state cell's lock (one atomic update) and gives its
// result. InternalError "Invalid state while trying to read" unless the state is readable, "No state
// loaded" when the cell is empty.
template <typename F>
auto withLoadedState(const RefType& ref, F&& f) {
  return getStateRef(ref).modify([&](std::optional<LoadedState>& state) {
    if (!state) throw InternalError("No state loaded");
    return f(state->second);
  });
}

// The map of the set in the loaded state ("ascension", "character", "day", "request", "session").
StateMap& stateSetMap(StateMaps& maps, const std::string& set);
const StateMap& stateSetMap(const StateMaps& maps, const std::string& set);

std::optional<std::string> getState(const RefType& ref, const std::string& set, const std::string& name);
void setState(const RefType& ref, const std::string& set, const std::string& name, const std::string& value);
void unsetState(const RefType& ref, const std::string& set, const std::string& name);
void noteStateChange(const RefType& ref, const std::string& set, const std::string& name);

// Removes every "fight." value of the "day" set, one unsetState each, in ascending name order.
void uglyhack_resetFightState(const RefType& ref);

// Chat-state files "state/" + fileName. A missing file prints "State file " + path + " does not already
// exist." and reads as an empty map; a file that does not hold a map is a UserError. A file name with a
// path separator (or a NUL) is refused with a UserError, so no name reaches outside the state directory.
StateMap readMapFromFile(const std::string& fileName);
// Written whole through write_file_safely, its temporary file in the state directory.
void writeMapToFile(const std::string& fileName, const StateMap& map);

}  // namespace tarnwick

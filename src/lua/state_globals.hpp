// The script globals on state, chat state and player facts: get_state, set_state, reset_fight_state (the
// state store, with the scripts' "fight" set kept as "fight." names of the "day" set), get_chat_state and
// set_chat_state (the character's chat-state file, read and rewritten under one lock for all files),
// get_player_id, get_character_name, and parse_table_string.
//
// All are typed globals (lua/host_function.hpp) with the request context of the instance bound in; they
// run on the script's thread inside the instance lock. Refused uses throw UserError ("user error (...)"
// for the script); failures of the state store, the game API and the chat-state file pass on unchanged.
#pragma once

#include <string>

#include "core/util_types.hpp"

namespace tarnwick {

// Readable sets: "character", "ascension", "day", "session", "fight"; "" for an unset value.
std::string get_state(const RefType& ref, const std::string& set, const std::string& name);
// Writable sets: "ascension", "day", "session", "fight"; an empty value removes the variable.
void set_state(const RefType& ref, const std::string& set, const std::string& name, const std::string& value);
void reset_fight_state(const RefType& ref);

std::string get_chat_state(const RefType& ref, const std::string& name);
void set_chat_state(const RefType& ref, const std::string& name, const std::string& value);

// The player id in decimal, or "-1" when none is found.
std::string get_player_id(const RefType& ref, const std::string& name);
std::string get_character_name(const RefType& ref);

// The text form of a parameter list as a Lua chunk returning it as { {key=, value=}, ... }:
// 'return { [1] = { key = "a", value = "b" } }'; "" (and a console line) for a text that does not read.
std::string parse_table_string(const RefType& ref, const std::string& text);

}  // namespace tarnwick

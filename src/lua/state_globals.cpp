/*
 * Gives scripts named string values that outlive a single call, kept either in the game state
 * store or in a per-character chat file. State calls first check that the state can be read, then
 * map the script's set name to a stored set, and only then touch the store. Chat calls go through
 * one process-wide lock around each file access. Parameter lists are handed over as Lua source
 * text, which relies on luaQuoted to keep every byte intact.
 */
#include "lua/state_globals.hpp"

#include <cstdio>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/console.hpp"
#include "core/read.hpp"
#include "core/show.hpp"
#include "core/util.hpp"
#include "game/api.hpp"
#include "game/info.hpp"
#include "game/state.hpp"

namespace tarnwick {

namespace {

// Because the prefix is all that separates them, "x" in "fight" and "fight.x" in "day" are the
// same variable.
constexpr const char* kFightPrefix = "fight.";

// One lock for every chat-state file: chat scripts run in parallel threads.
Cell<std::monostate>& chatStateLock() {
  // A function-local static is built on first use, and the language makes that safe when several
  // threads arrive at once.
  static Cell<std::monostate> lock;
  return lock;
}

std::string chatStateFile(const RefType& ref) { return "chat-" + getApiInfo(ref).charname() + ".state"; }

// "fight" is missing because it is no stored set; get_state translates it before asking here.
bool isStoredSet(const std::string& set) {
  return set == "character" || set == "ascension" || set == "day" || set == "session";
}

// A text as a Lua string literal. Printable ASCII, \" \\ \n \t \r as in the system's quoted literal;
// every other byte as a three-digit decimal escape, which Lua reads back as that byte.
std::string luaQuoted(const std::string& text) {
  std::string out = "\"";
  // The unsigned type matters: as a signed char, byte 200 would be negative and come out as a
  // wrong escape.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c >= 32 && c < 127) {
          out += static_cast<char>(c);
        } else {
          char escape[8];
          // Always three digits, since Lua reads up to three: byte 1 followed by the character 2
          // becomes \0012, which reads back as those two bytes, whereas \12 would be a line feed.
          std::snprintf(escape, sizeof escape, "\\%03u", static_cast<unsigned>(c));
          out += escape;
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string get_state(const RefType& ref, const std::string& set, const std::string& name) {
  if (!canReadState(ref))
    throw UserError("Error: Trying to get state \"" + name + "\" before state is available.");
  std::optional<std::string> value;
  if (set == "fight")
    value = getState(ref, "day", kFightPrefix + name);
  else if (isStoredSet(set))
    value = getState(ref, set, name);
  else
    throw UserError("cannot read stateset " + showString(set));
  // An unset variable and one holding an empty text look the same to the script.
  return value.value_or("");
}

void set_state(const RefType& ref, const std::string& set, const std::string& name,
               const std::string& value) {
  if (!canReadState(ref))
    throw UserError("Error: Trying to set state \"" + name + "\" before state is available.");
  std::pair<std::string, std::string> target;
  if (set == "fight")
    target = {"day", kFightPrefix + name};
  else if (set == "ascension" || set == "day" || set == "session")
    target = {set, name};
  else
    throw UserError("cannot write to stateset " + showString(set));
  if (value.empty())
    unsetState(ref, target.first, target.second);
  else
    setState(ref, target.first, target.second, value);
}

void reset_fight_state(const RefType& ref) { uglyhack_resetFightState(ref); }

std::string get_chat_state(const RefType& ref, const std::string& name) {
  std::string file = chatStateFile(ref);
  // The lock is held just for the read; the lookup then works on this call's own map.
  StateMap map = chatStateLock().modify([&](std::monostate&) { return readMapFromFile(file); });
  auto it = map.find(name);
  return it == map.end() ? "" : it->second;
}

void set_chat_state(const RefType& ref, const std::string& name, const std::string& value) {
  std::string file = chatStateFile(ref);
  // Reading, changing and writing happen under one hold of the lock. Otherwise two scripts could
  // read the same map and the later write would lose the earlier one's entry. An empty value is
  // stored here, not removed as in set_state.
  chatStateLock().modify([&](std::monostate&) {
    StateMap map = readMapFromFile(file);
    map.insert_or_assign(name, value);
    writeMapToFile(file, map);
  });
}

std::string get_player_id(const RefType& ref, const std::string& name) {
  std::optional<long long> id = getPlayerId(ref, name);
  return id ? std::to_string(*id) : "-1";
}

std::string get_character_name(const RefType& ref) { return getApiInfo(ref).charname(); }

std::string parse_table_string(const RefType&, const std::string& text) {
  std::optional<Params> params = read_maybe<Params>(text);
  if (!params) {
    consoleLine("parse_table_string error: " + showString(text));
    return "";
  }
  std::string entries;
  for (size_t i = 0; i < params->size(); ++i) {
    if (i > 0) entries += ", ";
    const auto& [key, value] = (*params)[i];
    // Lua lists start at 1, so element 0 is written as [1]. An empty list skips the loop and gives
    // a chunk that returns an empty table.
    entries += "[" + std::to_string(i + 1) + "] = { key = " + luaQuoted(key) +
               ", value = " + luaQuoted(value) + " }";
  }
  return "return { " + entries + " }";
}

}  // namespace tarnwick

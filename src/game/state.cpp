/*
 * Serves the named state values from memory and mirrors changes to per-set database tables.
 * setState and unsetState share one path: change the map inside withLoadedState, derive the table
 * name from the game API, queue the statement, then call noteStateChange. That last step queues
 * the turn mark and may start the settings copy, which reads the sets from memory again, so the
 * memory change has to come first.
 */
#include "game/state.hpp"

#include <algorithm>
#include <vector>

#include "core/show.hpp"
#include "core/sqlite.hpp"
#include "core/util.hpp"
#include "game/api.hpp"
#include "game/settings_copy.hpp"

namespace tarnwick {

namespace {

constexpr std::string_view kFightPrefix = "fight.";
constexpr const char* kTurnsplayedMark = "turnsplayed last state change";

[[noreturn]] void invalidSet(const std::string& set) {
  throw InternalError("Invalid state table type: " + set);
}

// The session id is md5hex output; checking it keeps table names to digits, letters a-f and "_".
std::string hexSessionId(const RefType& ref) {
  std::optional<std::string> id = getSessionId(refConnection(ref).cookie);
  if (!id) throw InternalError("No session id for the session state table");
  // The empty text is tested separately because all_of is true for an empty range. A table name
  // cannot be a bound parameter, so the id goes into the SQL text itself.
  bool hex = !id->empty() && std::all_of(id->begin(), id->end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  if (!hex) throw InternalError("Session id is not hexadecimal");
  return *id;
}

// Queues CREATE + one statement with its parameters on the session's state database.
void queueStateWrite(const RefType& ref, const std::string& table, std::string sql, DbParams params) {
  // The CREATE travels in the same job, since the first write of a new day or ascension meets a
  // table that may not exist yet. The job owns its texts because the caller does not wait for it.
  refSessionData(ref).stateDb(
      ref, [create = stateTableCreateSql(table), sql = std::move(sql), params = std::move(params)](Db& db) {
        doQuery_(db, create, {});
        doQuery_(db, sql, params);
      });
}

}  // namespace

std::string stateTableCreateSql(const std::string& table) {
  return "CREATE TABLE IF NOT EXISTS " + table +
         "(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));";
}

std::string getStateTableName(const RefType& ref, const std::string& set) {
  // Asked for every set, so even "character" fails when the game API does. Ascension 12 on day 3
  // gives "day_12_3"; the next day gets a table of its own.
  ApiInfo info = getApiInfo(ref);
  if (set == "ascension") return "ascension_" + std::to_string(info.ascension());
  if (set == "character") return "character";
  if (set == "day")
    return "day_" + std::to_string(info.ascension()) + "_" + std::to_string(info.daysthisrun());
  if (set == "session")
    return "session_" + std::to_string(info.ascension()) + "_" + std::to_string(info.daysthisrun()) + "_" +
           hexSessionId(ref);
  invalidSet(set);
}

StateMap& stateSetMap(StateMaps& maps, const std::string& set) {
  if (set == "ascension") return maps.ascension;
  if (set == "character") return maps.character;
  if (set == "day") return maps.day;
  if (set == "request") return maps.request;
  if (set == "session") return maps.session;
  invalidSet(set);
}

const StateMap& stateSetMap(const StateMaps& maps, const std::string& set) {
  // The cast only reuses the look-up above; the result is const again, so callers cannot change
  // the map through it.
  return stateSetMap(const_cast<StateMaps&>(maps), set);
}

std::optional<std::string> getState(const RefType& ref, const std::string& set, const std::string& name) {
  return withLoadedState(ref, [&](StateMaps& maps) -> std::optional<std::string> {
    const StateMap& map = stateSetMap(maps, set);
    auto it = map.find(name);
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
}

void setState(const RefType& ref, const std::string& set, const std::string& name, const std::string& value) {
  // An unknown set throws inside the update, before any value is changed or any statement queued.
  withLoadedState(ref, [&](StateMaps& maps) {
    stateSetMap(maps, set).insert_or_assign(name, value);
    return 0;
  });
  std::string table = getStateTableName(ref, set);
  queueStateWrite(ref, table, "INSERT OR REPLACE INTO " + table + "(name, value) VALUES(?, ?);",
                  {name, value});
  noteStateChange(ref, set, name);
}

void unsetState(const RefType& ref, const std::string& set, const std::string& name) {
  // Erasing an absent name is no error; the DELETE is queued and the change noted all the same.
  withLoadedState(ref, [&](StateMaps& maps) { return stateSetMap(maps, set).erase(name); });
  std::string table = getStateTableName(ref, set);
  queueStateWrite(ref, table, "DELETE FROM " + table + " WHERE name = ?;", {name});
  noteStateChange(ref, set, name);
}

void noteStateChange(const RefType& ref, const std::string& set, const std::string& name) {
  std::string table = getStateTableName(ref, "character");
  std::string turnsplayed = std::to_string(getApiInfo(ref).turnsplayed());
  // Queued directly, because setState would call this function again without end. Only the table
  // row is written here, not the map in memory.
  queueStateWrite(ref, table, "INSERT OR REPLACE INTO character(name, value) VALUES(?, ?);",
                  {kTurnsplayedMark, turnsplayed});
  // A name shorter than the prefix compares as different, so "fig" is not a fight name.
  bool fightName = name.compare(0, kFightPrefix.size(), kFightPrefix) == 0;
  if (set == "ascension" || set == "character" || (set == "day" && !fightName)) storeStateJSON(ref);
}

void uglyhack_resetFightState(const RefType& ref) {
  // The names are collected first because unsetState enters the state cell itself and erases from
  // the map being walked. The map is sorted, so the fight names lie together: with "drunk",
  // "fight.a", "fight.b" and "fights" the loop starts at "fight.a" and stops at "fights".
  std::vector<std::string> names = withLoadedState(ref, [](StateMaps& maps) {
    std::vector<std::string> found;
    for (auto it = maps.day.lower_bound(std::string(kFightPrefix));
         it != maps.day.end() && it->first.compare(0, kFightPrefix.size(), kFightPrefix) == 0; ++it)
      found.push_back(it->first);
    return found;
  });
  for (const std::string& name : names) unsetState(ref, "day", name);
}

}  // namespace tarnwick

// The script globals that read the game data cache (cache/data/, written by the data-file runs), the
// session's item look-up cache, and the version check.
//
// Cache files hold one value in the system's text form (core/show.hpp) followed by one line end. They are
// read whole and parsed strictly on every call, so scripts see each new data-file run at once; only the
// item look-ups are kept, per session, from the first look-up on (ItemDataCache, the session's
// itemDataCache cell).
//
// Raw globals take (context, state), read their arguments from index 1 up and give their result count;
// each runs its body under a log_timed line with its own name. They run on the script's thread inside the
// instance lock. Failures throw: IoError for a missing or unreadable file, InternalError "Failed to read
// data file: " + path (after the "=== ERROR ===" block on the console) for one that does not parse, and
// InternalError for records without the fields they need; the guard turns them into the script's error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/concurrency.hpp"
#include "core/read.hpp"
#include "core/util_types.hpp"
#include "lua/lua_modded.hpp"

namespace tarnwick {

inline constexpr std::string_view kItemsFile = "cache/data/items";
inline constexpr std::string_view kRecipesFile = "cache/data/recipes";
inline constexpr std::string_view kSemiraresFile = "cache/data/semirares";
inline constexpr std::string_view kChoiceSpoilersFile = "cache/data/choice-spoilers";
inline constexpr std::string_view kPulverizeGroupsFile = "cache/data/pulverize-groups";
inline constexpr std::string_view kFaxbotMonsterListFile = "cache/data/faxbot-monsterlist";

// A cache record: (key, value) text pairs in order.
using DataRecord = Params;

// The item records by id and by name; a later record with the same id or name wins.
struct ItemLookups {
  std::unordered_map<long long, DataRecord> byId;
  std::unordered_map<std::string, DataRecord> byName;
};

// A session's item look-ups: none until the first look-up builds them from cache/data/items.
struct ItemDataCache {
  Cell<std::shared_ptr<const ItemLookups>> lookups;
};

// The whole file, or none when it does not exist. Throws IoError for any other failure.
std::optional<std::string> readFileIfExists(const std::string& path);
// The whole file. Throws IoError (also when it does not exist).
std::string readTextFile(const std::string& path);

// Prints the "=== ERROR ===" block and gives the InternalError of a data file that does not parse.
InternalError dataFileError(const std::string& path, const std::string& text);

// The file's value, parsed strictly as T (one value, then nothing or one line end).
template <typename T>
T readDataFile(std::string_view path) {
  std::string file(path);
  std::string text = readTextFile(file);
  std::optional<T> value = read_maybe<T>(text);
  if (!value) throw dataFileError(file, text);
  return std::move(*value);
}

// Requires: every record has a "name" and an "id" that reads as an integer; otherwise InternalError.
ItemLookups buildItemLookups(const std::vector<DataRecord>& records);
// The look-ups of the request's session, built on first use and kept for the session.
std::shared_ptr<const ItemLookups> itemLookups(const RefType& ref);

int get_item_data_by_id(const RefType& ref, lua_State* L);
int get_item_data_by_name(const RefType& ref, lua_State* L);
int get_fallback_choicespoilers(const RefType& ref, lua_State* L);
int get_pulverize_groups(const RefType& ref, lua_State* L);
int get_faxbot_monsterlist(const RefType& ref, lua_State* L);
int get_semirare_encounters(const RefType& ref, lua_State* L);
// The raw text of cache/data/recipes, read anew on every call.
std::string get_recipes(const RefType& ref);

// The body of the latest-version answer without white space, when it is a plain version text (at most
// 100 characters of letters, digits, "." and "-"); otherwise "?".
std::string latestVersionText(std::string_view body);
// Downloads the maker's latest-version text (simpleGetReq); its failure passes on.
std::string get_latest_tarnwick_version(const RefType& ref);

}  // namespace tarnwick

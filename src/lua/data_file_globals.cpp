/*
 * Turns the parsed contents of the game data files into fresh Lua tables for scripts, and cleans
 * up the downloaded version text. A global typically reads its file through readDataFile, checks
 * the records where it needs fields from them, and only then pushes one table in a protected step,
 * so a bad file fails before the table is begun. Item look-ups take a longer path: itemLookups
 * indexes the records by id and by name and shares that index through the session's cell. The
 * recipes text skips parsing altogether and is handed on as it was read.
 */
#include "lua/data_file_globals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <lua.hpp>

#include "core/console.hpp"
#include "core/logging.hpp"
#include "core/remote_addresses.hpp"
#include "core/show.hpp"
#include "core/util.hpp"
#include "http/http_lowlevel_socket.hpp"
#include "http/network.hpp"
#include "lua/conversions.hpp"
#include "lua/lua_modded_protect.hpp"

namespace tarnwick {

namespace {

using PulverizeGroups = std::vector<std::pair<std::string, std::vector<long long>>>;
using ChoiceSpoilers = std::vector<std::pair<long long, std::vector<std::string>>>;

// Scans in order, so the first pair with the key wins. The pointer leads into the record itself
// and is good only while that record lives unchanged; null means that the key is absent.
const std::string* field(const DataRecord& record, std::string_view key) {
  for (const auto& [name, value] : record) {
    if (name == key) return &value;
  }
  return nullptr;
}

// Reads and indexes the file anew on each call; keeping the result is up to itemLookups. The index
// is const because several holders may share it.
std::shared_ptr<const ItemLookups> loadItemLookups() {
  return std::make_shared<const ItemLookups>(
      buildItemLookups(readDataFile<std::vector<DataRecord>>(kItemsFile)));
}

// Every record's choice number and spoiler list; InternalError for the first record without them.
ChoiceSpoilers checkedSpoilers(const std::vector<DataRecord>& records) {
  ChoiceSpoilers spoilers;
  spoilers.reserve(records.size());
  for (const DataRecord& record : records) {
    const std::string* number = field(record, "choice number");
    const std::string* list = field(record, "spoilers");
    // A missing field and an unreadable one both end as none, so the single test below covers both
    // cases and guards the two dereferences after it.
    std::optional<long long> n = number ? read_maybe<long long>(*number) : std::nullopt;
    auto texts = list ? read_maybe<std::vector<std::string>>(*list) : std::nullopt;
    if (!n || !texts) throw InternalError("Invalid choice spoiler, id: " + show(record));
    // Repeated choice numbers are all kept here, in file order; they collapse only in
    // pushChoiceSpoilers.
    spoilers.emplace_back(*n, std::move(*texts));
  }
  return spoilers;
}

// ----- Pushing (protected steps: the bodies hold only references, pointers and numbers) ------------------

void pushBytes(lua_State* S, std::string_view text) { lua_pushlstring(S, text.data(), text.size()); }

// Each record as a text-pair table, at keys 1..n. (A nested protected step is safe: when it raises, its
// own pcall catches it, and the outer body holds nothing with a destructor.)
void pushRecordList(lua_State* L, const std::vector<DataRecord>& records) {
  // The step takes no values from the stack and leaves one, the finished list. The records are
  // captured by reference, which works because the step ends before this function returns.
  protectedOrThrow(L, 0, 1, [&records](lua_State* S) {
    lua_createtable(S, static_cast<int>(records.size()), 0);
    for (size_t k = 0; k < records.size(); ++k) {
      // Key first, then value: lua_settable pops both and finds the table below them at -3. Lua
      // lists start at 1, hence k + 1.
      lua_pushinteger(S, static_cast<lua_Integer>(k + 1));
      pushTextPairTable(S, records[k]);
      lua_settable(S, -3);
    }
    return 1;
  });
}

// Gives a list of tables with a label and a set of item numbers. A group ("dust", [12, 40])
// becomes {label = "dust", items = {[12] = true, [40] = true}}, so a script tests membership by
// indexing instead of searching.
void pushPulverizeGroups(lua_State* L, const PulverizeGroups& groups) {
  protectedOrThrow(L, 0, 1, [&groups](lua_State* S) {
    lua_createtable(S, static_cast<int>(groups.size()), 0);
    for (size_t k = 0; k < groups.size(); ++k) {
      lua_pushinteger(S, static_cast<lua_Integer>(k + 1));
      lua_createtable(S, 0, 2);
      lua_pushstring(S, "label");
      pushBytes(S, groups[k].first);
      lua_settable(S, -3);
      lua_pushstring(S, "items");
      lua_createtable(S, 0, static_cast<int>(groups[k].second.size()));
      for (long long n : groups[k].second) {
        lua_pushinteger(S, static_cast<lua_Integer>(n));
        lua_pushboolean(S, 1);
        lua_settable(S, -3);
      }
      // The first call stores the set under "items" in the group's table; the second stores that
      // table at k + 1 in the outer list. Each pops its key and value, so the outer table is on
      // top again for the next group.
      lua_settable(S, -3);
      lua_settable(S, -3);
    }
    return 1;
  });
}

// Keys are the choice numbers themselves, not positions, which is why the size hint goes to the
// hash part. When a number occurs twice, the later text list replaces the earlier one.
void pushChoiceSpoilers(lua_State* L, const ChoiceSpoilers& spoilers) {
  protectedOrThrow(L, 0, 1, [&spoilers](lua_State* S) {
    lua_createtable(S, 0, static_cast<int>(spoilers.size()));
    for (const auto& [number, texts] : spoilers) {
      lua_pushinteger(S, static_cast<lua_Integer>(number));
      pushTextList(S, texts);
      lua_settable(S, -3);
    }
    return 1;
  });
}

// Gives the number of Lua results: 0 for an unknown key, which a script sees as nil when it
// assigns the call, or 1 for the record. The record is pushed as a new table, so changes a script
// makes to it don't reach the shared look-ups.
template <typename Map, typename Key>
int pushFound(lua_State* L, const Map& map, const Key& key) {
  auto it = map.find(key);
  if (it == map.end()) return 0;
  pushTextPairTable(L, it->second);
  return 1;
}

}  // namespace

// ----- Files ---------------------------------------------------------------------------------------------

std::optional<std::string> readFileIfExists(const std::string& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    // Only a missing file counts as none; a refused permission, for example, still throws. errno
    // has to be read before another call can change it.
    if (errno == ENOENT) return std::nullopt;
    throwErrno("open " + path);
  }
  std::string text;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    // A signal interrupted the read before any data arrived, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throwErrno("read " + path);
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

std::string readTextFile(const std::string& path) {
  std::optional<std::string> text = readFileIfExists(path);
  if (!text) {
    // The empty result carries no error code, so errno is set again to make the failure read like
    // that of a failed open.
    errno = ENOENT;
    throwErrno("open " + path);
  }
  return std::move(*text);
}

// Prints the whole file text to the console, but returns the error instead of throwing it; the
// caller has to throw.
InternalError dataFileError(const std::string& path, const std::string& text) {
  consoleLine("=== ERROR ===");
  consoleLine("Error reading data file: " + path);
  consoleLine(text);
  consoleLine("=== ERROR ===");
  return InternalError("Failed to read data file: " + path);
}

// ----- Item look-ups -------------------------------------------------------------------------------------

ItemLookups buildItemLookups(const std::vector<DataRecord>& records) {
  ItemLookups lookups;
  lookups.byId.reserve(records.size());
  lookups.byName.reserve(records.size());
  for (const DataRecord& record : records) {
    const std::string* id = field(record, "id");
    const std::string* name = field(record, "name");
    std::optional<long long> n = id ? read_maybe<long long>(*id) : std::nullopt;
    // One bad record fails the whole build, so no partly filled index is ever returned.
    if (!n || !name)
      throw InternalError("Invalid item record (needs a name and a decimal id): " + show(record));
    // Each map holds its own copy of the record. If id 5 appears first as "a" and later as "b",
    // byId[5] is the "b" record, while byName still has both.
    lookups.byId.insert_or_assign(*n, record);
    lookups.byName.insert_or_assign(*name, record);
  }
  return lookups;
}

std::shared_ptr<const ItemLookups> itemLookups(const RefType& ref) {
  const std::shared_ptr<ItemDataCache>& cache = refSessionData(ref).itemDataCache;
  if (!cache) return loadItemLookups();  // a context without a session cell: nothing to keep it in
  if (std::shared_ptr<const ItemLookups> kept = cache->lookups.read()) return kept;
  // If the build throws, the cell is not written, and the next look-up reads the file again.
  std::shared_ptr<const ItemLookups> built = loadItemLookups();
  cache->lookups.write(built);
  return built;
}

// ----- Globals ---------------------------------------------------------------------------------------------

int get_item_data_by_id(const RefType& ref, lua_State* L) {
  return log_timed(ref, "get_item_data_by_id", [&] {
    std::optional<std::int32_t> id = peekValue<std::int32_t>(L, 1);
    if (!id) return 0;
    // The shared pointer from itemLookups is a temporary that lives until the whole expression is
    // done, so the map stays alive while pushFound copies the record into Lua. The id is widened
    // to match the map's key type.
    return pushFound(L, itemLookups(ref)->byId, static_cast<long long>(*id));
  });
}

int get_item_data_by_name(const RefType& ref, lua_State* L) {
  return log_timed(ref, "get_item_data_by_name", [&] {
    // peekText, not peekValue: converting a number in place allocates, and a collection there could
    // raise a script's __gc error through these frames.
    std::optional<std::string> name = peekText(L, 1);
    if (!name) return 0;
    return pushFound(L, itemLookups(ref)->byName, *name);
  });
}

int get_fallback_choicespoilers(const RefType& ref, lua_State* L) {
  return log_timed(ref, "get_fallback_choicespoilers", [&] {
    // Reading and checking finish before the push starts, so a bad record throws with nothing
    // added to the stack.
    pushChoiceSpoilers(L, checkedSpoilers(readDataFile<std::vector<DataRecord>>(kChoiceSpoilersFile)));
    return 1;
  });
}

int get_pulverize_groups(const RefType& ref, lua_State* L) {
  return log_timed(ref, "get_pulverize_groups", [&] {
    pushPulverizeGroups(L, readDataFile<PulverizeGroups>(kPulverizeGroupsFile));
    return 1;
  });
}

int get_faxbot_monsterlist(const RefType& ref, lua_State* L) {
  return log_timed(ref, "get_faxbot_monsterlist", [&] {
    pushRecordList(L, readDataFile<std::vector<DataRecord>>(kFaxbotMonsterListFile));
    return 1;
  });
}

int get_semirare_encounters(const RefType& ref, lua_State* L) {
  return log_timed(ref, "get_semirare_encounters", [&] {
    pushTextList(L, readDataFile<std::vector<std::string>>(kSemiraresFile));
    return 1;
  });
}

std::string get_recipes(const RefType& ref) {
  return log_timed(ref, "get_recipes", [] { return readTextFile(std::string(kRecipesFile)); });
}

// ----- Version check ---------------------------------------------------------------------------------------

std::string latestVersionText(std::string_view body) {
  std::string version;
  for (char c : body) {
    // The cast matters: isspace is undefined for negative char values, which bytes above 127 can
    // be. White space inside the text goes too, so "1. 2" becomes "1.2".
    if (!std::isspace(static_cast<unsigned char>(c))) version += c;
  }
  auto plain = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'; };
  // An answer such as an HTML page fails on its "<" and gives "?", as does an empty body.
  bool ok = !version.empty() && version.size() <= 100 && std::all_of(version.begin(), version.end(), plain);
  return ok ? version : "?";
}

std::string get_latest_tarnwick_version(const RefType&) {
  return latestVersionText(simpleGetReq(std::string(tarnwick_user_agent), mkUri(kLatestVersionUrl)));
}

}  // namespace tarnwick

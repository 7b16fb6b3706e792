/*
 * Keeps a copy of the lasting state sets inside a JSON document on the game server and takes it up
 * again. Storing reads the sets from memory, compares their text with the last stored one, and
 * only on a difference fetches the document, swaps in the new copy and posts the whole back.
 * Loading goes the other way: the document is fetched, the copy's turn count is weighed against
 * the local one, matching sets replace those in memory, and the database tables are then rewritten
 * from memory. The session's state cell is held only for short reads and swaps, not during page
 * requests.
 */
#include "game/settings_copy.hpp"

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <exception>
#include <memory>
#include <tuple>
#include <vector>

#include "core/console.hpp"
#include "core/read.hpp"
#include "core/show.hpp"
#include "core/sqlite.hpp"
#include "core/util.hpp"
#include "game/api.hpp"
#include "game/state.hpp"
#include "http/http_checked.hpp"

namespace tarnwick {

namespace json = boost::json;

namespace {

constexpr std::string_view kFightPrefix = "fight.";
constexpr const char* kCopyMember = "tarnwick state";

// The "for" value is the same text that storeStateJSON posts, with "+" standing for a space in the
// query. Both must change together, or the fetch and the store would name different documents.
std::string fetchPath() {
  return "/actionbar.php?action=fetch&for=tarnwick+" + std::string(tarnwick_version) +
         "+by+Velmar&format=json";
}

// The sets the copy holds: character, ascension, and day without its "fight." values.
struct LastingSets {
  StateMap character;
  StateMap ascension;
  StateMap day;
};

LastingSets readLastingSets(const RefType& ref) {
  // All three sets are copied in one turn of the state cell, so they belong to the same moment.
  // The day names arrive sorted, which makes the end the right hint for each insertion.
  return withLoadedState(ref, [](StateMaps& maps) {
    LastingSets sets{maps.character, maps.ascension, {}};
    for (const auto& [name, value] : maps.day)
      if (name.compare(0, kFightPrefix.size(), kFightPrefix) != 0)
        sets.day.emplace_hint(sets.day.end(), name, value);
    return sets;
  });
}

// The change-check text: the text form of the triple of the three sets.
std::string changeCheckText(const LastingSets& sets) {
  return show(std::tie(sets.character, sets.ascension, sets.day));
}

// The name, the ascension and the ascension-day are the keys takeMatchingSets compares later.
// Ascension 12 on day 3 gives "12" and "12-3".
json::object makeCopy(const ApiInfo& info, const LastingSets& sets) {
  std::string ascension = std::to_string(info.ascension());
  json::object copy;
  copy["character"] = json::object{{"name", info.charname()}, {"state", show(sets.character)}};
  copy["ascension"] = json::object{{"ascension", ascension}, {"state", show(sets.ascension)}};
  copy["day"] = json::object{{"ascension-day", ascension + "-" + std::to_string(info.daysthisrun())},
                             {"state", show(sets.day)}};
  copy["timestamp"] = json::object{{"turnsplayed", std::to_string(info.turnsplayed())}};
  return copy;
}

// The action-bar document. The game's PHP writes an empty one as "[]", which is the empty object here.
std::optional<json::object> parseObject(const std::string& text) {
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  if (!ec && value.is_array() && value.get_array().empty()) return json::object();
  // Text that does not parse, a number or an array with elements gives none; the callers turn that
  // into an exception.
  if (ec || !value.is_object()) return std::nullopt;
  return std::move(value.get_object());
}

// Number of characters of a UTF-8 text.
size_t characterCount(const std::string& text) {
  // Continuation bytes have the form 10xxxxxx and are not counted, so a two-byte letter such as C3
  // A9 adds one.
  return std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; });
}

const json::object& memberObject(const json::object& obj, const char* key) {
  const json::value* v = obj.if_contains(key);
  if (!v || !v->is_object()) throw InternalError(std::string("Settings copy has no object ") + key);
  return v->get_object();
}

std::string memberString(const json::object& obj, const char* key) {
  const json::value* v = obj.if_contains(key);
  if (!v || !v->is_string()) throw InternalError(std::string("Settings copy has no text ") + key);
  return std::string(v->get_string());
}

StateMap memberStateMap(const json::object& obj) {
  // Reads back the text that show wrote in makeCopy, so the two forms must stay in step.
  std::optional<StateMap> map = read_maybe<StateMap>(memberString(obj, "state"));
  if (!map) throw InternalError("Settings copy holds a state that is not a map");
  return std::move(*map);
}

// A missing, non-text or unreadable turn count gives none instead of throwing. loadStateJSON then
// leaves the copy unused, while a malformed set further down is an InternalError.
std::optional<long long> serverMark(const json::object& copy) {
  const json::value* stamp = copy.if_contains("timestamp");
  if (!stamp || !stamp->is_object()) return std::nullopt;
  const json::value* turns = stamp->get_object().if_contains("turnsplayed");
  if (!turns || !turns->is_string()) return std::nullopt;
  return read_maybe<long long>(std::string(turns->get_string()));
}

// The sets of the copy that match the current character, ascension and day, staged.
struct LoadedSets {
  std::vector<std::string> names;
  std::optional<StateMap> character, ascension, day;
};

// Each stage is reached only when the one before matched, because a day means nothing without its
// ascension. With a copy of ascension 12, day 3 and a character now on day 4 of it, the names are
// "character" and "ascension". Nothing is written to memory here, so a malformed later stage
// throws with the state unchanged.
LoadedSets takeMatchingSets(const ApiInfo& info, const json::object& copy) {
  LoadedSets loaded;
  consoleLine("loading character state");
  const json::object& character = memberObject(copy, "character");
  if (memberString(character, "name") != info.charname()) return {{"Nothing"}, {}, {}, {}};
  loaded.character = memberStateMap(character);
  loaded.names = {"character"};
  consoleLine("loading ascension state");
  const json::object& ascension = memberObject(copy, "ascension");
  // An ascension text that is not a number reads as none, which differs from every number and so
  // counts as no match.
  if (read_maybe<long long>(memberString(ascension, "ascension")) != info.ascension()) return loaded;
  loaded.ascension = memberStateMap(ascension);
  loaded.names.push_back("ascension");
  consoleLine("loading day state");
  const json::object& day = memberObject(copy, "day");
  std::string ascensionDay = std::to_string(info.ascension()) + "-" + std::to_string(info.daysthisrun());
  if (memberString(day, "ascension-day") != ascensionDay) return loaded;
  loaded.day = memberStateMap(day);
  loaded.names.push_back("day");
  return loaded;
}

}  // namespace

json::object makeStateJSON(const RefType& ref) {
  ApiInfo info = getApiInfo(ref);
  return makeCopy(info, readLastingSets(ref));
}

void storeStateJSON(const RefType& ref) {
  LastingSets sets = readLastingSets(ref);
  std::string check = changeCheckText(sets);
  const auto& stored = refSessionData(ref).storedSettings;
  // With no change the call ends here, before any page request.
  if (stored->read() == check) return;
  ApiInfo info = getApiInfo(ref);
  std::string page = getPageChecked(ref, fetchPath());
  json::object copy = makeStateJSON(ref);
  std::optional<json::object> document = parseObject(page);
  if (!document) throw InternalError("Action-bar page is not a JSON object");
  json::object next;
  next.reserve(document->size() + 1);
  // Members are copied into a new object because erasing from a Boost.JSON object moves the last
  // member into the gap. The new copy always goes to the end: a, "tarnwick state", b becomes a, b,
  // "tarnwick state".
  for (const auto& member : *document)
    if (member.key() != kCopyMember) next.insert(member);
  next.insert(json::key_value_pair(kCopyMember, std::move(copy)));
  std::string bar = json::serialize(next);
  postPageChecked(ref, "/actionbar.php",
                  {{"action", "set"},
                   {"for", "tarnwick " + std::string(tarnwick_version) + " by Velmar"},
                   {"format", "json"},
                   {"bar", bar},
                   {"pwd", info.pwd()}});
  // Written only after the post has returned. When a request throws, the old check text stays and
  // the next call tries again.
  stored->write(std::move(check));
  consoleLine("stored settings on server (" + std::to_string(characterCount(bar)) + " bytes.)");
}

std::optional<std::string> loadActionbarData(const RefType& ref) {
  std::string page = getPageChecked(ref, fetchPath());
  std::optional<json::object> document = parseObject(page);
  if (!document) {
    // The page is printed here because the exception carries no text of its own.
    consoleLine("Error loading actionbar data:");
    consoleLine("");
    consoleLine(page);
    consoleLine("");
    throw StateException();
  }
  auto it = std::find_if(document->begin(), document->end(),
                         [](const json::key_value_pair& m) { return m.key() == kCopyMember; });
  if (it == document->end()) return std::nullopt;
  return loadStateJSON(ref, it->value());
}

std::string loadStateJSON(const RefType& ref, const json::value& copy) {
  // Read before the swap below, which may replace the character set that holds this mark.
  std::optional<std::string> localMark = getState(ref, "character", "turnsplayed last state change");
  ApiInfo info = getApiInfo(ref);
  // Changes nothing; it throws when no readable state is loaded, before the copy is looked at.
  withLoadedState(ref, [](StateMaps&) { return 0; });
  if (!copy.is_object()) throw InternalError("Settings copy is not a JSON object");
  std::vector<std::string> names{"Nothing"};
  std::optional<long long> serverTurns = serverMark(copy.get_object());
  if (!serverTurns) {
    consoleLine("no turnsplayed timestamp for server settings");
  } else {
    std::optional<long long> localTurns = localMark ? read_maybe<long long>(*localMark) : std::nullopt;
    std::string marks = show(std::pair(*serverTurns, localMark));
    // Only a strictly smaller server count is old: 120 against a local 150 is refused, 150 against
    // 150 is loaded. A missing or unreadable local mark also lets the copy in.
    if (localTurns && *serverTurns < *localTurns) {
      consoleLine("server settings are old " + marks);
    } else {
      consoleLine("server settings are recent " + marks);
      LoadedSets loaded = takeMatchingSets(info, copy.get_object());
      // The staged sets go in together, so no other thread sees a new character set beside an old
      // day set. A set that did not match keeps its local values.
      withLoadedState(ref, [&](StateMaps& maps) {
        if (loaded.character) maps.character = std::move(*loaded.character);
        if (loaded.ascension) maps.ascension = std::move(*loaded.ascension);
        if (loaded.day) maps.day = std::move(*loaded.day);
        return 0;
      });
      names = std::move(loaded.names);
    }
  }
  // Runs also when nothing was loaded, so the tables follow memory in either case.
  storeLoadedSettings(ref);
  return show(names);
}

void storeLoadedSettings(const RefType& ref) {
  std::array<StateMap, 3> sets = withLoadedState(ref, [](StateMaps& maps) {
    return std::array<StateMap, 3>{maps.character, maps.ascension, maps.day};
  });
  std::array<std::string, 3> tables{getStateTableName(ref, "character"), getStateTableName(ref, "ascension"),
                                    getStateTableName(ref, "day")};
  // Shared by this thread and the job, and filled once: a null pointer for success, otherwise the
  // exception to throw again here.
  auto done = std::make_shared<BlockingCell<std::exception_ptr>>();
  refSessionData(ref).stateDb(ref, [sets = std::move(sets), tables, done](Db& db) {
    std::exception_ptr failure;
    try {
      // A savepoint, not BEGIN: the worker may be running this job inside its batch's transaction, and
      // a failure must undo these statements alone.
      Savepoint all(db, "store_loaded_settings");
      for (size_t i = 0; i < tables.size(); ++i) {
        doQuery_(db, stateTableCreateSql(tables[i]), {});
        // Emptying the table first removes rows whose names are no longer in memory, which the
        // inserts alone would leave behind.
        doQuery_(db, "DELETE FROM " + tables[i] + ";", {});
        std::string insert = "INSERT OR REPLACE INTO " + tables[i] + "(name, value) VALUES(?, ?);";
        for (const auto& [name, value] : sets[i]) doQuery_(db, insert, {name, value});
      }
      // Released before the caller is woken, so success is reported only once all three tables are
      // rewritten.
      all.release();
      consoleLine("storing loaded settings.");
      done->put(nullptr);
      return;
    } catch (...) {
      failure = std::current_exception();
    }
    // Handed over outside the handler and moved, so this thread keeps no reference to the exception.
    done->put(std::move(failure));
  });
  // Waits for the job. The job itself ends normally after a failure, which surfaces on this thread
  // instead.
  if (std::exception_ptr failure = done->take()) std::rethrow_exception(failure);
}

}  // namespace tarnwick

#include "game/command.hpp"

#include <exception>
#include <memory>
#include <variant>

#include "core/console.hpp"
#include "core/logging.hpp"
#include "core/sqlite.hpp"
#include "core/util.hpp"
#include "game/api.hpp"
#include "game/state.hpp"

namespace tarnwick {

namespace {

using LoadResult = std::variant<StateMaps, std::exception_ptr>;

// One state table as a map; every row must be two present texts.
StateMap loadStateTable(Db& db, const RefType& ref, const std::string& set) {
  std::string table = getStateTableName(ref, set);
  doQuery(db, stateTableCreateSql(table), {});
  StateMap map;
  for (DbRow& row : doQuery(db, "SELECT name, value FROM " + table + ";", {})) {
    if (row.size() != 2 || !row[0] || !row[1]) throw InternalError("Error loading state from database");
    map.insert_or_assign(std::move(*row[0]), std::move(*row[1]));
  }
  return map;
}

StateMaps loadStateMaps(Db& db, const RefType& ref) {
  ApiInfo info = getApiInfo(ref);
  StateMaps maps;
  maps.session = loadStateTable(db, ref, "session");
  if (!maps.session.count("character")) {
    consoleLine("DB:Retrieving session data...");
    consoleLine("DB:retrieved name=" + info.charname());
    maps.session = {{"character", info.charname()},
                    {"pwd", info.pwd()},
                    {"ascension number", std::to_string(info.ascension())},
                    {"day", std::to_string(info.daysthisrun())}};
  }
  maps.character = loadStateTable(db, ref, "character");
  maps.ascension = loadStateTable(db, ref, "ascension");
  maps.day = loadStateTable(db, ref, "day");
  return maps;
}

// Whether the cell holds the state of this key. A cookie without a session id fails here when the rest
// of the key matches; otherwise the load job fails on the session table's name.
bool alreadyLoaded(const SessionDataType& session, const StateKey& key, bool haveSessionId) {
  return session.stateRef->modify([&](std::optional<LoadedState>& state) {
    if (!state) return false;
    const StateKey& loaded = state->first;
    bool sameRest =
        loaded.charname == key.charname && loaded.ascension == key.ascension && loaded.day == key.day;
    if (sameRest && !haveSessionId) throw InternalError("No session id for the state");
    return sameRest && loaded.sessionId == key.sessionId;
  });
}

}  // namespace

void ensureStateLoaded(const RefType& ref) {
  ApiInfo info = getApiInfo(ref);
  std::optional<std::string> sessionId = getSessionId(refConnection(ref).cookie);
  StateKey key{info.charname(), info.ascension(), info.daysthisrun(), sessionId.value_or("")};
  const SessionDataType& session = refSessionData(ref);
  if (alreadyLoaded(session, key, sessionId.has_value())) return;
  log_time_interval(ref, "read state from db", [&] {
    consoleLine("loading state from DB...");
    auto result = std::make_shared<BlockingCell<LoadResult>>();
    session.stateDb(ref, [ref, result](Db& db) {
      std::exception_ptr failure;
      try {
        result->put(loadStateMaps(db, ref));
        return;
      } catch (...) {
        failure = std::current_exception();
      }
      // Handed over outside the handler and moved, so this thread keeps no reference to the exception.
      result->put(std::move(failure));
    });
    LoadResult loaded = result->take();
    if (auto* failure = std::get_if<std::exception_ptr>(&loaded)) {
      consoleLine("DEBUG loadState exception: " + exceptionText(*failure));
      std::rethrow_exception(*failure);
    }
    // The old instances are let go after the cache's lock: closing one runs its script's finalizers,
    // which may reach the cache again.
    LuaCacheMap dropped;
    session.luaCache->modify([&](LuaCacheMap& cache) { dropped.swap(cache); });
    dropped.clear();
    session.stateRef->write(LoadedState{key, std::move(std::get<StateMaps>(loaded))});
  });
}

}  // namespace tarnwick

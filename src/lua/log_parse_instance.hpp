// The log-parsing instance: runs the player's "scripts/parselog.lua" once over an open page-load log
// database and gives the JSON text of the value its main chunk returned, with the log information the
// script reported through set_log_info.
//
// Each call makes a fresh Lua state with the standard libraries and only the seven globals of log parsing
// (get_log_lines, get_line_text, get_line_json, get_line_allparams, get_item_data_by_id, set_log_info,
// get_url_path), runs the script under the error handler, and closes the state on every path. The globals
// only read the database; a column name is put into a query only when it is one of the eleven columns of
// table pageloads. A failing global prints "lua error in NAME: " + its text form and raises that text in
// the script.
//
// Threads: the caller's thread only (a page job); the database is used directly, never shared.
// Throws: IoError when "scripts/parselog.lua" cannot be read; the conversion's UserError (or
// LuaRuntimeError) when the returned value has no JSON form. A script that fails to compile or raises an
// error is not an exception: its four error lines are printed and the JSON text is empty.
#pragma once

#include <optional>
#include <string>

#include "core/sqlite.hpp"

namespace tarnwick {

// Who a log belongs to, as the script reported it; secretKey is md5hex of the secret the script passed.
struct LogInfo {
  long long playerId = 0;
  std::string characterName;
  long long ascensionNumber = 0;
  std::string secretKey;
  friend bool operator==(const LogInfo&, const LogInfo&) = default;
};

struct ParseResult {
  std::string json;  // empty after a failed script run
  std::optional<LogInfo> logInfo;
};

inline constexpr const char* kParselogScript = "scripts/parselog.lua";

// Requires: the working directory holds scripts/ (and cache/data/items when the script looks items up).
ParseResult run_parselog_script(Db& database);

}  // namespace tarnwick

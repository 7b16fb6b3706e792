/*
 * Runs the log-parsing script in a Lua state of its own and gives back the script's value as JSON
 * text, plus the player details it reported. The script reaches the pageloads table through
 * globals that query the database on each call and push plain text, parsed JSON or tables. Two
 * cells owned by run_parselog_script outlive the state: one keeps the item table after its first
 * use, the other receives what set_log_info is given. Order matters: the globals are registered
 * and the error handler is placed at index 1 before the script is loaded and called.
 */
#include "lua/log_parse_instance.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <cstdint>
#include <lua.hpp>
#include <map>
#include <string_view>
#include <vector>

#include "core/console.hpp"
#include "core/read.hpp"
#include "core/show.hpp"
#include "core/util.hpp"
#include "lua/conversions.hpp"
#include "lua/data_file_globals.hpp"
#include "lua/lua_instance.hpp"
#include "lua/lua_modded_protect.hpp"
#include "lua/run_levels.hpp"

namespace tarnwick {

namespace LM = LuaModded;

namespace {

// The columns of table pageloads: the only names a query may select.
constexpr std::array<std::string_view, 11> kColumns = {
    "idx",       "time",         "statusbefore", "statusafter",  "statebefore", "stateafter",
    "sessionid", "requestedurl", "parameters",   "retrievedurl", "pagetext"};

using ItemTable = std::map<long long, Params>;

// ----- Arguments ---------------------------------------------------------------------------------------

std::int32_t integerArgument(lua_State* L, int index, std::string_view global, std::string_view what) {
  // peekValue gives none when the argument does not read as a 32-bit integer. The error then names
  // the global and the position, as in "get_line_text: argument 1 must be a line index (an
  // integer)".
  std::optional<std::int32_t> value = peekValue<std::int32_t>(L, index);
  if (!value)
    throw UserError(std::string(global) + ": argument " + std::to_string(index) + " must be " +
                    std::string(what));
  return *value;
}

std::string textArgument(lua_State* L, int index, std::string_view global, std::string_view what) {
  // peekText also accepts a number, as its Lua text, so a numeric argument passes here.
  std::optional<std::string> value = peekText(L, index);
  if (!value)
    throw UserError(std::string(global) + ": argument " + std::to_string(index) + " must be " +
                    std::string(what));
  return std::move(*value);
}

// ----- Queries -----------------------------------------------------------------------------------------

// Steps once: true with a row, false when done.
bool stepRow(Db& db, Stmt& stmt) {
  // Any code other than a row or the end is an error, a busy database included, so a loop over
  // stepRow never mistakes a failure for the end of the rows.
  int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throwSqliteError(rc, db.get(), "sqlite3_step");
}

// Ask this before columnText: sqlite3_column_text may convert the stored value, and the reported
// type is undefined after a conversion.
bool isTextColumn(Stmt& stmt, int column) { return sqlite3_column_type(stmt.get(), column) == SQLITE_TEXT; }

std::string columnText(Stmt& stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt.get(), column);
  // The length is asked for after the text, so it counts the bytes of the UTF-8 form just fetched,
  // and text with embedded zero bytes is kept whole. The copy is needed because SQLite's pointer
  // dies with the next step or the end of the statement.
  int length = sqlite3_column_bytes(stmt.get(), column);
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text), length);
}

// The column list goes into the SQL as it stands, so callers must pass fixed names or one checked
// against kColumns. The index is an integer and can only add digits and a sign.
std::string rowQuery(std::string_view columns, std::int32_t idx) {
  return "SELECT " + std::string(columns) + " FROM pageloads WHERE idx == " + std::to_string(idx) + ";";
}

// The text in one column of the row idx (arguments 1 and 2 of the call); none when no row has that idx.
// The statement is finalized before this returns or throws.
std::optional<std::string> lineColumnText(Db& db, lua_State* L, std::string_view global) {
  std::int32_t idx = integerArgument(L, 1, global, "a line index (an integer)");
  std::optional<std::string> column = peekText(L, 2);
  // The name becomes part of the query text, so only an exact match with a listed column gets
  // through; even a different letter case is refused.
  if (!column || std::find(kColumns.begin(), kColumns.end(), *column) == kColumns.end())
    throw UserError(std::string(global) + ": argument 2 must be a column name of pageloads");
  Stmt stmt = Stmt::prepare(db, rowQuery(*column, idx));
  if (!stepRow(db, stmt)) return std::nullopt;
  // A row that exists but holds NULL or a number here is an error, unlike a missing row, which
  // gives none.
  if (!isTextColumn(stmt, 0))
    throw UserError(std::string(global) + ": the " + *column + " of line " + std::to_string(idx) +
                    " is not a text");
  return columnText(stmt, 0);
}

// The query pairs of a URL stored in the log: relative as the proxy writes requestedurl ("/main.php?x=1"),
// or absolute; UserError when it is not a URI reference.
void appendQueryPairs(Params& pairs, const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) throw UserError("get_line_allparams: not a URI: " + showString(url));
  // A URL without decodable query parameters adds nothing. New pairs go at the end, and
  // get_line_allparams relies on that order.
  if (std::optional<Params> query = decodeQueryParams(Uri(*parsed)))
    pairs.insert(pairs.end(), query->begin(), query->end());
}

// ----- The globals -------------------------------------------------------------------------------------

int get_log_lines(Db& db, lua_State* L) {
  // The indices are gathered first, and the inner block finalizes the statement before any Lua
  // work begins. The query has no ORDER BY, so the list follows whatever order SQLite delivers.
  std::vector<sqlite3_int64> lines;
  {
    Stmt stmt = Stmt::prepare(db, "SELECT idx FROM pageloads;");
    while (stepRow(db, stmt)) {
      if (sqlite3_column_type(stmt.get(), 0) != SQLITE_INTEGER)
        throw UserError("get_log_lines: a row of pageloads is not one integer");
      lines.push_back(sqlite3_column_int64(stmt.get(), 0));
    }
  }
  protectedOrThrow(L, 0, 1, [&lines](lua_State* S) {
    lua_createtable(S, static_cast<int>(lines.size()), 0);
    for (size_t k = 0; k < lines.size(); ++k) {
      lua_pushinteger(S, static_cast<lua_Integer>(k + 1));
      lua_pushinteger(S, static_cast<lua_Integer>(lines[k]));
      lua_settable(S, -3);
    }
    return 1;
  });
  return 1;
}

int get_line_text(Db& db, lua_State* L) {
  std::optional<std::string> text = lineColumnText(db, L, "get_line_text");
  if (!text) return 0;
  safePushBytes(L, *text);
  return 1;
}

int get_line_json(Db& db, lua_State* L) {
  std::optional<std::string> text = lineColumnText(db, L, "get_line_json");
  if (!text) return 0;
  // Text that is not valid JSON throws before anything is pushed. A text such as "3" is fine too,
  // since any kind of JSON value is accepted.
  pushJsonValue(L, parseJsonText(*text));
  return 1;
}

// Merges the parameters of one line in the order requested URL, retrieved URL, form. A later pair
// wins when the table is built: with x=1 in the requested URL, x=2 in the retrieved one and x=3 in
// the form, the script sees x = "3". An unknown index gives no result.
int get_line_allparams(Db& db, lua_State* L) {
  std::int32_t idx = integerArgument(L, 1, "get_line_allparams", "a line index (an integer)");
  Params pairs;
  {
    Stmt stmt = Stmt::prepare(db, rowQuery("requestedurl, retrievedurl, parameters", idx));
    if (!stepRow(db, stmt)) return 0;
    if (!isTextColumn(stmt, 0) || !isTextColumn(stmt, 1))
      throw UserError("get_line_allparams: the requested and retrieved URLs of line " + std::to_string(idx) +
                      " are not both texts");
    appendQueryPairs(pairs, columnText(stmt, 0));
    appendQueryPairs(pairs, columnText(stmt, 1));
    // The form part is optional: a column that is not text, or text that does not read as pairs,
    // is skipped, whereas both URLs must be present and valid.
    if (isTextColumn(stmt, 2)) {
      if (std::optional<Params> form = read_maybe<Params>(columnText(stmt, 2)))
        pairs.insert(pairs.end(), form->begin(), form->end());
    }
  }
  pushTextPairTable(L, pairs);
  return 1;
}

// "cache/data/items" as a map from each record's "id" to the record (a later record wins).
ItemTable readItemTable() {
  ItemTable table;
  for (Params& record : readDataFile<std::vector<Params>>(kItemsFile)) {
    auto id = std::find_if(record.begin(), record.end(), [](const auto& pair) { return pair.first == "id"; });
    // The number has to be read before the record is moved into the table below, since the
    // iterator points into that record.
    std::optional<long long> number = id == record.end() ? std::nullopt : read_maybe<long long>(id->second);
    if (!number)
      throw UserError("get_item_data_by_id: an item record without a readable id: " + show(record));
    table.insert_or_assign(*number, std::move(record));
  }
  return table;
}

int get_item_data_by_id(std::optional<ItemTable>& items, lua_State* L) {
  std::optional<std::int32_t> id = peekValue<std::int32_t>(L, 1);
  if (!id) return 0;
  // The file is read at most once per successful load, and only if the script asks with a readable
  // id. If reading throws, the cell stays empty and the next call tries again.
  if (!items) items = readItemTable();
  auto found = items->find(*id);
  if (found == items->end()) return 0;
  pushTextPairTable(L, found->second);
  return 1;
}

int set_log_info(std::optional<LogInfo>& cell, lua_State* L) {
  constexpr std::string_view global = "set_log_info";
  // Filled in a local first and moved to the cell only after all four arguments have been read, so
  // a wrong argument leaves earlier details untouched. A later successful call replaces them.
  LogInfo info;
  info.playerId = integerArgument(L, 1, global, "the player id (an integer)");
  info.characterName = textArgument(L, 2, global, "the character name (a text)");
  info.ascensionNumber = integerArgument(L, 3, global, "the ascension number (an integer)");
  // Only the MD5 hex digest is stored, not the text the script passed.
  info.secretKey = md5hex(textArgument(L, 4, global, "the secret (a text)"));
  cell = std::move(info);
  return 0;
}

int get_url_path(lua_State* L) {
  std::optional<std::string> url = peekText(L, 1);
  if (!url) return 0;
  // Needs a URL with a scheme; a relative one such as "/main.php" gives no result, and neither
  // does one with a fragment, which the absolute form does not allow.
  auto parsed = boost::urls::parse_absolute_uri(*url);
  if (!parsed) return 0;
  // The path stays percent-encoded, so "/a%20b.php" comes back exactly like that, without the
  // query.
  safePushBytes(L, parsed->encoded_path());
  return 1;
}

// The seven globals, in their order; the cells belong to the caller and outlive the state.
void registerParseGlobals(lua_State* L, Db& db, std::optional<ItemTable>& items,
                          std::optional<LogInfo>& info) {
  // These functions capture references, so the database and both cells must stay alive until the
  // state is closed. The item look-up here uses the run's own cell, not the session cache.
  registerRawGlobal(L, "get_log_lines", [&db](lua_State* S) { return get_log_lines(db, S); });
  registerRawGlobal(L, "get_line_text", [&db](lua_State* S) { return get_line_text(db, S); });
  registerRawGlobal(L, "get_line_json", [&db](lua_State* S) { return get_line_json(db, S); });
  registerRawGlobal(L, "get_line_allparams", [&db](lua_State* S) { return get_line_allparams(db, S); });
  registerRawGlobal(L, "get_item_data_by_id",
                    [&items](lua_State* S) { return get_item_data_by_id(items, S); });
  registerRawGlobal(L, "set_log_info", [&info](lua_State* S) { return set_log_info(info, S); });
  registerRawGlobal(L, "get_url_path", [](lua_State* S) { return get_url_path(S); });
}

// Runs the script on a ready state (handler at index 1); gives the JSON text, "" after a failed run.
std::string runScript(lua_State* L, const std::string& code) {
  LM::loadstring(L, code);  // a compile failure leaves its message, which the call below refuses to call
  // The last argument is the stack index of the error handler, which must already sit at index 1.
  // All of the script's results are kept.
  if (LM::pcall(L, 0, LM::multret, 1) != 0) {
    reportLuaError(L, "lua");
    consoleLine("traceback: " + readDebugTraceback(L));
    return "";
  }
  // Converts the value on top, so when a script returns several, the last one is written. A value
  // without a JSON form throws here instead of giving the empty text of a failed run.
  std::string json = writeCompactJson(lua_to_jsvalue(L));
  consoleLine("json length: " + std::to_string(json.size()));
  return json;
}

}  // namespace

ParseResult run_parselog_script(Db& database) {
  // Read before the state exists, so a missing script file throws without any Lua set-up.
  std::string code = readTextFile(kParselogScript);
  std::optional<ItemTable> items;
  std::optional<LogInfo> logInfo;
  ParseResult result;
  {
    // Declared after the cells its globals point to, so it is closed first on every path.
    LuaState state = LM::newstate();
    lua_State* L = state.get();
    LM::openlibs(L);
    registerParseGlobals(L, database, items, logInfo);
    // Loading leaves the compiled chunk on the stack; calling it with no arguments and one result
    // replaces it with the handler value that runScript expects at index 1.
    LM::loadstring(L, std::string(kErrorHandlerChunk));
    LM::pcall(L, 0, 1, 0);
    result.json = runScript(L, code);
    state.close();
  }
  // Moved after the state is closed, when no global can write to the cell any more. Details set
  // before a script failed are still returned, next to an empty JSON text.
  result.logInfo = std::move(logInfo);
  return result;
}

}  // namespace tarnwick

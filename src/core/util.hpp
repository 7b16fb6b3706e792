// Small functions every layer shares: version and user agent, MD5, regular-expression groups, the
// session id, strict parsing, environment look-up, the base directory and its typed subdirectories,
// SQLite statements with their error report, query decoding, and making URIs.
//
// Every function may be called from any thread. doQuery/doQuery_ use the connection given; the system
// calls them only on that connection's database worker.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util_types.hpp"

namespace tarnwick {

inline constexpr std::string_view tarnwick_version = "3.0-rc6-beta";
inline constexpr std::string_view tarnwick_user_agent = "tarnwick/3.0-rc6-beta";

// MD5 of the bytes, 32 lowercase hexadecimal digits.
std::string md5hex(std::string_view text);
// The bytes as lowercase hexadecimal digits, two per byte.
std::string hexLower(std::string_view bytes);

// All non-overlapping matches of a POSIX extended regex (leftmost-longest, line mode: "." and negated
// classes never match a newline, "^"/"$" match at every line), left to right; per match the texts of its
// groups (whole match left out), "" for a group that did not take part. The pattern is compiled once per
// distinct pattern text and cached. Throws InternalError for a pattern that does not compile.
std::vector<std::vector<std::string>> matchRegexGroups(std::string_view pattern, std::string_view text);

// md5hex of the PHPSESSID cookie value, when "PHPSESSID=([0-9a-z]+)" matches exactly once.
std::optional<std::string> getSessionId(const std::optional<std::string>& cookie);

// read_maybe<T> (strict reader of the text forms) is declared in core/read.hpp.

// read_maybe for an integer; otherwise UserError "read_e error: for type ...".
long long read_e(std::string_view text);

std::optional<std::string> getEnvSetting(const std::string& name);

// Base directory + the subdirectory of the type ("detailed log", "log", "sqlite3 log", "state"), created
// with its parents on every call. InternalError "Invalid directory path type: " + type otherwise.
std::string getDirectoryPath(const std::string& type);
std::string getFilePath(const std::string& type, const std::string& name);

// How long a statement waits for another connection's lock on the same file before it fails.
inline constexpr int kSqliteBusyTimeoutMs = 5000;
// Opens (creating when missing) the SQLite database getFilePath(type, name).
Db openSqliteDb(const std::string& type, const std::string& name);

using DbRow = std::vector<std::optional<std::string>>;
using DbParams = std::vector<std::optional<std::string>>;
// Runs one statement: present texts bind as TEXT, absent ones as NULL; INTEGER columns give their decimal
// text, NULL gives none, REAL and BLOB fail with InternalError "Unexpected database contents". On any
// failure prints "db exception: " + text form and "  for query: " + sql, then rethrows.
std::vector<DbRow> doQuery(Db& db, const std::string& sql, const DbParams& params);
void doQuery_(Db& db, const std::string& sql, const DbParams& params);

// The query of the URI, when it has one, decoded as application/x-www-form-urlencoded pairs.
std::optional<Params> decodeQueryParams(const Uri& uri);
// A form body (or a query without its "?") decoded the same way: pairs split at "&" and at the first "="
// of each, "+" a blank, "%XY" a byte.
Params decodeFormParams(std::string_view text);

// Parameters as every log and console line shows them: the value of each "password" pair is "...", so a
// player's password never reaches the disk or the console; the other pairs stay as they are.
Params paramsForLog(Params params);
std::optional<Params> paramsForLog(const std::optional<Params>& params);
// show(paramsForLog(params)) written straight from the parameters, without a masked copy of them.
std::string showParamsForLog(const Params& params);
std::string showParamsForLog(const std::optional<Params>& params);

inline bool canReadState(const RefType& ref) { return ref.stateValid; }

// Parses a URI reference (absolute or relative); throws UserError for a text that is not one.
Uri mkUri(std::string_view text);

}  // namespace tarnwick

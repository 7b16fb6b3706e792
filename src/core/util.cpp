/*
 * Holds the helpers for hashing, directories, database statements, form decoding and log texts. A
 * database call goes from doQuery to runQuery, which prepares, binds, steps and copies each row
 * into owned strings, so nothing returned depends on the statement. Database paths are built from
 * the environment and a directory type, and the directory is made on the way. Query texts are
 * split into pairs first and decoded afterwards. The only state kept between calls is the fetched
 * MD5 algorithm, the compiled session pattern and the memo of session ids.
 */
#include "core/util.hpp"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <boost/url/parse.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "core/console.hpp"
#include "core/memo.hpp"
#include "core/read.hpp"
#include "core/regex.hpp"
#include "core/show.hpp"
#include "core/sqlite.hpp"

namespace tarnwick {

namespace {

// The one group takes the value up to the first character outside the class: "PHPSESSID=ab1; x=2"
// gives "ab1".
constexpr std::string_view kSessionCookiePattern = "PHPSESSID=([0-9a-z]+)";

// The subdirectory of a directory type, or none for an unknown type.
std::optional<std::string_view> subdirectoryOf(std::string_view type) {
  // Each result ends in "/", because getFilePath appends the file name directly.
  if (type == "detailed log") return "logs/detailed/";
  if (type == "log") return "logs/";
  if (type == "sqlite3 log") return "logs/raw/";
  if (type == "state") return "state/";
  return std::nullopt;
}

// TARNWICK_DIRECTORY when set, else the per-user data directory of the program.
std::string baseDirectory() {
  // A variable set to the empty text counts here and gives an empty base, unlike the two below,
  // which are passed over when empty.
  if (auto dir = getEnvSetting("TARNWICK_DIRECTORY")) return *dir;
  if (auto xdg = getEnvSetting("XDG_DATA_HOME"); xdg && !xdg->empty()) return *xdg + "/tarnwick";
  if (auto home = getEnvSetting("HOME"); home && !home->empty()) return *home + "/.local/share/tarnwick";
  throw std::runtime_error("getDirectoryPath: none of TARNWICK_DIRECTORY, XDG_DATA_HOME and HOME is set");
}

// SQLITE_STATIC makes SQLite keep pointers into params instead of copying, so params must stay
// unchanged until the statement is done; in runQuery the statement ends before the caller's params
// do. Placeholders count from 1, so params[0] binds to index 1. More params than placeholders fail
// with "bind", while placeholders left over stay NULL.
void bindParams(Db& db, Stmt& stmt, const DbParams& params) {
  for (size_t i = 0; i < params.size(); ++i) {
    int index = static_cast<int>(i + 1);
    int rc = params[i] ? sqlite3_bind_text64(stmt.get(), index, params[i]->data(), params[i]->size(),
                                             SQLITE_STATIC, SQLITE_UTF8)
                       : sqlite3_bind_null(stmt.get(), index);
    if (rc != SQLITE_OK) throwSqliteError(rc, db.get(), "bind");
  }
}

DbRow readRow(sqlite3_stmt* stmt) {
  int columns = sqlite3_column_count(stmt);
  DbRow row;
  row.reserve(static_cast<size_t>(columns));
  for (int i = 0; i < columns; ++i) {
    // The type is read before the value, since a column read may convert the value and make its
    // type undefined.
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_TEXT: {
        auto text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        // The byte count is asked for after the text, so it belongs to the UTF-8 form, and it
        // keeps any zero bytes inside the text.
        row.emplace_back(std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, i))));
        break;
      }
      case SQLITE_INTEGER:
        row.emplace_back(std::to_string(sqlite3_column_int64(stmt, i)));
        break;
      case SQLITE_NULL:
        row.emplace_back(std::nullopt);
        break;
      default:  // REAL, BLOB
        throw InternalError("Unexpected database contents");
    }
  }
  return row;
}

std::vector<DbRow> runQuery(Db& db, const std::string& sql, const DbParams& params) {
  Stmt stmt = Stmt::prepare(db, sql);
  std::vector<DbRow> rows;
  if (stmt.get() == nullptr) return rows;  // only blanks or comments
  bindParams(db, stmt, params);
  // Rows come one per step until SQLITE_DONE; a failure midway throws, and the rows gathered so
  // far are dropped.
  while (true) {
    int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throwSqliteError(rc, db.get(), "step");
    rows.push_back(readRow(stmt.get()));
  }
  return rows;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Negative marks a character that is no hex digit; formDecode tests for it.
  return -1;
}

// application/x-www-form-urlencoded: "+" is a blank, "%XY" a byte; a "%" without two hex digits stays.
std::string formDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    int hi = 0, lo = 0;
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && (hi = hexDigit(text[i + 1])) >= 0 &&
               (lo = hexDigit(text[i + 2])) >= 0) {
      // "%4A" gives 4 * 16 + 10 = 74, the letter "J". The index skips the two digits here and the
      // "%" in the loop step. A cut-off "%4" at the end fails the length test and is copied as it
      // stands.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// The digest is 16 bytes, so the result has 32 digits. A failed fetch is remembered as well: every
// later call then throws.
std::string md5hex(std::string_view text) {
  // Fetched once: an implicit fetch on every call costs more than hashing a cookie.
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (md5 == nullptr || EVP_Digest(text.data(), text.size(), digest, &length, md5, nullptr) != 1)
    throw std::runtime_error("md5hex: OpenSSL MD5 digest failed");
  return hexLower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string hexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  // The unsigned type matters: a negative char would give an index outside kHex. Byte 0xAF gives
  // "a" (10), then "f" (15).
  for (unsigned char byte : bytes) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

std::optional<std::string> getSessionId(const std::optional<std::string>& cookie) {
  if (!cookie) return std::nullopt;
  // Every page asks several times for the id of the same few cookie texts (match and MD5 each time).
  static TextMemo<std::optional<std::string>> memo(64);
  return memo.get(*cookie, [&]() -> std::optional<std::string> {
    static const std::shared_ptr<const Regex> regex = cachedRegex(kSessionCookiePattern);
    auto matches = matchRegexGroups(*regex, *cookie);
    // A cookie text with no session id or with several gives none, rather than a guess at which
    // one counts.
    if (matches.size() != 1 || matches[0].size() != 1) return std::nullopt;
    return md5hex(matches[0][0]);
  });
}

long long read_e(std::string_view text) {
  if (auto value = read_maybe<long long>(text)) return *value;
  throw UserError("read_e error: for type Maybe Integer: (" + showString(text) + ",Nothing)");
}

// A variable that is set but empty gives an empty text, not none, so callers can tell the two
// apart. The value is copied because the environment's own buffer may change later.
std::optional<std::string> getEnvSetting(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string getDirectoryPath(const std::string& type) {
  std::string path = baseDirectory();
  // An empty base names the working directory; a separator there would make the path absolute.
  if (!path.empty() && path.back() != '/') path += '/';
  auto sub = subdirectoryOf(type);
  // An unknown type is refused before any directory is created.
  if (!sub) throw InternalError("Invalid directory path type: " + type);
  path += *sub;
  std::filesystem::create_directories(path);
  return path;
}

// Has the side effect of getDirectoryPath: the directory exists afterwards, so SQLite can create a
// file in it.
std::string getFilePath(const std::string& type, const std::string& name) {
  return getDirectoryPath(type) + name;
}

Db openSqliteDb(const std::string& type, const std::string& name) {
  Db db = Db::open(getFilePath(type, name));
  // Another program reading the file (a tool the player opens on a log) holds a lock for a moment; wait
  // for it instead of losing the row with "database is locked".
  sqlite3_busy_timeout(db.get(), kSqliteBusyTimeoutMs);
  return db;
}

std::vector<DbRow> doQuery(Db& db, const std::string& sql, const DbParams& params) {
  try {
    return runQuery(db, sql, params);
  } catch (...) {
    // By now the statement has been finalized by unwinding; the bare throw below passes on the
    // same exception with its type kept.
    consoleLine("db exception: " + currentExceptionText());
    consoleLine("  for query: " + sql);
    throw;
  }
}

// The rows are still read before they are dropped, so a REAL or BLOB result fails here too.
void doQuery_(Db& db, const std::string& sql, const DbParams& params) { doQuery(db, sql, params); }

std::optional<Params> decodeQueryParams(const Uri& uri) {
  // "/p" has no query and gives none, while "/p?" has an empty one and gives an empty list.
  if (!uri.has_query()) return std::nullopt;
  // The query must still be encoded here: decoded first, a "%26" inside a value would split the
  // pair.
  return decodeFormParams(uri.encoded_query());
}

Params decodeFormParams(std::string_view text) {
  std::string_view rest = text;
  Params params;
  // Pairs split at "&" and at the first "=" of each; an empty text gives no pair, a trailing "&" none.
  while (!rest.empty()) {
    // For "a&&b=c=d" the pairs are ("a",""), ("","") and ("b","c=d"): an empty piece between two
    // "&" still counts, and a missing "=" means an empty value.
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    params.emplace_back(formDecode(name), formDecode(value));
  }
  return params;
}

// Takes its argument by value, so the masking changes a copy and the caller's parameters keep the
// password. The name must equal "password" exactly, including case.
Params paramsForLog(Params params) {
  for (auto& [name, value] : params)
    if (name == "password") value = "...";
  return params;
}

std::optional<Params> paramsForLog(const std::optional<Params>& params) {
  if (!params) return std::nullopt;
  return paramsForLog(*params);
}

std::string showParamsForLog(const Params& params) { return showPairLists({&params}, "password"); }

std::string showParamsForLog(const std::optional<Params>& params) {
  if (!params) return "Nothing";
  // The "Just " needs no parentheses, since a list starts with "[".
  return showPairLists({&*params}, "password", "Just ");
}

Uri mkUri(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) throw UserError("mkUri: invalid URI " + showString(text));
  // The parse result only points into text; building a Uri copies it, so the result may outlive
  // text.
  return Uri(*parsed);
}

}  // namespace tarnwick

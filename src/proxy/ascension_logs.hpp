// The ascension-log tools: the page of all page-load log databases ("/custom-logs"), the parse of a
// chosen log with the player's scripts/parselog.lua and its upload to the log site, and the background
// bzip2 compression of a character's finished logs after a login.
//
// Log files live in the "sqlite3 log" directory: name + "-" + n + ".ascension-log.sqlite3", compressed
// as the same name + ".bz2". The parse copy "cache/files/temp-logparse-file.sqlite3" and the
// "parsed-log-" files are relative to the working directory. File names are built only from names the
// directory listing gave (a "which" is accepted only when the listing shows it) or from a character name
// without path separators, so no name reaches outside the log directory.
//
// Threads: list_logs_page and parse_and_upload_log run in a page job (one parse at a time, so one
// parse copy suffices). compress_logs runs on a thread of its own (startLogCompression); several may run
// at once for one character: the .bz2 file is created exclusively, so one never overwrites another's, and
// a log is removed only after its .bz2 file was read back and decompressed to exactly the log's bytes.
//
// Throws: list_logs_page and parse_and_upload_log pass on what fails (a missing or unreadable log, a
// corrupt .bz2, the parse's exceptions, the upload's request failure); compress_logs throws on a read or
// write failure, ending its walk (startLogCompression prints it).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/ascension_logs_streams.hpp"

namespace tarnwick {

inline constexpr std::string_view kLogFileSuffix = ".ascension-log.sqlite3";
inline constexpr std::string_view kCompressedLogFileSuffix = ".ascension-log.sqlite3.bz2";
inline constexpr const char* kParseCopyPath = "cache/files/temp-logparse-file.sqlite3";

// One recognised file of the log directory.
struct LogListingEntry {
  std::string characterName;
  long long ascension = 0;
  bool compressed = false;
  // name + "-" + number: the log's link name ("which").
  std::string linkName() const;
  friend bool operator==(const LogListingEntry&, const LogListingEntry&) = default;
};

// The entry of a file name matching "^(.+)-([0-9]+)(.ascension-log.sqlite3|.ascension-log.sqlite3.bz2)$"
// whose suffix has real dots; none for any other name.
std::optional<LogListingEntry> recogniseLogFile(std::string_view fileName);
// The recognised logs of the log directory (created when missing), by name ascending, then by number
// descending; equal entries in directory order.
std::vector<LogListingEntry> listLogs();
// The listing page of these entries, one row per character. Names are HTML-escaped in the text, and the
// link's query values (which, pwd) form-encoded, so any name shows as itself and links back to its log.
std::string logListingPage(const std::vector<LogListingEntry>& entries, const std::string& pwd);

// Without `which`, or with one the listing does not show: the listing page. Otherwise parses and uploads
// that log (its .bz2 file when there is one), writes the resulting page to "parsed-log-" + which +
// ".html" and gives it.
// Requires: the caller has checked that pwd is the session's form token.
std::string list_logs_page(const std::optional<std::string>& which, const std::string& pwd);

// Parses the database with scripts/parselog.lua and uploads the result; gives the answer page. Throws
// UserError for a `which` with a path separator.
std::string parse_and_upload_log(const std::string& databasePath, const std::string& which);

// Makes the parse copy from the log (decompressing a .bz2); gives kParseCopyPath.
std::string prepare_log_copy(const std::string& logPath, bool compressed);

// Compresses the logs 1 .. currentAscension - 1 of the character, pausing after each chunk of compressed
// output and of the read-back. Throws UserError for a name with a path separator.
void compress_logs(const std::string& characterName, long long currentAscension,
                   const Pause& pause = pauseBetweenChunks);
// Runs compress_logs on a detached thread; a failure that ends it is printed as "compress_logs error: "
// + its text form.
void startLogCompression(std::string characterName, long long currentAscension);

// Whether the .bz2 file decompresses to exactly the log file's bytes (a .bz2 that does not decompress
// does not); the .bz2 file is brought into memory through force_with_pauses.
bool compressedCopyMatches(const std::string& logPath, const std::string& compressedPath, const Pause& pause);

}  // namespace tarnwick

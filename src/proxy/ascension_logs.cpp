#include "proxy/ascension_logs.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>
#include <tuple>

#include "core/console.hpp"
#include "core/read.hpp"
#include "core/remote_addresses.hpp"
#include "core/show.hpp"
#include "core/util.hpp"
#include "http/http_lowlevel_client.hpp"
#include "http/network.hpp"
#include "lua/log_parse_instance.hpp"
#include "proxy/answers.hpp"

namespace tarnwick {

namespace {

constexpr std::string_view kLogFilePattern =
    "^(.+)-([0-9]+)(.ascension-log.sqlite3|.ascension-log.sqlite3.bz2)$";

// The names a log tool builds file names from must not name another directory.
void checkNoPathSeparator(const std::string& name, std::string_view what) {
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    throw UserError("Refusing a " + std::string(what) + " with a path separator: " + showString(name));
}

// The query values are form-encoded, so a name holding "&", "=" or "#" comes back whole, and the encoded
// text holds nothing that HTML would read as markup.
std::string logLink(const LogListingEntry& entry, const std::string& pwd) {
  std::string number = std::to_string(entry.ascension);
  std::string link = "<a href=\"custom-logs?which=" + formEncode(entry.linkName()) +
                     "&pwd=" + formEncode(pwd) + "\">" + number + "</a>";
  return entry.compressed ? "<small>" + link + "</small>" : link;
}

bool isFile(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(path, ignored);
}

// "Nothing", or "Just (" id "," quoted name "," ascension ")": the secret key is not shown.
std::string showLogInfo(const std::optional<LogInfo>& info) {
  if (!info) return show(std::optional<int>());
  return show(
      std::make_optional(std::make_tuple(info->playerId, info->characterName, info->ascensionNumber)));
}

Params uploadForm(const LogInfo& info, const std::string& json) {
  return {{"action", "store"},
          {"playerid", std::to_string(info.playerId)},
          {"secretkey", info.secretKey},
          {"charactername", info.characterName},
          {"ascensionnumber", std::to_string(info.ascensionNumber)},
          {"gzippedjsonlog", gzipCompress(json)}};
}

// The link page of the one log id in the log site's answer; the failure text otherwise.
std::string uploadAnswerPage(const std::string& answer) {
  std::vector<std::vector<std::string>> ids = matchRegexGroups("logid: ([0-9a-z]{40})", answer);
  if (ids.size() != 1 || ids[0].size() != 1) return "??? Failed to upload parsed log ???";
  const std::string& id = ids[0][0];
  std::string link = std::string(kLogSiteAddress) + "/vyr/viewlog?logid=" + id;
  return "<html><body><p>Log ID: " + id + "</p><p>Log parse link: <a href=\"" + link + "\">" + link +
         "</a></p></body></html>";
}

// Parses and uploads the log at logPath (a .bz2 when compressed) through the parse copy.
std::string parseLogFile(const std::string& logPath, bool compressed, const std::string& which) {
  consoleLine((compressed ? "processing compressed " : "processing ") + logPath);
  std::string copy = prepare_log_copy(logPath, compressed);
  consoleLine("  parsing log");
  return parse_and_upload_log(copy, which);
}

// ----- Compression ----------------------------------------------------------------------------------

// Compares bytes fed in order with a file's bytes; throws Mismatch at the first difference.
class FileComparer {
 public:
  struct Mismatch {};
  explicit FileComparer(const std::string& path) : chunks_(fileChunks(path)) {}

  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      if (rest_.empty() && !refill()) throw Mismatch{};  // longer than the file
      size_t n = std::min(bytes.size(), rest_.size());
      if (bytes.substr(0, n) != rest_.substr(0, n)) throw Mismatch{};
      bytes.remove_prefix(n);
      rest_.remove_prefix(n);
    }
  }
  // True when the file has no bytes left.
  bool atEnd() { return rest_.empty() && !refill(); }

 private:
  bool refill() {
    std::optional<std::string> chunk = chunks_();
    if (!chunk) return false;
    chunk_ = std::move(*chunk);
    rest_ = chunk_;
    return true;
  }

  ChunkSource chunks_;
  std::string chunk_;
  std::string_view rest_;
};

// Writes the bytes to a new file that must not exist yet and waits until they and the file's name are on
// the disk (the log it copies is removed next); false (nothing written) when it exists. A failed write
// removes the partial file, which is ours alone.
bool writeNewFile(const std::string& path, std::string_view bytes) {
  Fd file;
  try {
    file = openForWriting(path, true);
  } catch (const IoError& e) {
    if (e.code() == EEXIST) return false;
    throw;
  }
  try {
    writeAll(file, path, bytes);
    syncFile(file, path);
    closeChecked(file, path);
    syncDirectory(std::filesystem::path(path).parent_path().string());
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    throw;
  }
  return true;
}

void reportExisting(const std::string& compressedPath) {
  consoleLine("Error: " + showString(compressedPath) + " already exists.");
}

// Compresses one log, verifies the .bz2 file and only then removes the log.
void compressLog(const std::string& path, const Pause& pause) {
  if (!isFile(path)) return;
  std::string compressedPath = path + ".bz2";
  std::error_code ignored;
  if (std::filesystem::exists(compressedPath, ignored)) return reportExisting(compressedPath);
  consoleLine("compressing " + path);
  std::string compressed = force_with_pauses(bz2CompressedChunks(path), pause);
  if (!writeNewFile(compressedPath, compressed)) return reportExisting(compressedPath);
  consoleLine("compressed " + path);
  if (!compressedCopyMatches(path, compressedPath, pause)) {
    consoleLine("Error: compressed file is different from the original.");
    return;
  }
  consoleLine("compression ok, removing file " + path);
  std::filesystem::remove(path);
}

}  // namespace

std::string LogListingEntry::linkName() const { return characterName + "-" + std::to_string(ascension); }

std::optional<LogListingEntry> recogniseLogFile(std::string_view fileName) {
  std::vector<std::vector<std::string>> matches = matchRegexGroups(kLogFilePattern, fileName);
  if (matches.size() != 1 || matches[0].size() != 3) return std::nullopt;
  const std::vector<std::string>& groups = matches[0];
  bool compressed = groups[2] == kCompressedLogFileSuffix;
  if (!compressed && groups[2] != kLogFileSuffix) return std::nullopt;
  // The match must be the whole name: the pattern works line by line, so a name with a line feed could
  // otherwise match on one of its lines only.
  if (groups[0] + "-" + groups[1] + groups[2] != fileName) return std::nullopt;
  std::optional<long long> number = read_maybe<long long>(groups[1]);
  if (!number) return std::nullopt;  // more digits than an integer holds
  return LogListingEntry{groups[0], *number, compressed};
}

std::vector<LogListingEntry> listLogs() {
  std::vector<LogListingEntry> entries;
  for (const auto& item : std::filesystem::directory_iterator(getDirectoryPath("sqlite3 log"))) {
    if (std::optional<LogListingEntry> entry = recogniseLogFile(item.path().filename().string()))
      entries.push_back(std::move(*entry));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const LogListingEntry& a, const LogListingEntry& b) {
    if (a.characterName != b.characterName) return a.characterName < b.characterName;
    return a.ascension > b.ascension;
  });
  return entries;
}

std::string logListingPage(const std::vector<LogListingEntry>& entries, const std::string& pwd) {
  std::string page =
      "<html><body>Click on a log to parse it. Parsing a log takes several minutes, and the format and "
      "features are still being developed.<table>\n";
  for (size_t i = 0; i < entries.size();) {
    const std::string& name = entries[i].characterName;
    page += "<tr><td>" + htmlEscape(name) + "</td><td>";
    for (size_t first = i; i < entries.size() && entries[i].characterName == name; ++i) {
      if (i > first) page += ", ";
      page += logLink(entries[i], pwd);
    }
    page += "</td></tr>\n";
  }
  page += "</table></body></html>";
  return page;
}

std::string list_logs_page(const std::optional<std::string>& which, const std::string& pwd) {
  std::vector<LogListingEntry> entries = listLogs();
  bool listed = which && std::any_of(entries.begin(), entries.end(),
                                     [&](const LogListingEntry& e) { return e.linkName() == *which; });
  if (!listed) return logListingPage(entries, pwd);
  std::string compressedPath = getFilePath("sqlite3 log", *which + std::string(kCompressedLogFileSuffix));
  std::string page =
      isFile(compressedPath)
          ? parseLogFile(compressedPath, true, *which)
          : parseLogFile(getFilePath("sqlite3 log", *which + std::string(kLogFileSuffix)), false, *which);
  writeFileBytes("parsed-log-" + *which + ".html", page);
  consoleLine("log parsing done!");
  return page;
}

std::string prepare_log_copy(const std::string& logPath, bool compressed) {
  std::string copyPath = kParseCopyPath;
  if (!compressed) {
    std::filesystem::copy_file(logPath, copyPath, std::filesystem::copy_options::overwrite_existing);
    return copyPath;
  }
  Fd copy = openForWriting(copyPath);
  bz2Decompress(fileChunks(logPath), [&](std::string_view bytes) { writeAll(copy, copyPath, bytes); });
  closeChecked(copy, copyPath);
  return copyPath;
}

std::string parse_and_upload_log(const std::string& databasePath, const std::string& which) {
  checkNoPathSeparator(which, "log name");
  ParseResult parsed;
  {
    Db database = Db::open(databasePath);
    parsed = run_parselog_script(database);
  }
  consoleLine(showLogInfo(parsed.logInfo));
  if (!parsed.logInfo) return "Log parsing error: No ascension turns found";
  writeFileBytes("parsed-log-" + which + ".json", parsed.json);
  Uri upload = mkUri(std::string(kLogSiteAddress) + "/tarnwick/ascension-log");
  std::string answer =
      simplePostReq(std::string(tarnwick_user_agent), upload, uploadForm(*parsed.logInfo, parsed.json));
  consoleLine("ret: " + answer);
  return uploadAnswerPage(answer);
}

bool compressedCopyMatches(const std::string& logPath, const std::string& compressedPath,
                           const Pause& pause) {
  std::string compressed = force_with_pauses(fileChunks(compressedPath), pause);
  FileComparer original(logPath);
  try {
    bz2Decompress(bytesChunk(std::move(compressed)), [&](std::string_view bytes) { original.feed(bytes); });
  } catch (const FileComparer::Mismatch&) {
    return false;
  } catch (const CompressionError&) {
    return false;  // a .bz2 that does not decompress is not a copy of anything
  }
  return original.atEnd();
}

void compress_logs(const std::string& characterName, long long currentAscension, const Pause& pause) {
  checkNoPathSeparator(characterName, "character name");
  for (long long n = 1; n < currentAscension; ++n)
    compressLog(
        getFilePath("sqlite3 log", characterName + "-" + std::to_string(n) + std::string(kLogFileSuffix)),
        pause);
}

void startLogCompression(std::string characterName, long long currentAscension) {
  std::thread([name = std::move(characterName), currentAscension] {
    try {
      compress_logs(name, currentAscension);
    } catch (...) {
      consoleLine("compress_logs error: " + currentExceptionText());
    }
  }).detach();
}

}  // namespace tarnwick

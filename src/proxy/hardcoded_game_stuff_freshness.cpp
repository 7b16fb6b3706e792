/*
 * Decides whether the data files are due for a rebuild, runs the rebuild, and supplies the
 * downloads the loaders use. updateDataFilesAt first looks at the last successful run, then at the
 * last attempt, and calls the loaders only when neither holds it back. The two stamp files are the
 * only state shared between runs, and the order in which they are written is what makes a failed
 * or broken-off run wait before it is tried again.
 */
#include "proxy/hardcoded_game_stuff_freshness.hpp"

#include "core/console.hpp"
#include "core/read.hpp"
#include "core/remote_addresses.hpp"
#include "core/show.hpp"
#include "core/util.hpp"
#include "http/http_lowlevel_client.hpp"
#include "http/http_lowlevel_socket.hpp"
#include "lua/data_file_globals.hpp"
#include "proxy/ascension_logs_streams.hpp"
#include "proxy/hardcoded_game_stuff.hpp"
#include "proxy/hardcoded_game_stuff_sources.hpp"

namespace tarnwick {

namespace {

// The user agent stands for the program version: when it changes, neither old stamp matches and
// the next check may rebuild at once.
Stamp currentStamp(TimePoint now) { return {std::string(tarnwick_user_agent), now}; }

// The stamp of a file when it exists and reads as one.
std::optional<Stamp> readStampFile(std::string_view path) {
  std::optional<std::string> text = readFileIfExists(std::string(path));
  if (!text) return std::nullopt;
  return readStamp(*text);
}

// The daily check: none when the cache is fresh; otherwise the age of last_update when it is known.
struct Staleness {
  // Empty when last_update is missing or does not read as a stamp; the cache is stale in that case
  // too.
  std::optional<WallClock::duration> age;
};
std::optional<Staleness> dailyCheck(TimePoint now) {
  std::optional<Stamp> stamp = readStampFile(kLastUpdatePath);
  if (!stamp) return Staleness{};
  WallClock::duration age = now - stamp->second;
  // Both conditions are needed: a one-hour-old stamp of another version is still stale, with an
  // age of one hour. A stamp of exactly 24 hours is stale as well.
  if (stamp->first == tarnwick_user_agent && age < kFreshnessPeriod) return std::nullopt;
  return Staleness{age};
}

// True when a run of this version began less than the retry period ago.
bool recentlyAttempted(TimePoint now) {
  std::optional<Stamp> stamp = readStampFile(kLastAttemptPath);
  return stamp && stamp->first == tarnwick_user_agent && now - stamp->second < kRetryPeriod;
}

// One GET with the program's own user agent; the body of a 200 answer.
std::string downloadText(const std::string& url) {
  Uri uri = mkUri(url);
  OneShotAnswer answer = doHTTPreq(mkRequest(tarnwick_user_agent, std::nullopt, uri, std::nullopt, true));
  const StatusCode& code = answer.code;
  // The status is held as three digits, so 404 is {4, 0, 4} and is spelled out digit by digit
  // below. Any status other than 200 is a failure, even another 2xx.
  if (code != StatusCode{2, 0, 0}) {
    std::string status{static_cast<char>('0' + code[0]), static_cast<char>('0' + code[1]),
                       static_cast<char>('0' + code[2])};
    throw UserError("HTTP status " + status + " for " + showUri(uri));
  }
  return std::move(answer.body);
}

// A plain write that replaces the whole file with exactly the text (no line end added).
void writeStampFile(std::string_view name, std::string_view text) {
  std::string path(name);
  Fd file = openForWriting(path);
  writeAll(file, path, text);
  closeChecked(file, path);
}

}  // namespace

std::string showStamp(const Stamp& stamp) { return show(stamp); }

std::optional<Stamp> readStamp(std::string_view text) { return read_maybe<Stamp>(text); }

std::string showAge(WallClock::duration age) {
  using namespace std::chrono;
  long long ns = duration_cast<nanoseconds>(age).count();
  std::string out = ns < 0 ? "-" : "";
  // Negating in unsigned arithmetic also works for the smallest long long, whose magnitude does
  // not fit the signed type.
  unsigned long long magnitude = ns < 0 ? 0ULL - static_cast<unsigned long long>(ns) : ns;
  out += std::to_string(magnitude / 1000000000ULL);
  unsigned long long fraction = magnitude % 1000000000ULL;
  // This return is also what lets the loop below end, since a zero fraction would stay divisible
  // by ten forever.
  if (fraction == 0) return out + "s";
  int width = 9;
  // Each stripped zero shortens the width by one, and the missing leading zeros are put back
  // afterwards. For 1.05 s the fraction 50000000 becomes 5 with width 2, so one zero is padded and
  // the result is "1.05s".
  for (; fraction % 10 == 0; fraction /= 10) --width;
  std::string digits = std::to_string(fraction);
  return out + "." + std::string(static_cast<size_t>(width) - digits.size(), '0') + digits + "s";
}

void updateDataFilesAt(TimePoint now, const std::function<void()>& loadAll) {
  std::optional<Staleness> stale = dailyCheck(now);
  if (!stale) return;
  if (recentlyAttempted(now)) return;
  consoleLine(stale->age ? "Updating data files... [" + showAge(*stale->age) + " old]"
                         : "Downloading data files...");
  std::string stamp = showStamp(currentStamp(now));
  // Written before the loaders start, so that a run that dies midway, or a check made while this
  // one is working, still finds a recent attempt. It stands outside the try: if this write fails,
  // nothing is downloaded and the error passes to the caller.
  writeStampFile(kLastAttemptPath, stamp);
  try {
    loadAll();
    writeStampFile(kLastUpdatePath, stamp);
    consoleLine("Data files updated.");
  } catch (...) {
    consoleLine("Failed to update data files: " + currentExceptionText());
    // "failed" does not read as a stamp, so the next check finds the cache stale with unknown age,
    // and last_attempt alone decides when to retry. A failure to write the success stamp above
    // ends up here too.
    writeStampFile(kLastUpdatePath, "failed");
  }
}

void update_data_files() { updateDataFilesAt(WallClock::now(), load_all_data_files); }

std::string load_data_file(const std::string& primaryUrl, const std::string& fallbackUrl) {
  try {
    return downloadText(primaryUrl);
  } catch (...) {
    consoleLine("load_data_file exception: " + currentExceptionText());
  }
  return downloadText(fallbackUrl);
}

std::string dataMirrorUrl(std::string_view name) { return std::string(kDataMirrorBase) + std::string(name); }

std::string fetch_data_file(std::string_view name) {
  return load_data_file(std::string(kDraxmereRepositoryBase) + "src/data/" + std::string(name),
                        dataMirrorUrl(name));
}

}  // namespace tarnwick

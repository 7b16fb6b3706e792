/*
 * Turns one finished page load into a row of the pageloads table. log_page_result checks the
 * session set on the calling thread and gathers its arguments into one item; print_log_msg moves
 * that item into a database job, and the job turns it into ten bound values through rowParams
 * before it runs the INSERT. The helpers for times and state snapshots do their formatting inside
 * that job, so the calling thread does not pay for it.
 */
#include "game/page_log.hpp"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "core/console.hpp"
#include "core/show.hpp"
#include "core/sqlite.hpp"
#include "core/util.hpp"
#include "game/state.hpp"

namespace tarnwick {

namespace {

const std::string kInsertRow =
    "INSERT INTO pageloads(time, statusbefore, statusafter, statebefore, stateafter, sessionid, "
    "requestedurl, parameters, retrievedurl, pagetext) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

// The zone of a broken-down local time: its abbreviation, or the offset from UTC as "+hhmm".
std::string zoneText(const struct tm& local) {
  if (local.tm_zone && *local.tm_zone) return local.tm_zone;
  long offset = local.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken before the absolute value, so hours and minutes divide as positive numbers:
  // -12600 seconds give 210 minutes and the text "-0330".
  offset = std::labs(offset) / 60;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%c%02ld%02ld", sign, offset / 60, offset % 60);
  return buf;
}

// The row's ten values in column order. An absent snapshot or session id fails here.
DbParams rowParams(LogItem& item) {
  // Checked before anything is moved out of the item. The moves below empty it, so an item can
  // give its row once. The order must stay that of the columns in kInsertRow, because the values
  // are bound by position.
  if (item.sessionid.empty()) throw InternalError("No session id while logging");
  DbParams params;
  params.reserve(10);
  params.emplace_back(localTimeText(item.time));
  params.emplace_back(std::move(item.statusbefore));
  params.emplace_back(std::move(item.statusafter));
  params.emplace_back(stateSnapshotText(item.statebefore));
  params.emplace_back(stateSnapshotText(item.stateafter));
  params.emplace_back(std::move(item.sessionid));
  params.emplace_back(showUri(item.requestedurl));
  if (item.parameters)
    params.emplace_back(showParamsForLog(*item.parameters));
  else
    params.emplace_back(std::nullopt);
  params.emplace_back(showUri(item.retrievedurl));
  params.emplace_back(std::move(item.pagetext));
  return params;
}

// The session set must hold the name (the log is written only for a character and ascension).
void requireSessionValue(const RefType& ref, const std::string& name) {
  if (!ref.stateValid) consoleLine("State invalid while logging and trying to get session state");
  bool present = withLoadedState(ref, [&](StateMaps& maps) { return maps.session.count(name) > 0; });
  if (!present) throw InternalError("No session value " + name + " while logging");
}

}  // namespace

std::string localTimeText(TimePoint t) {
  // Rounding down, not towards zero, keeps the remainder between 0 and one second for times before
  // 1970 too: -0.25 s gives second -1 and 750000000 ns.
  auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - seconds).count();
  time_t whole = WallClock::to_time_t(seconds);
  struct tm local {};
  localtime_r(&whole, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  std::string text = buf;
  // Skipped for whole seconds, which would otherwise leave a bare point after the trimming.
  // 250000000 ns becomes ".250000000" and then ".25".
  if (nanos > 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%09lld", nanos);
    std::string digits = frac;
    digits.erase(digits.find_last_not_of('0') + 1);
    text += digits;
  }
  return text + " " + zoneText(local);
}

std::string stateSnapshotText(const std::optional<StateMaps>& snapshot) {
  if (!snapshot) throw InternalError("Invalid state while logging");
  // A list of pairs keeps this order in the text, where a map would sort by name. The session and
  // request sets are left out.
  std::vector<std::pair<std::string, StateMap>> sets;
  sets.reserve(3);
  sets.emplace_back("character", snapshot->character);
  sets.emplace_back("ascension", snapshot->ascension);
  sets.emplace_back("day", snapshot->day);
  return show(sets);
}

void log_page_result(const RefType& ref, std::string statusbefore, TimePoint time,
                     std::optional<StateMaps> statebefore, const Uri& requestedurl,
                     std::optional<Params> parameters, const Uri& retrievedurl, std::string pagetext,
                     std::string statusafter, std::optional<StateMaps> stateafter) {
  requireSessionValue(ref, "character");
  requireSessionValue(ref, "ascension number");
  // The item's fields are not in the order of the parameters: statusafter stands directly behind
  // statusbefore, and stateafter behind statebefore.
  LogItem item{time,
               std::move(statusbefore),
               std::move(statusafter),
               std::move(statebefore),
               std::move(stateafter),
               getSessionId(refConnection(ref).cookie).value_or(""),
               requestedurl,
               std::move(parameters),
               retrievedurl,
               std::move(pagetext)};
  print_log_msg(ref, std::move(item));
}

void print_log_msg(const RefType& ref, LogItem item) {
  // The job owns the item and is mutable because rowParams moves the texts out of it.
  refSessionData(ref).logDb(ref, [item = std::move(item)](Db& db) mutable {
    DbParams params;
    try {
      params = rowParams(item);
    } catch (...) {
      consoleLine("db exception: " + currentExceptionText());
      consoleLine("  for query: " + kInsertRow);
      throw;
    }
    doQuery_(db, kInsertRow, params);
  });
}

}  // namespace tarnwick

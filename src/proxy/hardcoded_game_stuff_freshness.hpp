// When the data-file cache is rebuilt, and the download with fallback that every source uses.
//
// Two stamp files hold all state between runs: "cache/data/last_attempt" (written when a run starts) and
// "cache/data/last_update" (the attempt's stamp after a successful run, "failed" after a failed one). A
// stamp is the text form of (user agent, UTC time), e.g. ("tarnwick/3.0-rc6-beta",2026-12-21 12:00:00.5
// UTC), with no line end; it is written with a plain whole-file write.
//
// Any thread may call these; nothing here takes a lock. File reads and writes throw IoError with the errno
// text (a missing stamp file is no failure: it counts as absent). Downloads throw what the one-shot request
// throws, or UserError for an answer whose status is not 200.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/util_types.hpp"

namespace tarnwick {

inline constexpr std::string_view kLastUpdatePath = "cache/data/last_update";
inline constexpr std::string_view kLastAttemptPath = "cache/data/last_attempt";
inline constexpr std::chrono::seconds kFreshnessPeriod{24 * 60 * 60};
inline constexpr std::chrono::seconds kRetryPeriod{120 * 60};

// (user agent, time).
using Stamp = std::pair<std::string, TimePoint>;

std::string showStamp(const Stamp& stamp);
// The stamp in the text, read strictly; none for anything else ("failed", "", a second line end).
std::optional<Stamp> readStamp(std::string_view text);
// Seconds in decimal, the fraction's digits without trailing zeros, then "s": "600s", "90061.5s".
std::string showAge(WallClock::duration age);

// The update rule with its clock and its run given: `now` is the moment the check began, `loadAll` the
// run of every loader (load_all_data_files). update_data_files() is this with the wall clock.
void updateDataFilesAt(TimePoint now, const std::function<void()>& loadAll);

// GETs the primary URL; on any failure prints "load_data_file exception: " + the failure's text form and
// GETs the fallback URL, whose failure passes on. Gives the body. Both carry tarnwick_user_agent.
std::string load_data_file(const std::string& primaryUrl, const std::string& fallbackUrl);
// The maker's data mirror URL of a file name.
std::string dataMirrorUrl(std::string_view name);
// load_data_file with the other client's data folder first and the data mirror as fallback.
std::string fetch_data_file(std::string_view name);

}  // namespace tarnwick

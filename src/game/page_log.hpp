// The page-load log: one row of table pageloads per page that went through the page pipeline, in the
// page-load log database of the character's current ascension.
//
// log_page_result checks that the session set holds "character" and "ascension number", builds the row
// and hands it to print_log_msg, which queues the INSERT on the session's log-database worker and returns
// without waiting. The row's values are worked out in that job: an absent state snapshot or a cookie
// without a session id fails there, reported as "db exception: " + text and "  for query: " + the INSERT;
// no row is written then. Rows are inserted in the order print_log_msg was called.
//
// Any thread may call these. log_page_result throws InternalError when the state is not readable ("Invalid
// state while trying to read", after printing "State invalid while logging and trying to get session
// state"), when no state is loaded or a session value is missing; both throw what the runner throws when
// it cannot name the database.
#pragma once

#include <optional>
#include <string>

#include "core/util_types.hpp"

namespace tarnwick {

// Local time with its zone: "2024-03-05 07:08:09.25 CET"; fraction without trailing zeros (none when whole
// seconds); the zone's abbreviation, or "+hhmm" when the system reports none.
std::string localTimeText(TimePoint t);

// [("character",...),("ascension",...),("day",...)]; InternalError "Invalid state while logging" for none.
std::string stateSnapshotText(const std::optional<StateMaps>& snapshot);

void log_page_result(const RefType& ref, std::string statusbefore, TimePoint time,
                     std::optional<StateMaps> statebefore, const Uri& requestedurl,
                     std::optional<Params> parameters, const Uri& retrievedurl, std::string pagetext,
                     std::string statusafter, std::optional<StateMaps> stateafter);

// An empty item.sessionid stands for a cookie without a session id (a real one is 32 hex digits).
void print_log_msg(const RefType& ref, LogItem item);

}  // namespace tarnwick

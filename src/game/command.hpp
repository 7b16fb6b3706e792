// Loading a session's state: makes sure the session's in-memory state belongs to the context's current
// character, ascension, day and game session id, loading the five sets from the state database when that
// identity has changed. A load also empties the session's Lua instance cache.
//
// Called by the page jobs' state check, one at a time. Blocks while the load job runs
// on the state-database worker. Throws when the game status cannot be read, when the cookie has no
// session id, and when the load fails (printed first as "DEBUG loadState exception: " + its text); the
// state and the Lua cache are then left as they were.
#pragma once

#include "core/util_types.hpp"

namespace tarnwick {

void ensureStateLoaded(const RefType& ref);

}  // namespace tarnwick

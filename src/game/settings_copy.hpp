// The copy of the character's lasting state ("character", "ascension" and "day" without "fight." values)
// kept on the game server as the member "tarnwick state" of the player's action-bar document, read and
// written through "/actionbar.php" with the session's page functions.
//
// storeStateJSON stores the copy unless the session's change check (storedSettings) shows it unchanged;
// loadActionbarData / loadStateJSON take a server copy up again after a login when it is at least as
// recent (by turns played) as the local state, in stages (character, then ascension, then day), and
// storeLoadedSettings rewrites the three tables from memory, all or nothing (a savepoint, which nests in
// the transaction of the database worker's batch).
//
// Any request thread may call these. Throws the page getters' ConnectionExceptions, InternalError for a
// missing loaded state or a malformed copy, StateException when the action-bar page is not a JSON object
// (loadActionbarData), and what a state-database job raises (storeLoadedSettings).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>

#include "core/util_types.hpp"

namespace tarnwick {

// The settings copy: {"character":{"name","state"},"ascension":{"ascension","state"},
// "day":{"ascension-day","state"},"timestamp":{"turnsplayed"}}, every leaf a string.
boost::json::object makeStateJSON(const RefType& ref);

// Fetches the action-bar document, replaces its "tarnwick state" member (others kept in order) and posts
// it back; prints "stored settings on server (N bytes.)". Skipped when the change check is unchanged.
void storeStateJSON(const RefType& ref);

// None when the server's document has no "tarnwick state" member, else loadStateJSON's result.
std::optional<std::string> loadActionbarData(const RefType& ref);

// Loads what of the copy matches the current character, ascension and day into memory, then runs
// storeLoadedSettings; gives the text form of the list of loaded set names (["Nothing"] when none).
std::string loadStateJSON(const RefType& ref, const boost::json::value& copy);

// Rewrites the "character", "ascension" and "day" tables from memory, all or nothing, and waits for it.
void storeLoadedSettings(const RefType& ref);

}  // namespace tarnwick

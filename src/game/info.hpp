// Player and character-pane look-ups through the session's checked raw getter (http/http_checked.hpp).
//
// May be called from any request thread. Throws what the checked getter throws (NotLoggedInException,
// UrlMismatchException, HttpRequestException) and the failures of getApiInfo (game/api.hpp).
#pragma once

#include <optional>
#include <string>

#include "core/util_types.hpp"

namespace tarnwick {

// Sends the chat command "/whois " + name as the player and reads the player id from the one player link
// of the answer; none when the answer has no such link or more than one.
std::optional<long long> getPlayerId(const RefType& ref, const std::string& name);

// The page text of "/charpane.php".
std::string getRawCharpaneText(const RefType& ref);

}  // namespace tarnwick

// The remote services the program talks to, by role, as settings of this build.
//
// The hosts are neutral placeholders: a real deployment points the proxy at its game server with the
// environment variable TARNWICK_SERVER, which replaces kDefaultGameServer at every request. Constants
// only; safe from any thread.
#pragma once

#include <string_view>

namespace tarnwick {

// The game's public web address, used when TARNWICK_SERVER is not set: an http URL ending in "/".
inline constexpr std::string_view kDefaultGameServer = "http://www.example-game.invalid/";

}  // namespace tarnwick

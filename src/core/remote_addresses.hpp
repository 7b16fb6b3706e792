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

// The game data files. Each is downloaded from its own source first and from the maker's data mirror
// (kDataMirrorBase + file name) when that fails.
// The other game client's repository: its data folder is kDraxmereRepositoryBase + "src/data/".
inline constexpr std::string_view kDraxmereRepositoryBase =
    "https://repository.example-client.invalid/draxmere/";
// The other client's main source file, in that repository's source tree.
inline constexpr std::string_view kDraxmereSourceFileUrl =
    "https://repository.example-client.invalid/draxmere/src/net/draxmere/Draxmere.java";
// The user-script site (paths "/scripts/source/<number>.user.js").
inline constexpr std::string_view kUserScriptSite = "https://userscripts.example-scripts.invalid";
// The fax-bot service (path "/faxbot/faxbot.xml").
inline constexpr std::string_view kFaxbotService = "https://faxbot.example-faxbot.invalid";
// The maker's data mirror, ending in "/".
inline constexpr std::string_view kDataMirrorBase =
    "https://www.example-maker.invalid/tarnwick/files/data-mirror/";
// The maker's latest-version text.
inline constexpr std::string_view kLatestVersionUrl =
    "https://www.example-maker.invalid/tarnwick/latest-version";

// The maker's log site, over plain http, without a trailing "/": parsed ascension logs are posted to
// kLogSiteAddress + "/tarnwick/ascension-log" and shown at kLogSiteAddress + "/vyr/viewlog?logid=" + id.
inline constexpr std::string_view kLogSiteAddress = "http://www.example-maker.invalid";

}  // namespace tarnwick

/*
 * Looks up a player's id by sending a "/whois" chat command with the session's form token and
 * reading the profile link in the reply, and fetches the character pane's page text.
 */
#include "game/info.hpp"

#include "core/regex.hpp"
#include "core/util.hpp"
#include "game/api.hpp"
#include "http/http_checked.hpp"
#include "http/http_lowlevel_client.hpp"

namespace tarnwick {

namespace {

const Regex& playerLink() {
  static const Regex pattern("<a target=mainpane href=\"showplayer.php\\?who=([0-9]+)\">");
  return pattern;
}

}  // namespace

std::optional<long long> getPlayerId(const RefType& ref, const std::string& name) {
  ApiInfo info = getApiInfo(ref);
  Params whois{{"pwd", info.pwd()}, {"graf", "/whois " + name}};
  std::string text = rawGetPageChecked(ref, "/submitnewchat.php?" + formEncodePairs(whois));
  auto matches = matchRegexGroups(playerLink(), text);
  // No link, or more than one, gives none instead of a guess.
  if (matches.size() != 1) return std::nullopt;
  return read_e(matches[0].at(0));
}

std::string getRawCharpaneText(const RefType& ref) { return rawGetPageChecked(ref, "/charpane.php"); }

}  // namespace tarnwick

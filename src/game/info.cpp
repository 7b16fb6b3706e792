#include "game/info.hpp"

#include "core/regex.hpp"
#include "core/util.hpp"
#include "game/api.hpp"
#include "http/http_checked.hpp"

namespace tarnwick {

namespace {

bool keptInForm(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// application/x-www-form-urlencoded: blanks as "+", every byte but the unreserved ones as %XX.
void appendFormEncoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (keptInForm(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

std::string formEncode(const Params& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    appendFormEncoded(out, name);
    out += '=';
    appendFormEncoded(out, value);
  }
  return out;
}

const Regex& playerLink() {
  static const Regex pattern("<a target=mainpane href=\"showplayer.php\\?who=([0-9]+)\">");
  return pattern;
}

}  // namespace

std::optional<long long> getPlayerId(const RefType& ref, const std::string& name) {
  ApiInfo info = getApiInfo(ref);
  Params whois{{"pwd", info.pwd()}, {"graf", "/whois " + name}};
  std::string text = rawGetPageChecked(ref, "/submitnewchat.php?" + formEncode(whois));
  auto matches = matchRegexGroups(playerLink(), text);
  if (matches.size() != 1) return std::nullopt;
  return read_e(matches[0].at(0));
}

std::string getRawCharpaneText(const RefType& ref) { return rawGetPageChecked(ref, "/charpane.php"); }

}  // namespace tarnwick

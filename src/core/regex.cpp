/*
 * Compiles patterns with regcomp and collects the capture groups of successive matches in a text.
 * The overload that takes a pattern text gets its Regex from a mutex-guarded cache and passes it
 * to the matching loop. Cache entries are not removed, so the cache grows with the number of
 * distinct patterns.
 */
#include "core/regex.hpp"

#include <map>
#include <mutex>

#include "core/show.hpp"
#include "core/util.hpp"
#include "core/util_types.hpp"

namespace tarnwick {

void Regex::Free::operator()(regex_t* r) const noexcept {
  // regfree releases only what regcomp allocated inside the structure; the structure itself is
  // deleted afterwards.
  regfree(r);
  std::default_delete<regex_t>()(r);
}

Regex::Regex(std::string_view pattern) {
  // Held with the ordinary deleter until regcomp succeeds, so a failed compile does not run
  // regfree on it.
  auto compiled = std::make_unique<regex_t>();
  std::string text(pattern);  // regcomp needs a terminated text
  int rc = regcomp(compiled.get(), text.c_str(), REG_EXTENDED | REG_NEWLINE);
  if (rc != 0) {
    char message[256];
    regerror(rc, compiled.get(), message, sizeof message);
    throw InternalError("Invalid regular expression " + showString(pattern) + ": " + message);
  }
  handle_.reset(compiled.release());
}

std::shared_ptr<const Regex> cachedRegex(std::string_view pattern) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const Regex>, std::less<>> cache;
  // Held during compilation too, so threads asking for the same new pattern compile it once. If
  // the constructor throws, nothing is stored and the next call tries again.
  std::lock_guard lock(mutex);
  auto it = cache.find(pattern);
  if (it != cache.end()) return it->second;
  auto regex = std::make_shared<const Regex>(pattern);
  cache.emplace(std::string(pattern), regex);
  return regex;
}

std::vector<std::vector<std::string>> matchRegexGroups(const Regex& regex, std::string_view text) {
  std::vector<std::vector<std::string>> matches;
  const char* base = text.empty() ? "" : text.data();
  // Slot 0 is the whole match and also carries the search range in, so it is set again before each
  // regexec call.
  std::vector<regmatch_t> groups(regex.groupCount() + 1);
  size_t pos = 0;
  while (pos <= text.size()) {
    // REG_STARTEND: search text[pos, size) while the bytes before pos still count for "^" (a match may
    // begin at a line start inside the text, never just because the search resumed there).
    groups[0].rm_so = static_cast<regoff_t>(pos);
    groups[0].rm_eo = static_cast<regoff_t>(text.size());
    if (regexec(regex.get(), base, groups.size(), groups.data(), REG_STARTEND) != 0) break;
    std::vector<std::string> found;
    found.reserve(groups.size() - 1);
    for (size_t g = 1; g < groups.size(); ++g) {
      const regmatch_t& m = groups[g];
      if (m.rm_so < 0 || m.rm_eo < m.rm_so) {
        found.emplace_back();
      } else {
        found.emplace_back(base + m.rm_so, static_cast<size_t>(m.rm_eo - m.rm_so));
      }
    }
    matches.push_back(std::move(found));
    auto start = static_cast<size_t>(groups[0].rm_so);
    auto end = static_cast<size_t>(groups[0].rm_eo);
    // An empty match would be found again at the same place, so the search steps on: "x*" on "ab"
    // matches at 0, 1 and 2, then pos 3 ends the loop.
    pos = end > start ? end : end + 1;
  }
  return matches;
}

std::vector<std::vector<std::string>> matchRegexGroups(std::string_view pattern, std::string_view text) {
  return matchRegexGroups(*cachedRegex(pattern), text);
}

}  // namespace tarnwick

// A compiled POSIX extended regular expression (glibc <regex.h>) and group matching over a text.
//
// Patterns compile with REG_EXTENDED | REG_NEWLINE: matching is leftmost-longest, "." and negated
// classes never match a line feed, "^" and "$" also match at every line start and end, and no match
// crosses a line feed. Texts are bytes (the program runs in the C locale).
//
// A Regex may be used by several threads at once (glibc serialises matching on one compiled pattern).
// Throws InternalError for a pattern that does not compile.
#pragma once

#include <regex.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

class Regex {
 public:
  explicit Regex(std::string_view pattern);
  Regex(Regex&&) noexcept = default;
  Regex& operator=(Regex&&) noexcept = default;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  const regex_t* get() const noexcept { return handle_.get(); }
  // Number of capture groups.
  size_t groupCount() const noexcept { return handle_->re_nsub; }

 private:
  struct Free {
    void operator()(regex_t* r) const noexcept;
  };
  std::unique_ptr<regex_t, Free> handle_;
};

// The compiled pattern from a process-wide cache: each distinct pattern text compiles once.
std::shared_ptr<const Regex> cachedRegex(std::string_view pattern);

// All non-overlapping matches, left to right; per match the texts of its groups (the whole match left
// out), "" for a group that did not take part. After an empty match the search goes on one byte further.
std::vector<std::vector<std::string>> matchRegexGroups(const Regex& regex, std::string_view text);

}  // namespace tarnwick

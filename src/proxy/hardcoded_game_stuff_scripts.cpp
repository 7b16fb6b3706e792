/*
 * Cuts lists out of program source, user scripts and XML with line scans and regular expressions
 * instead of real parsers. The script parsers narrow the text to a section or a marked line first
 * and then match entries inside it; the fax-bot parser splits the text into one string per monster
 * and picks the fields from each. Where a pattern must match a set number of times, another count
 * throws, so a changed layout is noticed and not half read.
 */
#include "proxy/hardcoded_game_stuff_scripts.hpp"

#include <memory>
#include <optional>

#include "core/read.hpp"
#include "core/regex.hpp"
#include "core/show.hpp"
#include "core/util.hpp"

namespace tarnwick {

namespace {

using Matches = std::vector<std::vector<std::string>>;

// A semi-rare entry: a brace, blanks, a quoted name, a comma, blanks, SEMIRARE, blanks, a brace. The name
// is the text between the quotes, escapes kept as written; it never runs past a closing quote, so a line
// with two entries gives two matches.
constexpr std::string_view kSemirarePattern = R"re(\{ *"((\\.|[^"\\])*)", *SEMIRARE *\})re";
// Group one is the number, group two the bracketed list. The greedy middle runs to the last "],"
// of the line, so brackets inside the option texts do not cut the list short.
constexpr std::string_view kSpoilerPattern = R"(([0-9]+):(\[.*\]),)";
constexpr std::string_view kSectionEnd = R"(}\);)";

// The lines are joined without a separator, so an entry broken over two lines can still match.
std::string joined(const std::vector<std::string_view>& lines) {
  std::string text;
  for (std::string_view line : lines) text += line;
  return text;
}

bool found(const Regex& regex, std::string_view line) { return !matchRegexGroups(regex, line).empty(); }

// The one group of the one match of the pattern in the text; InternalError otherwise.
std::string onlyGroup(std::string_view pattern, std::string_view text, const char* error) {
  // Both no match and several matches are errors, because either would leave the field's value
  // open.
  Matches matches = matchRegexGroups(pattern, text);
  if (matches.size() != 1) throw InternalError(error);
  return matches[0][0];
}

constexpr const char* kPulverizeError = "Error parsing pulverize data";

// The worthless items: "n:1" entries of the worthless section.
std::vector<std::string> worthlessNumbers(std::string_view script) {
  // The numbers stay text here; parsePulverizeGroups reads them only when it meets a group named
  // "Worthless".
  std::vector<std::string> numbers;
  for (auto& groups :
       matchRegexGroups("([0-9]+):1", joined(textSection(script, "var worthless", kSectionEnd))))
    numbers.push_back(std::move(groups[0]));
  return numbers;
}

// (item id, group index) of every "id:[index,...]" entry of the group list.
std::vector<std::pair<long long, long long>> groupEntries(std::string_view script) {
  std::vector<std::pair<long long, long long>> entries;
  std::string section = joined(textSection(script, "var groupList", kSectionEnd));
  for (const auto& entry : matchRegexGroups(R"(([0-9]+:\[[0-9,]+\]))", section)) {
    // Takes the id and only the first index: "1234:[5,7]" gives (1234, 5). An entry such as
    // "12:[,3]" passes the outer pattern but not this one, and throws.
    Matches parts = matchRegexGroups(R"(([0-9]+):\[([0-9]+))", entry[0]);
    if (parts.size() != 1) throw InternalError(kPulverizeError);
    entries.emplace_back(read_e(parts[0][0]), read_e(parts[0][1]));
  }
  return entries;
}

std::vector<std::string> groupNames(std::string_view script) {
  std::shared_ptr<const Regex> marker = cachedRegex("var groupNames");
  std::optional<std::string_view> namesLine;
  for (std::string_view line : splitLines(script)) {
    if (!found(*marker, line)) continue;
    // Exactly one line may carry the marker; a second one throws here, and none throws after the
    // loop.
    if (namesLine) throw InternalError(kPulverizeError);
    namesLine = line;
  }
  if (!namesLine) throw InternalError(kPulverizeError);
  std::vector<std::string> names;
  // The position of a name in this list is the group index that the group entries refer to, so the
  // order must be kept.
  for (auto& groups : matchRegexGroups(R"re("([^"]+)")re", *namesLine)) names.push_back(std::move(groups[0]));
  return names;
}

}  // namespace

// An empty section doubles as the "not started yet" state, which works because the start line
// itself is stored. That line is not tested against the end pattern, so an end on the same line
// does not close the section. The result holds views into text, which must outlive them.
std::vector<std::string_view> textSection(std::string_view text, std::string_view startPattern,
                                          std::string_view endPattern) {
  std::shared_ptr<const Regex> start = cachedRegex(startPattern);
  std::shared_ptr<const Regex> end = cachedRegex(endPattern);
  std::vector<std::string_view> section;
  for (std::string_view line : splitLines(text)) {
    if (section.empty()) {
      if (found(*start, line)) section.push_back(line);
    } else {
      if (found(*end, line)) break;
      section.push_back(line);
    }
  }
  return section;
}

std::vector<std::string> parseSemirares(std::string_view source) {
  std::shared_ptr<const Regex> entry = cachedRegex(kSemirarePattern);
  std::vector<std::string> names;
  for (std::string_view line : splitLines(source)) {
    if (line.find("SEMIRARE") == std::string_view::npos) continue;  // no match is possible without it
    Matches matches = matchRegexGroups(*entry, line);
    // Two entries on one line break the rule of the list and throw, while a line that merely
    // mentions the word is passed over.
    if (matches.size() > 1) throw InternalError("Error parsing semirare data");
    if (matches.size() == 1) names.push_back(std::move(matches[0][0]));
  }
  return names;
}

bool hasAllTheRave(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    // The comparison is exact, including case. loadSemirares keeps the old cache file when this
    // name is not found.
    if (name == "All The Rave") return true;
  }
  return false;
}

std::vector<DataRecord> parseChoiceSpoilers(std::string_view script) {
  std::shared_ptr<const Regex> entry = cachedRegex(kSpoilerPattern);
  std::vector<DataRecord> records;
  for (std::string_view line : textSection(script, "var advOptions", "};")) {
    Matches matches = matchRegexGroups(*entry, line);
    if (matches.empty()) continue;
    if (matches.size() > 1) throw InternalError("Error parsing choice spoiler data");
    std::optional<std::vector<std::string>> options = read_maybe<std::vector<std::string>>(matches[0][1]);
    // A list that does not read is skipped without an error; the check for an empty one also
    // protects the erase below, which needs a first element.
    if (!options || options->empty()) continue;
    // For 22:["Title","fight","leave"], the record gets number "22" and the spoilers "fight" and
    // "leave".
    options->erase(options->begin());
    records.push_back({{"choice number", matches[0][0]}, {"spoilers", show(*options)}});
  }
  return records;
}

std::vector<PulverizeGroup> parsePulverizeGroups(std::string_view script) {
  std::vector<std::string> worthless = worthlessNumbers(script);
  std::vector<std::pair<long long, long long>> entries = groupEntries(script);
  std::vector<std::string> names = groupNames(script);
  std::vector<PulverizeGroup> groups;
  groups.reserve(names.size());
  for (size_t index = 0; index < names.size(); ++index) {
    std::vector<long long> ids;
    for (const auto& [id, group] : entries) {
      // The sign is checked before the cast, since a negative index would turn into a huge one. An
      // entry whose index is beyond the names lands in no group, and a group without entries is
      // kept with an empty id list.
      if (group >= 0 && static_cast<size_t>(group) == index) ids.push_back(id);
    }
    if (names[index] == "Worthless") {
      // These ids follow the ones the group got from its own entries; a number that does not read
      // throws.
      for (const std::string& number : worthless) ids.push_back(read_e(number));
    }
    groups.emplace_back(names[index], std::move(ids));
  }
  return groups;
}

std::vector<std::string> split_monsterdata(std::string_view xml) {
  std::vector<std::string> monsters;
  std::string collected;
  for (std::string_view line : splitLines(xml)) {
    if (line == "<monsterdata>") {
      // Assigning, not appending, discards whatever was collected before the opening tag, such as
      // an XML header or text between two monsters. The tags must fill their line exactly, so an
      // indented tag counts as ordinary text. A block still open at the end of the input is
      // dropped.
      collected.assign(line);
    } else if (line == "</monsterdata>") {
      collected += line;
      monsters.push_back(std::move(collected));
      // A moved-from string has an unspecified value, so it is cleared before more lines are
      // added.
      collected.clear();
    } else {
      collected += line;
    }
  }
  return monsters;
}

std::vector<DataRecord> parseFaxbotMonsters(std::string_view xml) {
  constexpr const char* kError = "Error parsing faxbot data";
  std::vector<DataRecord> records;
  for (const std::string& monster : split_monsterdata(xml)) {
    // The record's "name" comes from the actual_name element, and its "description" from the name
    // element. One monster with a missing or doubled field fails the whole list.
    records.push_back({{"name", onlyGroup("<actual_name>([^<]*)</actual_name>", monster, kError)},
                       {"command", onlyGroup("<command>([^<]*)</command>", monster, kError)},
                       {"category", onlyGroup("<category>([^<]*)</category>", monster, kError)},
                       {"description", onlyGroup("<name>([^<]*)</name>", monster, kError)}});
  }
  return records;
}

}  // namespace tarnwick

// Lists cut out of text written for other purposes: the semi-rare encounters of the other client's main
// source file, the choice spoilers and pulverize groups of two user scripts, and the fax-bot's monster
// list.
//
// Pure functions of the downloaded (untrusted) text. A text is taken as lines split at line feeds; a line
// matches a pattern when the pattern (POSIX extended, core/regex.hpp) is found somewhere in it. Any thread
// may call these. They throw InternalError "Error parsing semirare data", "Error parsing choice spoiler
// data", "Error parsing pulverize data" or "Error parsing faxbot data" when the text breaks the rules of
// its list, and the UserError of read_e for a pulverize number that does not read.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/hardcoded_game_stuff_tables.hpp"

namespace tarnwick {

using PulverizeGroup = std::pair<std::string, std::vector<long long>>;

// The lines from the first that matches startPattern (included) up to the first following line that
// matches endPattern (left out); empty without a start line, to the last line without an end line.
std::vector<std::string_view> textSection(std::string_view text, std::string_view startPattern,
                                          std::string_view endPattern);

// The encounter names of the lines holding one semi-rare entry, in source order.
std::vector<std::string> parseSemirares(std::string_view source);
// True when the names include "All The Rave" (the list is complete enough to keep).
bool hasAllTheRave(const std::vector<std::string>& names);

// Records [("choice number", n), ("spoilers", the list of texts without its first element)].
std::vector<DataRecord> parseChoiceSpoilers(std::string_view script);

// (group name, item ids) for every name of the groupNames line, in order; "Worthless" also gets the
// worthless items.
std::vector<PulverizeGroup> parsePulverizeGroups(std::string_view script);

// The monster texts: the lines from a line "<monsterdata>" to a line "</monsterdata>", joined.
std::vector<std::string> split_monsterdata(std::string_view xml);
// Records [("name", t), ("command", t), ("category", t), ("description", t)], one per monster text.
std::vector<DataRecord> parseFaxbotMonsters(std::string_view xml);

}  // namespace tarnwick

// One data-file run: every source downloaded once (its own source first, the maker's data mirror as
// fallback), reduced to the cache files, in a fixed order.
//
// Order: the tables itemdescs, fullness, inebriety, spleenhit -> cache/data/items; concoctions ->
// cache/data/recipes; semi-rares -> cache/data/semirares; choice spoilers (user script 68727) ->
// cache/data/choice-spoilers; pulverize groups (user script 67792) -> cache/data/pulverize-groups; the
// fax-bot list -> cache/data/faxbot-monsterlist; modifiers.txt and equipment.txt copied unchanged to
// cache/files/. Every cache file is written whole with write_file_safely (temporary file in "."), and only
// after its value is computed, so a failure leaves that file as it was.
//
// Any failure (a download that fails on both sources, a parse error, a write error) stops the run and
// passes on; nothing after it runs. Two checks only skip their own file, with console lines: an items
// list without its two sentinel items and a semi-rare list without "All The Rave". Any thread may call
// it; it takes no lock.
#pragma once

#include <string_view>

#include "lua/data_file_globals.hpp"  // the cache/data/ file names the data-file globals read

namespace tarnwick {

inline constexpr std::string_view kModifiersFile = "cache/files/modifiers.txt";
inline constexpr std::string_view kEquipmentFile = "cache/files/equipment.txt";

void load_all_data_files();

}  // namespace tarnwick

// The game data files: a cache under cache/data/ and cache/files/ (relative to the working directory)
// built from outside sources and rebuilt at most once a day per program version, and never more often
// than once every two hours when downloads fail.
//
//   hardcoded_game_stuff_freshness.hpp  stamps, the update rule, download with fallback
//   hardcoded_game_stuff_sources.hpp    the run: sources, order, cache files
//   hardcoded_game_stuff_tables.hpp     the other client's tab-separated tables: items, recipes
//   hardcoded_game_stuff_scripts.hpp    lists cut out of scripts and the fax-bot list
//
// update_data_files runs once at start-up (before pages are served) and, on a thread of its own, on every
// page job; nearly always it only reads one or two small stamp files. It takes no lock; any thread may
// call it. It throws when a stamp cannot be read or written (the directory cache/data/ must exist); a
// failed download or parse is reported on the console and marks the update as failed instead.
#pragma once

namespace tarnwick {

void update_data_files();

}  // namespace tarnwick

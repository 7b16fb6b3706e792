// The other game client's tab-separated data files and what the cache keeps of them: item records
// (names, ids and the fullness, inebriety and spleen values) and recipes.
//
// The parsers are pure functions of the downloaded text, which is untrusted: rows that do not fit are
// dropped, nothing here crashes on any input. Cache values are written in the system's text forms.
// Any thread may call these. load_tsv_data_file throws what the download throws, and InternalError for
// an empty file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util_types.hpp"
#include "lua/data_file_globals.hpp"  // DataRecord
#include "proxy/hardcoded_game_stuff_freshness.hpp"

namespace tarnwick {

using TsvRow = std::vector<std::string>;

// The lines of a text split at line feeds; a final line feed ends the last line (no empty line after it),
// and an empty text has no lines.
std::vector<std::string_view> splitLines(std::string_view text);

// Every tab separates two fields: "a\t\tb" gives "a", "", "b"; a trailing tab gives a trailing "".
TsvRow parse_tsv_line(std::string_view line);

// The rows of a data file's text: the first line (the version line) dropped, empty lines and lines
// beginning with "#" skipped, the rest split into fields. Throws InternalError when the text has no line.
std::vector<TsvRow> tsvRows(std::string_view text, std::string_view fileName);

// Downloads the file (fetch_data_file) and keeps the values the row function gives, in file order.
template <typename T>
std::vector<T> load_tsv_data_file(std::string_view name,
                                  const std::function<std::optional<T>(const TsvRow&)>& row);

// ----- Row functions --------------------------------------------------------------------------------------

struct ItemDesc {
  long long id;
  std::string name;
};
// itemdescs.txt: at least 4 fields, field 1 an integer; (id, field 4).
std::optional<ItemDesc> itemDescRow(const TsvRow& row);
// fullness.txt, inebriety.txt, spleenhit.txt: at least 2 fields, field 2 an integer; (field 1 lowered, n).
std::optional<std::pair<std::string, long long>> organRow(const TsvRow& row);
// concoctions.txt: (result name, recipe record) for the methods the cache keeps; none for other rows.
std::optional<std::pair<std::string, DataRecord>> recipeRow(const TsvRow& row);

// ----- Items
// ------------------------------------------------------------------------------------------------

using OrganTable = std::vector<std::pair<std::string, long long>>;

// Per item, in order: ("name", name), ("id", decimal), then ("fullness", n), ("drunkenness", n), ("spleen",
// n) from the first row whose key is the lowered item name.
std::vector<DataRecord> buildItemRecords(const std::vector<ItemDesc>& items, const OrganTable& fullness,
                                         const OrganTable& inebriety, const OrganTable& spleen);
// True when both "Orcish Frat House blueprints" and "Boris's Helm" are named.
bool hasSentinelItems(const std::vector<DataRecord>& records);
// The eight console lines printed instead of writing an items list without its sentinels.
std::vector<std::string> itemErrorLines(const std::vector<DataRecord>& records);

// ----- Implementation
// -----------------------------------------------------------------------------------------

template <typename T>
std::vector<T> load_tsv_data_file(std::string_view name,
                                  const std::function<std::optional<T>(const TsvRow&)>& row) {
  std::vector<T> values;
  for (const TsvRow& fields : tsvRows(fetch_data_file(name), name)) {
    if (std::optional<T> value = row(fields)) values.push_back(std::move(*value));
  }
  return values;
}

}  // namespace tarnwick

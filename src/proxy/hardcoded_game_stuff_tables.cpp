/*
 * Turns tab-separated game data into the records kept in the cache. Text passes through splitLines
 * and parse_tsv_line inside tsvRows, then a row function maps each row to a value or to nothing,
 * so a misfit row drops out without stopping the load. buildItemRecords joins items to the three
 * organ tables by lowered name, and hasSentinelItems then tells whether the finished records look
 * complete. The functions share no state.
 */
#include "proxy/hardcoded_game_stuff_tables.hpp"

#include <unordered_map>

#include "core/read.hpp"
#include "core/show.hpp"

namespace tarnwick {

namespace {

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte characters stay
// intact. organRow and buildItemRecords must both use it, or their keys would stop matching.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The first value of each key.
std::unordered_map<std::string, long long> firstByKey(const OrganTable& table) {
  // emplace leaves an existing key alone: rows ("pie", 2) and ("pie", 5) keep 2, where assignment
  // would keep 5.
  std::unordered_map<std::string, long long> map;
  map.reserve(table.size());
  for (const auto& [key, n] : table) map.emplace(key, n);
  return map;
}

// Ingredients start at field index 2 and are numbered from 1: "x", "MIX", "a", "b" gives (1, "a"),
// (2, "b"). A row without ingredients gives an empty list.
DataRecord cocktailRecord(const TsvRow& row) {
  std::vector<std::pair<long long, std::string>> numbered;
  for (size_t i = 2; i < row.size(); ++i) numbered.emplace_back(static_cast<long long>(i - 1), row[i]);
  return {{"type", "cocktailcrafting"}, {"ingredients", show(numbered)}};
}

// Reads row[2] unchecked; recipeRow calls it only for rows of exactly three fields.
DataRecord stillRecord(const TsvRow& row) { return {{"type", "still"}, {"ingredient", show(row[2])}}; }

}  // namespace

// The views point into the caller's text, which must outlive them. "a\n\nb\n" gives "a", "", "b".
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TsvRow parse_tsv_line(std::string_view line) {
  TsvRow fields;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) {
      fields.emplace_back(line.substr(start));
      return fields;
    }
    fields.emplace_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

std::vector<TsvRow> tsvRows(std::string_view text, std::string_view fileName) {
  std::vector<std::string_view> lines = splitLines(text);
  // This check also keeps lines.size() - 1 below from wrapping around to a huge reserve.
  if (lines.empty()) throw InternalError("Empty data file: " + std::string(fileName));
  std::vector<TsvRow> rows;
  rows.reserve(lines.size() - 1);
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty() || lines[i].front() == '#') continue;
    rows.push_back(parse_tsv_line(lines[i]));
  }
  return rows;
}

std::optional<ItemDesc> itemDescRow(const TsvRow& row) {
  if (row.size() < 4) return std::nullopt;
  std::optional<long long> id = read_maybe<long long>(row[0]);
  if (!id) return std::nullopt;
  return ItemDesc{*id, row[3]};
}

std::optional<std::pair<std::string, long long>> organRow(const TsvRow& row) {
  if (row.size() < 2) return std::nullopt;
  std::optional<long long> n = read_maybe<long long>(row[1]);
  if (!n) return std::nullopt;
  return std::pair{lowered(row[0]), *n};
}

std::optional<std::pair<std::string, DataRecord>> recipeRow(const TsvRow& row) {
  if (row.size() < 2) return std::nullopt;
  const std::string& method = row[1];
  bool oneIngredient = row.size() == 3;
  if (method == "ACOCK" || method == "MIX" || method == "SCOCK")
    return std::pair{row[0], cocktailRecord(row)};
  if ((method == "BSTILL" || method == "MSTILL") && oneIngredient) return std::pair{row[0], stillRecord(row)};
  return std::nullopt;
}

std::vector<DataRecord> buildItemRecords(const std::vector<ItemDesc>& items, const OrganTable& fullness,
                                         const OrganTable& inebriety, const OrganTable& spleen) {
  // The maps are built once, so an item costs three lookups instead of three table scans. The
  // array order fixes the field order in the record.
  const std::pair<const char*, std::unordered_map<std::string, long long>> organs[] = {
      {"fullness", firstByKey(fullness)},
      {"drunkenness", firstByKey(inebriety)},
      {"spleen", firstByKey(spleen)}};
  std::vector<DataRecord> records;
  records.reserve(items.size());
  for (const ItemDesc& item : items) {
    DataRecord record = {{"name", item.name}, {"id", std::to_string(item.id)}};
    std::string key = lowered(item.name);
    for (const auto& [label, table] : organs) {
      if (auto it = table.find(key); it != table.end())
        record.emplace_back(label, std::to_string(it->second));
    }
    records.push_back(std::move(record));
  }
  return records;
}

// The two names may sit in different records, and they are compared with their case, since records
// keep the name unlowered.
bool hasSentinelItems(const std::vector<DataRecord>& records) {
  bool blueprints = false, helm = false;
  for (const DataRecord& record : records) {
    for (const auto& [key, value] : record) {
      if (key != "name") continue;
      blueprints = blueprints || value == "Orcish Frat House blueprints";
      helm = helm || value == "Boris's Helm";
    }
  }
  return blueprints && helm;
}

std::vector<std::string> itemErrorLines(const std::vector<DataRecord>& records) {
  const std::string rule = "  ---   ";
  const std::string message = "Error parsing item names!";
  return {
      rule, message, rule, "  " + std::to_string(records.size()) + " items, data:", "      " + show(records),
      rule, message, rule};
}

}  // namespace tarnwick

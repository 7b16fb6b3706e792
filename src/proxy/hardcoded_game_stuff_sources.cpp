/*
 * Performs one full rebuild: each loader gets its source text, turns it into records where needed,
 * and writes one cache file. The loaders run one after another on the calling thread, and an
 * exception from one ends the run, leaving the files already written in place and the later ones
 * untouched. update_data_files passes load_all_data_files to updateDataFilesAt, which catches that
 * exception and records the failure.
 */
#include "proxy/hardcoded_game_stuff_sources.hpp"

#include <string>

#include "core/console.hpp"
#include "core/remote_addresses.hpp"
#include "core/safe_file.hpp"
#include "core/show.hpp"
#include "proxy/hardcoded_game_stuff_freshness.hpp"
#include "proxy/hardcoded_game_stuff_scripts.hpp"
#include "proxy/hardcoded_game_stuff_tables.hpp"

namespace tarnwick {

namespace {

void writeCacheFile(std::string_view path, std::string_view text) {
  write_file_safely(std::string(path), ".", text);
}

std::string userScript(std::string_view number) {
  // The same file name is used at both addresses: "68727" becomes "68727.user.js" on the script
  // site and on the mirror.
  std::string name = std::string(number) + ".user.js";
  return load_data_file(std::string(kUserScriptSite) + "/scripts/source/" + name, dataMirrorUrl(name));
}

void loadItems() {
  auto items = load_tsv_data_file<ItemDesc>("itemdescs.txt", itemDescRow);
  auto fullness = load_tsv_data_file<std::pair<std::string, long long>>("fullness.txt", organRow);
  auto inebriety = load_tsv_data_file<std::pair<std::string, long long>>("inebriety.txt", organRow);
  auto spleen = load_tsv_data_file<std::pair<std::string, long long>>("spleenhit.txt", organRow);
  // All four tables must have loaded by now; if one throws, the items file stays as it was.
  std::vector<DataRecord> records = buildItemRecords(items, fullness, inebriety, spleen);
  // Without the sentinel items the old file is kept and the reasons are printed. Nothing is
  // thrown, so the run goes on and can still count as successful.
  if (hasSentinelItems(records)) return writeCacheFile(kItemsFile, show(records));
  for (const std::string& line : itemErrorLines(records)) consoleLine(line);
}

void loadRecipes() {
  auto recipes = load_tsv_data_file<std::pair<std::string, DataRecord>>("concoctions.txt", recipeRow);
  writeCacheFile(kRecipesFile, show(recipes));
}

void loadSemirares() {
  std::vector<std::string> names =
      parseSemirares(load_data_file(std::string(kDraxmereSourceFileUrl), dataMirrorUrl("Draxmere.java")));
  // As with the items, an incomplete list is only reported and does not fail the run.
  if (!hasAllTheRave(names)) return consoleLine("Error parsing semirares!");
  writeCacheFile(kSemiraresFile, show(names));
}

void loadChoiceSpoilers() {
  // Download and parse finish before writeCacheFile is entered, so a failure in either leaves the
  // old file alone.
  writeCacheFile(kChoiceSpoilersFile, show(parseChoiceSpoilers(userScript("68727"))));
}

void loadPulverizeGroups() {
  writeCacheFile(kPulverizeGroupsFile, show(parsePulverizeGroups(userScript("67792"))));
}

void loadFaxbotMonsterList() {
  std::string xml =
      load_data_file(std::string(kFaxbotService) + "/faxbot/faxbot.xml", dataMirrorUrl("faxbot.xml"));
  writeCacheFile(kFaxbotMonsterListFile, show(parseFaxbotMonsters(xml)));
}

void copyDataFile(std::string_view name, std::string_view target) {
  // The body is stored as downloaded, with no parsing or check of its content.
  writeCacheFile(target, fetch_data_file(name));
}

}  // namespace

void load_all_data_files() {
  loadItems();
  loadRecipes();
  loadSemirares();
  loadChoiceSpoilers();
  loadPulverizeGroups();
  loadFaxbotMonsterList();
  copyDataFile("modifiers.txt", kModifiersFile);
  copyDataFile("equipment.txt", kEquipmentFile);
}

}  // namespace tarnwick

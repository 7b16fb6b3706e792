/*
 * Reads and writes whole text maps as files in the state directory, with show producing the text
 * that read_maybe takes back. Both directions check the file name before a path is built from it.
 */
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/console.hpp"
#include "core/read.hpp"
#include "core/safe_file.hpp"
#include "core/show.hpp"
#include "core/util.hpp"
#include "game/state.hpp"

namespace tarnwick {

namespace {

// A plain file name: no path separator (or NUL) can make it name a file outside its directory.
void checkPlainFileName(const std::string& fileName) {
  // The explicit length 3 keeps the NUL in the search set; without it the view would end after the
  // backslash.
  if (fileName.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    throw UserError("Refusing a state file name with a path separator: " + showString(fileName));
}

}  // namespace

StateMap readMapFromFile(const std::string& fileName) {
  checkPlainFileName(fileName);
  std::string path = getFilePath("state", fileName);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Only a file that is really absent reads as empty. One that exists but cannot be opened is an
    // error, so a caller does not take it for an empty map.
    if (!std::filesystem::exists(path)) {
      consoleLine("State file " + path + " does not already exist.");
      return {};
    }
    throw UserError("Cannot read state file " + path);
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw UserError("Cannot read state file " + path);
  std::optional<StateMap> map = read_maybe<StateMap>(text);
  if (!map) throw UserError("State file " + path + " does not hold a map of texts");
  return std::move(*map);
}

void writeMapToFile(const std::string& fileName, const StateMap& map) {
  checkPlainFileName(fileName);
  write_file_safely(getFilePath("state", fileName), getDirectoryPath("state"), show(map));
}

}  // namespace tarnwick

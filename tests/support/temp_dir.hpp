// A temporary directory for one test, removed with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes a file below the directory (creating parent folders) and gives its path.
  std::filesystem::path write(const std::string& relative, const std::string& content) const;
  // Reads a file below the directory; "" when it does not exist.
  std::string read(const std::string& relative) const;

 private:
  std::filesystem::path path_;
};

// The names of the entries of a directory, sorted (to see, say, that no journal lies beside a database).
std::vector<std::string> fileNamesIn(const std::filesystem::path& dir);

}  // namespace tarnwick::test

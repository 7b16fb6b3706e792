// A temporary directory for one test, removed with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string>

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

}  // namespace tarnwick::test

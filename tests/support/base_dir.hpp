// A temporary base directory named by TARNWICK_DIRECTORY for the life of the object; the earlier value
// (or its absence) is put back afterwards. Make it before any thread that reads the environment starts.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace tarnwick::test {

class ScopedBaseDir {
 public:
  ScopedBaseDir() {
    if (const char* old = getenv("TARNWICK_DIRECTORY")) old_ = old;
    setenv("TARNWICK_DIRECTORY", dir_.path().c_str(), 1);
  }
  ~ScopedBaseDir() {
    if (old_)
      setenv("TARNWICK_DIRECTORY", old_->c_str(), 1);
    else
      unsetenv("TARNWICK_DIRECTORY");
  }
  ScopedBaseDir(const ScopedBaseDir&) = delete;
  ScopedBaseDir& operator=(const ScopedBaseDir&) = delete;

  // The base directory, ending in "/".
  std::string path() const { return dir_.path().string() + "/"; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::optional<std::string> old_;
};

}  // namespace tarnwick::test

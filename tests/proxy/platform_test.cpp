#include "proxy/platform.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so callers may poll before it exists.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Platform, NameAndSocketWrapper) {
  EXPECT_EQ(platform_name(), "linux");
  EXPECT_EQ(withSocketsDo([] { return 42; }), 42);
}

TEST(LaunchBrowser, RunsTheXdgOpenCommand) {
  std::vector<std::string> commands;
  launch_browser(18481, [&](const std::string& command) { commands.push_back(command); });
  EXPECT_EQ(commands, std::vector<std::string>{"xdg-open http://localhost:18481/"});
}

// Children of this process that have ended but were not reaped.
int zombieChildren() {
  int zombies = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Entries without a readable stat file, such as non-process ones or a process that has just
    // ended, are skipped.
    if (!std::getline(stat, line)) continue;
    // The command name sits in parentheses and may itself contain spaces or ")". In "7 (a) b) Z 5"
    // the last ")" is the one before state Z and parent 5.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == getpid() && state == 'Z')
      ++zombies;
  }
  return zombies;
}

template <typename P>
bool waitFor(P&& condition, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(LaunchBrowser, StartsTheShellWithoutWaitingAndReapsIt) {
  // A stand-in xdg-open, found first on PATH, that records its argument only once the test lets it go
  // (or after ten seconds): a launch that waited for it would return with the mark already there.
  TempDir dir;
  const fs::path marker = dir.path() / "opened";
  const fs::path release = dir.path() / "release";
  const fs::path fake =
      dir.write("bin/xdg-open", "#!/bin/sh\ni=0\nwhile [ ! -e '" + release.string() +
                                    "' ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\n"
                                    "echo \"$1\" > '" +
                                    marker.string() + "'\n");
  fs::permissions(fake, fs::perms::owner_all);
  const char* oldPath = std::getenv("PATH");
  const std::string savedPath = oldPath ? oldPath : "";
  setenv("PATH", ((dir.path() / "bin").string() + ":" + savedPath).c_str(), 1);

  launch_browser(18481);
  setenv("PATH", savedPath.c_str(), 1);

  EXPECT_FALSE(fs::exists(marker)) << "launch_browser waited for the command";
  dir.write("release", "");
  // The shell creates the file before echo fills it, so the wait compares the content, newline
  // included, instead of testing for existence.
  ASSERT_TRUE(waitFor([&] { return readFile(marker) == "http://localhost:18481/\n"; }, 15000ms));
  EXPECT_TRUE(waitFor([] { return zombieChildren() == 0; }, 5000ms));
}

}  // namespace
}  // namespace tarnwick

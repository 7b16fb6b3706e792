/*
 * Tests write_file_safely by the files it leaves and the lines it prints: the target holds the
 * text plus a newline, and no temp file stays behind. Failures are provoked with real file system
 * conditions: a rename across devices, a directory as target and a missing temp directory.
 * Captured output tells a silent success from a fallback to direct writing.
 */
#include "core/safe_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/console_capture.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::vector<std::string> tempFilesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("temp-file", 0) == 0) names.push_back(name);
  }
  return names;
}

// Binary mode keeps the bytes as written. A file that cannot be opened reads as empty.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using test::printedBy;

TEST(WriteFileSafely, WritesNewAndReplacesExisting) {
  TempDir dir;
  const std::string target = (dir.path() / "chat-state.txt").string();
  // Each case replaces the one before, so the empty text must leave a lone newline. The explicit
  // length keeps the NUL in the last text.
  const std::string cases[] = {"first version", "", "second\nversion with\nlines", std::string("\0\xff", 2)};
  for (const auto& text : cases) {
    std::string printed = printedBy([&] { write_file_safely(target, dir.path().string(), text); });
    EXPECT_EQ(readFile(target), text + "\n");
    EXPECT_EQ(printed, "");
    EXPECT_TRUE(tempFilesIn(dir.path()).empty());
  }
}

TEST(WriteFileSafely, SkipsAnExistingTempFile) {
  TempDir dir;
  // Occupies a temp name built from this process's id; the write has to use another name and leave
  // this file alone.
  const std::string taken = "temp-file" + std::to_string(getpid()) + ".tmp";
  dir.write(taken, "someone else's");
  write_file_safely((dir.path() / "data.txt").string(), dir.path().string(), "x");
  EXPECT_EQ(dir.read("data.txt"), "x\n");
  EXPECT_EQ(dir.read(taken), "someone else's");
  EXPECT_EQ(tempFilesIn(dir.path()), std::vector<std::string>{taken});
}

TEST(WriteFileSafely, FailedRenameFallsBackToDirectWrite) {
  // A rename across file systems fails, as a move to another volume does.
  TempDir targetDir;
  const fs::path shm = "/dev/shm";
  struct stat a {
  }, b{};
  // On one device the rename would succeed and the fallback would never run, so the test is
  // skipped.
  if (stat(shm.c_str(), &a) != 0 || stat(targetDir.path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "needs /dev/shm on another file system than " << targetDir.path();
  const fs::path tempDir = shm / ("tarnwick-platform-test-" + std::to_string(getpid()));
  fs::create_directories(tempDir);
  // The old text is longer than the new one, so a direct write that failed to truncate would leave
  // a visible tail.
  const std::string target = targetDir.write("data.txt", "old contents that are longer").string();

  std::string printed = printedBy([&] { write_file_safely(target, tempDir.string(), "new"); });
  EXPECT_EQ(readFile(target), "new\n");
  EXPECT_TRUE(tempFilesIn(tempDir).empty());
  fs::remove_all(tempDir);

  const std::string first = "windows file write error: rename ";
  ASSERT_EQ(printed.rfind(first, 0), 0u) << printed;
  size_t lineEnd = printed.find('\n');
  EXPECT_NE(printed.substr(0, lineEnd).find("Invalid cross-device link"), std::string::npos) << printed;
  // The rest must match exactly, so nothing may be printed after the second line.
  EXPECT_EQ(printed.substr(lineEnd + 1), "  perfoming an unsafe non-atomic write instead\n");
}

// The replacement fails first and prints both lines, then the direct write fails and raises. The
// temp file must be gone even on this path.
TEST(WriteFileSafely, FailedFallbackRaisesAndLeavesNoTempFile) {
  TempDir dir;
  dir.write("target/inside.txt", "keep");  // a non-empty directory can neither be replaced nor written
  const std::string target = (dir.path() / "target").string();
  std::string printed = printedBy(
      [&] { EXPECT_THROW(write_file_safely(target, dir.path().string(), "text"), std::system_error); });
  EXPECT_EQ(printed.rfind("windows file write error: ", 0), 0u) << printed;
  EXPECT_NE(printed.find("\n  perfoming an unsafe non-atomic write instead\n"), std::string::npos) << printed;
  EXPECT_TRUE(tempFilesIn(dir.path()).empty());
  EXPECT_EQ(dir.read("target/inside.txt"), "keep");
}

// Without its directory the temp file cannot be created, so the call raises before any fallback:
// nothing is printed and the old content stays.
TEST(WriteFileSafely, MissingTempDirectoryRaisesWithoutLines) {
  TempDir dir;
  const std::string target = dir.write("data.txt", "old").string();
  std::string printed = printedBy([&] {
    EXPECT_THROW(write_file_safely(target, (dir.path() / "missing").string(), "new"), std::system_error);
  });
  EXPECT_EQ(printed, "");
  EXPECT_EQ(readFile(target), "old");
}

TEST(WriteFileSafely, ConcurrentWritersLeaveOneWholeVersion) {
  TempDir dir;
  const std::string target = (dir.path() / "data.txt").string();
  // Versions differing in letter and length make a mixed or shortened file recognisable.
  const std::string versionA(20000, 'a'), versionB(30000, 'b');
  // Written before the reader starts, because a missing target would read as empty and count as
  // torn.
  write_file_safely(target, dir.path().string(), versionA);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      std::string seen = readFile(target);
      if (seen != versionA + "\n" && seen != versionB + "\n") ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      // The four threads replace the target 200 times in all and share one process id, so their
      // temp files must not collide.
      for (int i = 0; i < 50; ++i)
        write_file_safely(target, dir.path().string(), w % 2 ? versionA : versionB);
    });
  for (auto& t : writers) t.join();
  // Set only after the writers are joined, so the reader keeps checking through the last
  // replacement.
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_TRUE(tempFilesIn(dir.path()).empty());
}

}  // namespace
}  // namespace tarnwick

/*
 * Checks reading and writing of chat state maps as text files in the state directory. Files hold
 * one map in fromList notation and a newline, and must read back as the same map. A missing file
 * gives an empty map and a message, while a malformed file or a name with a path separator throws.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "game/state.hpp"
#include "support/base_dir.hpp"
#include "support/session_test.hpp"

namespace tarnwick {
namespace {

using test::failureText;

using ChatStateFile = test::SessionTest;

TEST_F(ChatStateFile, MissingChatStateFileReadsEmptyAndSaysSo) {
  StateMap map;
  std::string out = captured([&] { map = readMapFromFile("chat-Tester.state"); });
  EXPECT_EQ(out, "State file " + base.path() + "state/chat-Tester.state does not already exist.\n");
  EXPECT_TRUE(map.empty());
}

TEST_F(ChatStateFile, ChatStateFilesRoundTrip) {
  writeMapToFile("chat-empty.state", {});
  // An empty map is still written out, so its file differs from a missing one.
  EXPECT_EQ(base.dir().read("state/chat-empty.state"), "fromList []\n");
  EXPECT_TRUE(readMapFromFile("chat-empty.state").empty());

  // Bytes outside ASCII are written as decimal escapes, so C3 A9 becomes \195\169.
  StateMap map{{"seen", "12"}, {"last", "x"}, {"odd \"q\"\n", "caf\xc3\xa9\\"}};
  writeMapToFile("chat-Tester.state", map);
  EXPECT_EQ(base.dir().read("state/chat-Tester.state"),
            "fromList [(\"last\",\"x\"),(\"odd \\\"q\\\"\\n\",\"caf\\195\\169\\\\\"),(\"seen\",\"12\")]\n");
  EXPECT_EQ(readMapFromFile("chat-Tester.state"), map);
  // Catches leftovers of writing, such as a temporary file with another extension.
  for (const auto& entry : std::filesystem::directory_iterator(base.path() + "state"))
    EXPECT_EQ(entry.path().extension(), ".state") << entry.path();
}

TEST_F(ChatStateFile, ChatStateFileThatIsNotAMapFails) {
  // The value 1 has no quotes, so it is not a string.
  base.dir().write("state/chat-bad.state", "fromList [(\"a\",1)]\n");
  // Searching backwards from position 0 matches only at the start, so this tests the prefix.
  EXPECT_EQ(failureText([&] { readMapFromFile("chat-bad.state"); }).rfind("user error (State file ", 0), 0u);
}

TEST_F(ChatStateFile, FileNamesWithPathSeparatorsAreRefused) {
  for (const char* name : {"chat-../../escape.state", "chat-a/b.state", "chat-a\\b.state"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(failureText([&] { writeMapToFile(name, {{"a", "b"}}); }).rfind("user error (Refusing", 0), 0u);
    EXPECT_EQ(failureText([&] { readMapFromFile(name); }).rfind("user error (Refusing", 0), 0u);
  }
  EXPECT_FALSE(std::filesystem::exists(base.path() + "escape.state"));
}

}  // namespace
}  // namespace tarnwick

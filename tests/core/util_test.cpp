#include "core/util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/regex.hpp"
#include "core/show.hpp"
#include "core/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick {
namespace {

using namespace std::string_literals;
using Groups = std::vector<std::vector<std::string>>;

TEST(Util, VersionAndUserAgent) {
  EXPECT_EQ(tarnwick_version, "3.0-rc6-beta");
  EXPECT_EQ(tarnwick_user_agent, "tarnwick/3.0-rc6-beta");
}

TEST(Util, Md5Hex) {
  EXPECT_EQ(md5hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(md5hex("\xe9\0\xff"s), "b50f47464d700373b71c1c38b947531c");
}

TEST(Util, SessionIds) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {std::nullopt, std::nullopt},
      {"a=1; PHPSESSID=abc123", md5hex("abc123")},
      {"PHPSESSID=abc123; b=2", md5hex("abc123")},
      {"PHPSESSID=ab-cd", md5hex("ab")},
      {"XPHPSESSID=abc123", md5hex("abc123")},  // the pattern is not anchored
      {"PHPSESSID=abc; PHPSESSID=def", std::nullopt},
      {"PHPSESSID=ABC", std::nullopt},
      {"PHPSESSID=Abc", std::nullopt},
      {"PHPSESSID=", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [cookie, expected] : cases) EXPECT_EQ(getSessionId(cookie), expected) << show(cookie);
}

// More cookie texts than are remembered at once, from several threads: each gets its own id.
TEST(Util, SessionIdsOfManyCookiesFromManyThreads) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        std::string value = "s" + std::to_string((i * 3 + t) % 150);
        if (getSessionId("a=1; PHPSESSID=" + value) != md5hex(value)) ++wrong;
        if (getSessionId("PHPSESSID=" + value + "; PHPSESSID=x")) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

struct RegexCase {
  std::string pattern;
  std::string text;
  Groups expected;
};

TEST(Util, MatchRegexGroups) {
  const std::string marker = "<div style='overflow: auto'><center><table";
  const std::string box = "^(.+)(<div style='overflow: auto'><center><table)(.+)(</body></html>)(.*)$";
  const std::vector<RegexCase> cases = {
      {"(a|ab)", "abab", {{"ab"}, {"ab"}}},  // longest, not first alternative
      {"([0-9]+)-([a-z]*)", "1-a 22- 3-bc", {{"1", "a"}, {"22", ""}, {"3", "bc"}}},
      {"(x)|(y)", "yx", {{"", "y"}, {"x", ""}}},  // groups not taking part give ""
      {"a(.*)b", "a1\n2b", {}},                   // "." does not match a line feed
      {"a([^x]*)b", "a1\n2b", {}},                // nor does a negated class
      {"(.+)", "ab\ncd", {{"ab"}, {"cd"}}},       // no match crosses a line feed
      {"^(b)$", "ab\nb\nb c", {{"b"}}},           // "^" and "$" at every line
      {"^([a-z])", "x\ny", {{"x"}, {"y"}}},
      {"b(c)", "abcbc", {{"c"}, {"c"}}},
      {"(a*)", "baaa", {{""}, {"aaa"}, {""}}},  // empty matches advance
      {"(\xe9+)",
       "a\xe9\xe9"
       "b",
       {{"\xe9\xe9"}}},
      {"(b)", "a\0b"s, {{"b"}}},
      {"no groups", "no groups here", {{}}},
      {box,
       "<html>HEAD" + marker + ">X" + marker + ">Y</body></html>T</body></html>",
       {{"<html>HEAD" + marker + ">X", marker, ">Y</body></html>T", "</body></html>", ""}}},
      {box, marker + ">X</body></html>", {}},  // g1 needs a character before the marker
      {box, "a\n<p>" + marker + ">X</body></html>\nz", {{"<p>", marker, ">X", "</body></html>", ""}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchRegexGroups(c.pattern, c.text), c.expected) << c.pattern << " on " << showString(c.text);
    EXPECT_EQ(matchRegexGroups(Regex(c.pattern), c.text), c.expected) << c.pattern;
  }
}

TEST(Util, BadPatternIsAnInternalError) {
  EXPECT_THROW(matchRegexGroups("(", "x"), InternalError);
  EXPECT_THROW(Regex("a{2,1}"), InternalError);
}

TEST(Util, CachedRegexCompilesOnce) { EXPECT_EQ(cachedRegex("a(b)c").get(), cachedRegex("a(b)c").get()); }

TEST(Util, MatchRegexGroupsFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      std::string pattern = "k" + std::to_string(t % 3) + "=([0-9]+)";
      std::string text = "k0=1 k1=22 k2=333 k0=4444";
      for (int i = 0; i < 200; ++i) {
        if (matchRegexGroups(pattern, text).empty()) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Util, ReadE) {
  EXPECT_EQ(read_e("12"), 12);
  EXPECT_EQ(read_e(" (-3)\n"), -3);
  try {
    read_e("12 ");
    FAIL() << "read_e accepted a trailing blank";
  } catch (const UserError& e) {
    EXPECT_STREQ(e.what(), R"(user error (read_e error: for type Maybe Integer: ("12 ",Nothing)))");
  }
}

TEST(Util, DecodeQueryParams) {
  const std::vector<std::pair<std::string, std::optional<Params>>> cases = {
      {"http://h/p?a=1&b=x+y%21", Params{{"a", "1"}, {"b", "x y!"}}},
      {"/p", std::nullopt},
      {"/p?", Params{}},
      {"/p?a", Params{{"a", ""}}},
      {"/p?a=b=c", Params{{"a", "b=c"}}},
      {"/p?a=1&&b=2&", Params{{"a", "1"}, {"", ""}, {"b", "2"}}},
      {"/p?n%61me=%e9%2B", Params{{"name", "\xe9+"}}},
      {"/p?a=1#frag", Params{{"a", "1"}}},
  };
  for (const auto& [uri, expected] : cases) EXPECT_EQ(decodeQueryParams(mkUri(uri)), expected) << uri;
}

TEST(Util, ParamsForLogHidesEveryPasswordValueOnly) {
  const std::vector<std::pair<Params, Params>> cases = {
      {{{"loginname", "Al"}, {"password", "s3cret"}, {"x", "1"}},
       {{"loginname", "Al"}, {"password", "..."}, {"x", "1"}}},
      {{{"password", ""}, {"password", "again"}}, {{"password", "..."}, {"password", "..."}}},
      // Only the field named exactly "password"; other names and values stay.
      {{{"Password", "a"}, {"newpassword", "b"}, {"note", "password"}},
       {{"Password", "a"}, {"newpassword", "b"}, {"note", "password"}}},
      {{}, {}},
  };
  for (const auto& [params, shown] : cases) EXPECT_EQ(paramsForLog(params), shown) << show(params);
  EXPECT_EQ(paramsForLog(std::optional<Params>()), std::nullopt);
  EXPECT_EQ(paramsForLog(std::optional<Params>(Params{{"password", "p"}})), (Params{{"password", "..."}}));
}

TEST(Util, MkUri) {
  EXPECT_EQ(showUri(mkUri("/api.php?what=status")), "/api.php?what=status");
  EXPECT_EQ(mkUri("http://game.example:8080/main.php").port_number(), 8080);
  EXPECT_THROW(mkUri("http://h/p?a[b]=1"), UserError);
  EXPECT_THROW(mkUri("a b"), UserError);
}

// Sets environment variables for one test and puts the old values back afterwards.
class EnvTest : public ::testing::Test {
 protected:
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) saved_[name] = getEnvSetting(name);
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  ~EnvTest() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  test::TempDir dir_;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

using DirectoryPath = EnvTest;

TEST_F(DirectoryPath, FromTarnwickDirectory) {
  std::string base = (dir_.path() / "data").string();
  const std::vector<std::pair<std::string, std::string>> types = {{"detailed log", "logs/detailed/"},
                                                                  {"log", "logs/"},
                                                                  {"sqlite3 log", "logs/raw/"},
                                                                  {"state", "state/"}};
  for (const std::string& setting : {base, base + "/"}) {
    set("TARNWICK_DIRECTORY", setting);
    for (const auto& [type, sub] : types) {
      std::string path = getDirectoryPath(type);
      EXPECT_EQ(path, base + "/" + sub) << setting;
      EXPECT_TRUE(std::filesystem::is_directory(path)) << path;
    }
  }
  EXPECT_EQ(getFilePath("state", "character-x.state.sqlite3"), base + "/state/character-x.state.sqlite3");
}

TEST_F(DirectoryPath, PerUserDataDirectory) {
  set("TARNWICK_DIRECTORY", std::nullopt);
  set("XDG_DATA_HOME", (dir_.path() / "xdg").string());
  EXPECT_EQ(getDirectoryPath("log"), (dir_.path() / "xdg/tarnwick/logs/").string());
  set("XDG_DATA_HOME", std::nullopt);
  set("HOME", (dir_.path() / "home").string());
  EXPECT_EQ(getDirectoryPath("state"), (dir_.path() / "home/.local/share/tarnwick/state/").string());
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "home/.local/share/tarnwick/state"));
}

TEST_F(DirectoryPath, UnknownTypeFails) {
  set("TARNWICK_DIRECTORY", dir_.path().string());
  try {
    getDirectoryPath("logs");
    FAIL() << "unknown type accepted";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "InternalError \"Invalid directory path type: logs\"");
  }
}

class DoQuery : public EnvTest {
 protected:
  void SetUp() override {
    set("TARNWICK_DIRECTORY", dir_.path().string());
    db_ = openSqliteDb("state", "test.sqlite3");
  }
  Db db_;
};

TEST_F(DoQuery, ConvertsColumnsAndBindsParameters) {
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "state/test.sqlite3"));
  doQuery_(db_, "CREATE TABLE t(k TEXT, v)", {});
  std::string bytes = "a\0\xe9\"b"s;
  doQuery_(db_, "INSERT INTO t VALUES(?, ?)", {"text", bytes});
  doQuery_(db_, "INSERT INTO t VALUES(?, ?)", {"null", std::nullopt});
  doQuery_(db_, "INSERT INTO t VALUES('int', -5), ('big', 9007199254740993)", {});
  auto rows = doQuery(db_, "SELECT k, v FROM t ORDER BY rowid", {});
  std::vector<DbRow> expected = {
      {"text", bytes}, {"null", std::nullopt}, {"int", "-5"}, {"big", "9007199254740993"}};
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(doQuery(db_, "SELECT v FROM t WHERE k = ?", {"int"}), std::vector<DbRow>{{"-5"}});
}

TEST_F(DoQuery, RealColumnPrintsAndFails) {
  doQuery_(db_, "CREATE TABLE t(v)", {});
  doQuery_(db_, "INSERT INTO t VALUES(3.5)", {});
  for (std::string sql : {"SELECT v FROM t", "SELECT x'00'"}) {
    testing::internal::CaptureStdout();
    try {
      doQuery(db_, sql, {});
      ADD_FAILURE() << "no failure for " << sql;
    } catch (const InternalError& e) {
      EXPECT_STREQ(e.what(), "InternalError \"Unexpected database contents\"");
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "db exception: InternalError \"Unexpected database contents\"\n  for query: " + sql + "\n");
  }
}

TEST_F(DoQuery, SqliteErrorPrintsAndFails) {
  testing::internal::CaptureStdout();
  EXPECT_THROW(doQuery(db_, "SELECT * FROM missing", {}), SqliteError);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "db exception: SQLite error in prepare: SQL logic error: no such table: missing\n"
            "  for query: SELECT * FROM missing\n");
  doQuery_(db_, "CREATE TABLE u(k TEXT UNIQUE)", {});
  doQuery_(db_, "INSERT INTO u VALUES('a')", {});
  testing::internal::CaptureStdout();
  EXPECT_THROW(doQuery_(db_, "INSERT INTO u VALUES('a')", {}), SqliteError);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "db exception: SQLite error in step: constraint failed: UNIQUE constraint failed: u.k\n"
            "  for query: INSERT INTO u VALUES('a')\n");
}

}  // namespace
}  // namespace tarnwick

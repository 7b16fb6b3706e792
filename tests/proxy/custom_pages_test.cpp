// The custom pages on a fake game session: real Lua instances in the session's cache, a real state
// database, the printer script and the log directory in temp directories.
#include "proxy/custom_pages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/show.hpp"
#include "lua/lua_instance.hpp"
#include "support/marking_script.hpp"
#include "support/session_test.hpp"

namespace tarnwick::test {
namespace {

using ::testing::ElementsAre;

const char* kAutomation = "setting: run automation scripts";
const Headers kHtmlHeaders = {{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}};

// Runs the page handlers directly on the fake session, with the process working inside a temp
// directory. That directory serves both as the source of the Lua scripts and as the place where
// the marking scripts leave their files.
class CustomPagesTest : public SessionTest {
 protected:
  // The scripts must exist under the relative path scripts/ before any test asks for them, so they
  // are written first and the working directory is switched afterwards. The previous directory is
  // captured in the initializer, before the switch.
  CustomPagesTest() : oldCwd_(std::filesystem::current_path()) {
    work_.write(
        "scripts/printer.lua",
        "return function(a) return '[printer ' .. a.path .. ' ' .. a.raw_input_params .. ']' .. a.text end");
    work_.write("scripts/one.lua", instanceMarkingScript("one", "return function(a) return a.text end"));
    work_.write("scripts/two.lua", instanceMarkingScript("two", "return function(a) return a.text end"));
    std::filesystem::current_path(work_.path());
    StateMaps maps;
    // "other" is a bystander entry that lets tests see that changing one setting leaves its
    // neighbours alone.
    maps.character = {{kAutomation, "yes"}, {"other", "1"}};
    load(maps);
  }
  ~CustomPagesTest() override {
    // Cached instances hold contexts of the session, which holds the cache: let them go explicitly.
    session.session().luaCache->write({});
    std::error_code ignored;
    // This body runs before work_ is destroyed, so the process has left the temp directory by the
    // time it goes away. The error_code overload keeps a failed switch from throwing out of a
    // destructor.
    std::filesystem::current_path(oldCwd_, ignored);
  }

  // Runs an empty action on the cached instance of the script.
  void useInstance(const std::string& script) {
    // The action ignores its lua_State and returns no results, so the only visible effects are
    // those of fetching the instance: setup on first use, reuse later. The cache key is the script
    // path together with "printer".
    LuaCallResult result = withLuaInstance("printer", "scripts/" + script, ref(),
                                           [](lua_State*) { return LuaCallResult(LuaResults{}); });
    ASSERT_TRUE(std::holds_alternative<LuaResults>(result));
  }
  // A marking file gains one "x" per event, so its length is the count: "xx" in a setup file means
  // two setups, and an empty string means none.
  std::string marks(const std::string& file) const { return work_.read(file); }

  StateMap character() const { return session.loadedState()->second.character; }

  TempDir work_;
  std::filesystem::path oldCwd_;
};

TEST_F(CustomPagesTest, ClearingTheScriptCacheClosesTheInstancesAndLiftsTheBlock) {
  // Three uses of two scripts: the second use of one.lua must find the cached instance, so its
  // setup file holds a single "x" and the cache holds two entries.
  useInstance("one.lua");
  useInstance("two.lua");
  useInstance("one.lua");
  EXPECT_EQ(marks("setup-one.txt"), "x");
  ASSERT_EQ(session.session().luaCache->read().size(), 2u);
  // A call still running on an instance keeps it alive until that call ends.
  std::shared_ptr<LuaInstanceEntry> running =
      session.session().luaCache->read().at({"scripts/two.lua", "printer"});
  // Raised by hand so that the page has a block to lift; the check after the call expects it to be
  // false again.
  refLuaScriptingBlocked(ref()) = true;

  HttpResponse answer = clearScriptCache(ref(), mkUri("/custom-clear-lua-script-cache?pwd=pwdtoken"),
                                         {{"pwd", "pwdtoken"}}, std::nullopt);
  EXPECT_EQ(answer.code, (StatusCode{2, 0, 0}));
  EXPECT_EQ(answer.reason, "");
  EXPECT_EQ(answer.headers, kHtmlHeaders);
  EXPECT_EQ(answer.body, "Cleared Lua script cache.");
  EXPECT_TRUE(session.session().luaCache->read().empty());
  EXPECT_FALSE(refLuaScriptingBlocked(ref()).load());
  // The cache held the last reference to one.lua's instance, so emptying it closes that instance
  // at once. The two.lua instance is still held by the local pointer and closes only when that is
  // reset.
  EXPECT_EQ(marks("closed-one.txt"), "x");
  EXPECT_EQ(marks("closed-two.txt"), "");
  running.reset();
  EXPECT_EQ(marks("closed-two.txt"), "x");

  // The next call sets a fresh instance up from the script file.
  useInstance("one.lua");
  // A second "x" shows that one.lua was set up again instead of being revived. two.lua was not
  // used after the clearing, so its count stays at one.
  EXPECT_EQ(marks("setup-one.txt"), "xx");
  EXPECT_EQ(marks("setup-two.txt"), "x");
}

TEST_F(CustomPagesTest, TheSettingsActionSetsOrRemovesOneValue) {
  struct Case {
    Params allParams;
    // An empty optional means the name is gone from the map, which is different from being present
    // with an empty text.
    std::optional<std::string> value;  // of the automation setting afterwards
  };
  const std::string name = kAutomation;
  // An empty value removes the entry, while a missing value, name or stateset, like a missing
  // action, leaves it at "yes".
  const Case cases[] = {
      {{}, "yes"},
      {{{"pwd", "pwdtoken"}}, "yes"},
      {{{"action", "set state"}, {"stateset", "character"}, {"name", name}, {"value", "no"}}, "no"},
      {{{"action", "set state"}, {"stateset", "character"}, {"name", name}, {"value", ""}}, std::nullopt},
      {{{"action", "set state"}, {"stateset", "character"}, {"name", name}}, "yes"},
      {{{"action", "set state"}, {"name", name}, {"value", "no"}}, "yes"},
      {{{"action", "set state"}, {"stateset", "character"}, {"value", "no"}}, "yes"},
      // The first of a name counts (a query parameter comes before the form's).
      {{{"value", "later"},
        {"action", "set state"},
        {"stateset", "character"},
        {"name", name},
        {"value", "no"}},
       "later"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(show(c.allParams));
    StateMaps maps;
    maps.character = {{kAutomation, "yes"}, {"other", "1"}};
    // Reloaded for each case, since an earlier one may have changed or removed the setting.
    load(maps);
    customSettingsAction(ref(), mkUri("/custom-settings"), c.allParams, std::nullopt);
    StateMap now = character();
    EXPECT_EQ(now.count(name) ? std::optional<std::string>(now.at(name)) : std::nullopt, c.value);
    EXPECT_EQ(now.at("other"), "1");
  }
}

TEST_F(CustomPagesTest, ASettingChangeIsStoredInTheStateDatabase) {
  const Params set = {
      {"action", "set state"}, {"stateset", "character"}, {"name", kAutomation}, {"value", "no"}};
  customSettingsAction(ref(), mkUri("/custom-settings"), set, std::nullopt);
  // ElementsAre compares the whole table, so the change must also store the turn count row and
  // nothing more.
  EXPECT_THAT(tableRows("character"),
              ElementsAre(std::pair<std::string, std::string>{kAutomation, "no"},
                          std::pair<std::string, std::string>{"turnsplayed last state change", "100"}));
  Params unset = set;
  // Relies on "value" being the last parameter of the set request. The removal deletes the row of
  // the setting but keeps the turn count row.
  unset.back().second = "";
  customSettingsAction(ref(), mkUri("/custom-settings"), unset, std::nullopt);
  EXPECT_THAT(tableRows("character"),
              ElementsAre(std::pair<std::string, std::string>{"turnsplayed last state change", "100"}));
  // Another stored set works the same way.
  customSettingsAction(ref(), mkUri("/custom-settings"),
                       {{"action", "set state"}, {"stateset", "day"}, {"name", "meat"}, {"value", "3"}},
                       std::nullopt);
  // The day table gets just the new entry; no turn count row appears here as it does for the
  // character.
  EXPECT_THAT(tableRows("day_3_5"), ElementsAre(std::pair<std::string, std::string>{"meat", "3"}));
}

TEST_F(CustomPagesTest, UnknownActionsAndStateSetsFail) {
  struct Case {
    Params allParams;
    std::string failure;
  };
  // Names are matched exactly, so "Set state" and "Day" fail on their capitals. An empty action is
  // an error too, unlike an absent one, which does nothing.
  const Case cases[] = {
      {{{"action", "reset"}}, "InternalError \"Custom settings action not recognized: reset\""},
      {{{"action", "Set state"}, {"stateset", "character"}, {"name", "x"}, {"value", "1"}},
       "InternalError \"Custom settings action not recognized: Set state\""},
      {{{"action", ""}}, "InternalError \"Custom settings action not recognized: \""},
      {{{"action", "set state"}, {"stateset", "Day"}, {"name", "x"}, {"value", "1"}},
       "InternalError \"Invalid state table type: Day\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(show(c.allParams));
    // Goes through the whole page, not just the action, to show that the failure reaches the
    // caller instead of becoming a page.
    EXPECT_EQ(
        failureText([&] { customSettingsPage(ref(), mkUri("/custom-settings"), c.allParams, std::nullopt); }),
        c.failure);
  }
  // One check after the loop is enough, because no case may change the state.
  EXPECT_EQ(character().at(kAutomation), "yes");
}

TEST_F(CustomPagesTest, TheSettingsPageIsThePrinterScriptsPageOnThePlaceholder) {
  Uri uri = mkUri("/custom-settings?pwd=pwdtoken&action=set+state");
  Params form = {{"stateset", "character"}, {"name", kAutomation}, {"value", "no"}};
  // Query parameters first, then the form's, the order in which a handler receives them.
  Params all = {{"pwd", "pwdtoken"}, {"action", "set state"}};
  all.insert(all.end(), form.begin(), form.end());
  HttpResponse answer = customSettingsPage(ref(), uri, all, form);
  EXPECT_EQ(answer.code, (StatusCode{2, 0, 0}));
  EXPECT_EQ(answer.headers, kHtmlHeaders);
  // The script sees the query parameters and then the full list, so pwd and action appear twice: 2
  // + 5 = 7 pairs. Its path comes without the query, and the text it is given is "Empty page."
  EXPECT_EQ(
      answer.body,
      "[printer /custom-settings [(\"pwd\",\"pwdtoken\"),(\"action\",\"set state\"),(\"pwd\",\"pwdtoken\"),"
      "(\"action\",\"set state\"),(\"stateset\",\"character\"),(\"name\",\"setting: run automation "
      "scripts\"),"
      "(\"value\",\"no\")]]Empty page.");
  EXPECT_EQ(character().at(kAutomation), "no");

  answer = customSettingsPage(ref(), mkUri("/custom-settings"), {}, std::nullopt);
  EXPECT_EQ(answer.body, "[printer /custom-settings []]Empty page.");
}

TEST_F(CustomPagesTest, TheLogPageIsTheListingForThePwdAndWhich) {
  const std::string head =
      "<html><body>Click on a log to parse it. Parsing a log takes several minutes, and the format and "
      "features "
      "are still being developed.<table>\n";
  const std::string tail = "</table></body></html>";
  Uri uri = mkUri("/custom-logs?pwd=pwdtoken");
  HttpResponse answer = logListEntry(ref(), uri, {{"pwd", "pwdtoken"}}, std::nullopt);
  EXPECT_EQ(answer.code, (StatusCode{2, 0, 0}));
  EXPECT_EQ(answer.headers, kHtmlHeaders);
  EXPECT_EQ(answer.body, head + tail);

  { std::ofstream(getFilePath("sqlite3 log", "Tester-2.ascension-log.sqlite3")) << "x"; }
  // The row is built from the file name: Tester-2 splits into the name "Tester" and the link text
  // "2", and the whole of it becomes "which". The request's pwd is carried into the link.
  const std::string listing =
      head +
      "<tr><td>Tester</td><td><a href=\"custom-logs?which=Tester-2&pwd=pwdtoken\">2</a>"
      "</td></tr>\n" +
      tail;
  EXPECT_EQ(logListEntry(ref(), uri, {{"pwd", "pwdtoken"}}, std::nullopt).body, listing);
  // A "which" the listing does not show gives the listing.
  EXPECT_EQ(logListEntry(ref(), uri, {{"pwd", "pwdtoken"}, {"which", "../Tester-2"}}, std::nullopt).body,
            listing);
  // Well formed, but there is no log file of that name.
  EXPECT_EQ(logListEntry(ref(), uri, {{"pwd", "pwdtoken"}, {"which", "Tester-9"}}, std::nullopt).body,
            listing);
}

}  // namespace
}  // namespace tarnwick::test

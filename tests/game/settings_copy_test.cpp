/*
 * Checks the copy of the saved state that is kept inside the game's action bar document. Storing
 * fetches that document, replaces the copy under "tarnwick state" and sends the whole back, but
 * skips a copy that has not changed. Loading compares the copy's turn mark with the local one,
 * takes up the character, ascension and day sets in that order until one does not match, and
 * rewrites the three tables from memory. The fixture plays the server, so a test sets actionbar
 * before the call that fetches it.
 */
#include "game/settings_copy.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "game/state.hpp"
#include "support/session_test.hpp"

namespace tarnwick {
namespace {

namespace json = boost::json;
using test::FakePage;
using test::FakePageRequest;
using Rows = std::vector<std::pair<std::string, std::string>>;

// The spaces of the "for" value are plus signs in this address, while the store request carries
// the same value as a parameter with plain spaces.
const std::string kFetch = "/actionbar.php?action=fetch&for=tarnwick+3.0-rc6-beta+by+Velmar&format=json";

using test::failureText;

class SettingsCopy : public test::SessionTest {
 protected:
  // The sets hold one value each, plus a "fight." value in the day set that must never reach the
  // server copy. The quote in a"b exercises the escaping.
  SettingsCopy() {
    load(StateMaps{{{"r", "1"}},
                   {{"character", "Tester"}},
                   {{"setting: x", "yes"}},
                   {{"asc", "a\"b"}},
                   {{"meat", "3"}, {"fight.monster", "7"}}});
    // Parameters tell the two requests apart: a store has them, a fetch does not. The handler
    // captures this, so it answers with whatever actionbar holds at the time of the request.
    session.onPage([this](const FakePageRequest& r) {
      return FakePage{r.params ? "stored" : actionbar, ""};
    });
  }
  // The "bar" field of the store requests so far.
  std::vector<std::string> stores() {
    std::vector<std::string> bars;
    for (const auto& r : session.requests())
      if (r.params)
        for (const auto& [k, v] : *r.params)
          if (k == "bar") bars.push_back(v);
    return bars;
  }
  std::string actionbar = "{}";
};

// The copy of the fixture's state, as compact JSON.
const std::string kCopyJson =
    R"({"character":{"name":"Tester","state":"fromList [(\"setting: x\",\"yes\")]"},)"
    R"("ascension":{"ascension":"3","state":"fromList [(\"asc\",\"a\\\"b\")]"},)"
    R"("day":{"ascension-day":"3-5","state":"fromList [(\"meat\",\"3\")]"},)"
    R"("timestamp":{"turnsplayed":"100"}})";

TEST_F(SettingsCopy, CopyHoldsTheLastingSetsWithoutFightValues) {
  EXPECT_EQ(json::serialize(makeStateJSON(ref())), kCopyJson);
}

TEST_F(SettingsCopy, StoreKeepsTheDocumentAndReplacesTheOldCopy) {
  // The other members must come back in their order, with nested values and null intact; only the
  // spacing is lost. The old copy sits in the middle here, and the new one is expected at the end.
  actionbar = R"({"zeta":"1", "tarnwick state":{"old":"x"}, "alpha":{"n":[1,-2,"s"]}, "mid":null})";
  std::string out = captured([&] { storeStateJSON(ref()); });
  auto requests = session.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].kind, "get");
  EXPECT_EQ(requests[0].uri, kFetch);
  EXPECT_EQ(requests[0].params, std::nullopt);
  // The store is recorded as kind "get" too, although it carries parameters.
  EXPECT_EQ(requests[1].kind, "get");
  EXPECT_EQ(requests[1].uri, "/actionbar.php");
  std::string bar = R"({"zeta":"1","alpha":{"n":[1,-2,"s"]},"mid":null,"tarnwick state":)" + kCopyJson + "}";
  EXPECT_EQ(requests[1].params, (Params{{"action", "set"},
                                        {"for", "tarnwick 3.0-rc6-beta by Velmar"},
                                        {"format", "json"},
                                        {"bar", bar},
                                        {"pwd", "pwdtoken"}}));
  // The size printed is that of the whole bar document, not of the copy alone.
  EXPECT_EQ(out, "stored settings on server (" + std::to_string(bar.size()) + " bytes.)\n");
}

TEST_F(SettingsCopy, ChangeCheckSkipsUnchangedCopies) {
  RefType r = ref();
  storeStateJSON(r);
  // The copy is the same as the one just stored, so nothing is sent.
  storeStateJSON(r);
  setState(r, "day", "meat", "3");  // already that value
  // This does change the state, but fight values are not part of the copy, so the copy stays equal
  // and no store follows.
  setState(r, "day", "fight.monster", "8");
  EXPECT_EQ(stores().size(), 1u);
  // The first change that shows in the copy. setState itself triggers the second store, without a
  // call to storeStateJSON.
  setState(r, "day", "meat", "4");
  ASSERT_EQ(stores().size(), 2u);
  EXPECT_NE(stores()[1].find(R"(\"meat\",\"4\")"), std::string::npos);
  EXPECT_EQ(stores()[1].find("fight."), std::string::npos);
}

TEST_F(SettingsCopy, StoreRefusesAPageThatIsNotAnObject) {
  // Three ways to miss: a JSON array with elements, text that is not JSON, and valid JSON that is
  // a plain string.
  for (const char* page : {"[1,2]", "<html>maintenance</html>", "\"text\""}) {
    SCOPED_TRACE(page);
    actionbar = page;
    EXPECT_NE(failureText([&] { storeStateJSON(ref()); }), "no failure");
    EXPECT_TRUE(stores().empty());
    // A refused page leaves no record of a stored copy, so the attempt does not count as done.
    EXPECT_EQ(session.session().storedSettings->read(), std::nullopt);
  }
}

// The game's PHP sends an empty action bar as "[]": state writes store the copy into an empty document,
// and a login finds no copy in it.
TEST_F(SettingsCopy, AnEmptyArrayActionbarIsTheEmptyDocument) {
  // Only the empty array is taken as a document; the array with elements in the test above is
  // refused.
  actionbar = "[]";
  RefType r = ref();
  EXPECT_EQ(failureText([&] { setState(r, "day", "meat", "4"); }), "no failure");
  ASSERT_EQ(stores().size(), 1u);
  EXPECT_EQ(stores()[0], R"({"tarnwick state":)" + json::serialize(makeStateJSON(r)) + "}");
  EXPECT_EQ(getState(r, "day", "meat"), "4");
  EXPECT_EQ(loadActionbarData(r), std::nullopt);
}

TEST_F(SettingsCopy, ActionbarWithoutCopyOrNotJson) {
  actionbar = R"({"other":"1"})";
  // A document without a copy is an ordinary result, reported as nullopt. Text that is not JSON
  // throws instead, and the page is printed to show what arrived.
  EXPECT_EQ(loadActionbarData(ref()), std::nullopt);
  actionbar = "not json";
  std::string error;
  std::string out = captured([&] { error = failureText([&] { loadActionbarData(ref()); }); });
  EXPECT_EQ(error, "Error loading state");
  EXPECT_EQ(out, "Error loading actionbar data:\n\nnot json\n\n");
}

// ----- Taking a server copy up again -------------------------------------------------------------------

struct LoadCase {
  const char* what;
  std::optional<std::string> localMark;  // the local "turnsplayed last state change"
  std::string copy;                      // the server copy
  std::string result;
  std::string printed;
  StateMap character, ascension, day;  // memory afterwards
};

const StateMap kChar{{"setting: x", "yes"}};
const StateMap kAsc{{"asc", "a\"b"}};
const StateMap kDay{{"meat", "3"}, {"fight.monster", "7"}};

// Builds a server copy whose sets differ from the local ones in both names and values. The turns
// text is inserted as raw JSON, so the caller supplies the quotes: "\"100\"" gives a string, and
// 100 gives a number, which the loader does not accept as a mark.
std::string copyText(const std::string& name, const std::string& ascension, const std::string& ascDay,
                     const std::string& turns) {
  return R"({"character":{"name":")" + name + R"(","state":"fromList [(\"c\",\"server\")]"},)" +
         R"("ascension":{"ascension":")" + ascension + R"(","state":"fromList [(\"a\",\"server\")]"},)" +
         R"("day":{"ascension-day":")" + ascDay + R"(","state":"fromList [(\"d\",\"server\")]"},)" +
         R"("timestamp":{"turnsplayed":)" + turns + "}}";
}

const StateMap kServerChar{{"c", "server"}};
const StateMap kServerAsc{{"a", "server"}};
const StateMap kServerDay{{"d", "server"}};
const std::string kStaged = "loading character state\nloading ascension state\nloading day state\n";

TEST_F(SettingsCopy, LoadStateJsonStagesAndTies) {
  // The copy is used when its mark is at least the local one, or when the local one is absent or
  // unreadable: 100 against 100 loads, 99 against 100 does not. Each stage prints its line before
  // its check, so a mismatch still shows the line of the stage that stopped. With ascension 2 in
  // the copy and 3 in the game, the character set is taken, "loading ascension state" is printed,
  // and the day is never tried.
  const LoadCase cases[] = {
      {"tie goes to the server", "100", copyText("Tester", "3", "3-5", "\"100\""),
       R"(["character","ascension","day"])", "server settings are recent (100,Just \"100\")\n" + kStaged,
       kServerChar, kServerAsc, kServerDay},
      {"no local mark", std::nullopt, copyText("Tester", "3", "3-5", "\"90\""),
       R"(["character","ascension","day"])", "server settings are recent (90,Nothing)\n" + kStaged,
       kServerChar, kServerAsc, kServerDay},
      {"unreadable local mark", "soon", copyText("Tester", "3", "3-5", "\"90\""),
       R"(["character","ascension","day"])", "server settings are recent (90,Just \"soon\")\n" + kStaged,
       kServerChar, kServerAsc, kServerDay},
      {"older copy", "100", copyText("Tester", "3", "3-5", "\"99\""), R"(["Nothing"])",
       "server settings are old (99,Just \"100\")\n", kChar, kAsc, kDay},
      {"another character", "1", copyText("Other", "3", "3-5", "\"100\""), R"(["Nothing"])",
       "server settings are recent (100,Just \"1\")\nloading character state\n", kChar, kAsc, kDay},
      {"earlier ascension", "1", copyText("Tester", "2", "2-9", "\"100\""), R"(["character"])",
       "server settings are recent (100,Just \"1\")\nloading character state\nloading ascension state\n",
       kServerChar, kAsc, kDay},
      {"earlier day", "1", copyText("Tester", "3", "3-4", "\"100\""), R"(["character","ascension"])",
       "server settings are recent (100,Just \"1\")\n" + kStaged, kServerChar, kServerAsc, kDay},
      {"number mark", "1", copyText("Tester", "3", "3-5", "100"), R"(["Nothing"])",
       "no turnsplayed timestamp for server settings\n", kChar, kAsc, kDay},
      {"unreadable mark", "1", copyText("Tester", "3", "3-5", "\"100 \""), R"(["Nothing"])",
       "no turnsplayed timestamp for server settings\n", kChar, kAsc, kDay},
      {"no timestamp", "1", R"({"character":{}})", R"(["Nothing"])",
       "no turnsplayed timestamp for server settings\n", kChar, kAsc, kDay},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.what);
    StateMap character = kChar;
    // Without a mark the key is left out of the map altogether, which is the case printed as
    // Nothing.
    if (c.localMark) character["turnsplayed last state change"] = *c.localMark;
    // Memory is set anew for each row, so nothing that an earlier row loaded can influence the
    // next one.
    load(StateMaps{{}, {{"character", "Tester"}}, character, kAsc, kDay});
    std::string result;
    std::string out = captured([&] { result = loadStateJSON(ref(), json::parse(c.copy)); });
    EXPECT_EQ(result, c.result);
    // The closing line is expected even when the result is "Nothing", because the tables are
    // written in that case too.
    EXPECT_EQ(out, c.printed + "storing loaded settings.\n");
    StateMaps after = session.loadedState()->second;
    StateMap expectedChar = c.character;
    // The mark belongs to the character set. It survives when that set is kept and disappears when
    // the server's set, which has none, replaces it.
    if (c.localMark && c.character == kChar) expectedChar["turnsplayed last state change"] = *c.localMark;
    EXPECT_EQ(after.character, expectedChar);
    EXPECT_EQ(after.ascension, c.ascension);
    EXPECT_EQ(after.day, c.day);
    EXPECT_EQ(after.session, (StateMap{{"character", "Tester"}}));
    // The three tables are rewritten from memory whatever was loaded.
    Rows dayRows(after.day.begin(), after.day.end());
    // Fight values do go into the day table: where the local day is kept, fight.monster is among
    // the expected rows, unlike in the server copy.
    EXPECT_EQ(tableRows("day_3_5"), dayRows);
    Rows charRows(after.character.begin(), after.character.end());
    EXPECT_EQ(tableRows("character"), charRows);
  }
}

TEST_F(SettingsCopy, MalformedCopiesFailBeforeMemoryChanges) {
  // Each copy gets further than the one before. The last has sound character and ascension sets
  // and lacks only the day's state, yet memory must stay unchanged, so no set may be put in place
  // before all of them have been read.
  const char* copies[] = {
      R"([1])",
      R"({"timestamp":{"turnsplayed":"100"}})",
      R"({"timestamp":{"turnsplayed":"100"},"character":{"name":"Tester"}})",
      R"({"timestamp":{"turnsplayed":"100"},"character":{"name":"Tester","state":"not a map"}})",
      R"({"timestamp":{"turnsplayed":"100"},"character":{"name":"Tester","state":"fromList []"},)"
      R"("ascension":{"ascension":"3","state":"fromList []"},"day":{"ascension-day":"3-5"}})",
  };
  for (const char* copy : copies) {
    SCOPED_TRACE(copy);
    StateMaps before = session.loadedState()->second;
    std::string error;
    std::string out =
        captured([&] { error = failureText([&] { loadStateJSON(ref(), json::parse(copy)); }); });
    EXPECT_NE(error, "no failure");
    EXPECT_EQ(out.find("storing loaded settings."), std::string::npos);
    EXPECT_EQ(session.loadedState()->second, before);
  }
}

TEST_F(SettingsCopy, ActionbarCopyIsLoadedAndFightValuesOfTheDayDropped) {
  actionbar = R"({"x":"1","tarnwick state":)" + copyText("Tester", "3", "3-5", "\"100\"") + "}";
  std::optional<std::string> result;
  captured([&] { result = loadActionbarData(ref()); });
  EXPECT_EQ(result, R"(["character","ascension","day"])");
  // The day set is replaced as a whole and not merged, so the local fight.monster value is gone
  // from memory and from the table.
  EXPECT_EQ(session.loadedState()->second.day, kServerDay);
  EXPECT_EQ(tableRows("day_3_5"), (Rows{{"d", "server"}}));
}

TEST_F(SettingsCopy, StoreLoadedSettingsRollsBackAFailedTransaction) {
  // A day table made by another tool that refuses one of the values.
  session.stateDbs().worker("character-Tester.state.sqlite3").run([](Db& db) {
    // The table is made before the store so that its CHECK is in force when the value 'bad'
    // arrives.
    doQuery_(db,
             "CREATE TABLE day_3_5(name TEXT NOT NULL, value TEXT NOT NULL CHECK(value <> 'bad'), "
             "PRIMARY KEY(name));",
             {});
    doQuery_(db, "INSERT INTO day_3_5 VALUES('old', 'row');", {});
  });
  // The character value is acceptable and only the day value is refused, so a partly done store is
  // what has to be undone.
  load(StateMaps{{}, {}, {{"c", "1"}}, {}, {{"d", "bad"}}});
  std::string error;
  std::string out = captured([&] { error = failureText([&] { storeLoadedSettings(ref()); }); });
  EXPECT_NE(error, "no failure");
  EXPECT_NE(out.find("db exception: "), std::string::npos);
  EXPECT_EQ(out.find("storing loaded settings."), std::string::npos);
  // Nothing of the transaction stays, and later writes are committed.
  EXPECT_EQ(tableRows("day_3_5"), (Rows{{"old", "row"}}));
  session.session().storedSettings->write(std::nullopt);
  // A write after the failure shows that the connection is usable again and not stuck in the
  // failed transaction.
  setState(ref(), "session", "after", "1");
  EXPECT_EQ(tableRows("session_3_5_" + sessionId()), (Rows{{"after", "1"}}));
}

// The database worker runs jobs inside the transaction of its batch: a failed store must undo its own
// statements and leave the batch's other writes in place.
TEST_F(SettingsCopy, AFailedStoreInsideAnOpenTransactionUndoesOnlyItsOwnStatements) {
  test::TestDbWorker& worker = session.stateDbs().worker("character-Tester.state.sqlite3");
  worker.run([](Db& db) {
    doQuery_(db,
             "CREATE TABLE day_3_5(name TEXT NOT NULL, value TEXT NOT NULL CHECK(value <> 'bad'), "
             "PRIMARY KEY(name));",
             {});
    doQuery_(db, "INSERT INTO day_3_5 VALUES('old', 'row');", {});
    // This BEGIN takes the place of the batch's transaction. The 'old' row was inserted before it
    // and is already committed.
    doQuery_(db, "BEGIN", {});
    doQuery_(db, "CREATE TABLE other(x TEXT);", {});
    doQuery_(db, "INSERT INTO other VALUES('kept');", {});
  });
  load(StateMaps{{}, {}, {{"c", "1"}}, {}, {{"d", "bad"}}});
  std::string error;
  captured([&] { error = failureText([&] { storeLoadedSettings(ref()); }); });
  EXPECT_NE(error, "no failure");
  // SQLite reports an error for COMMIT when no transaction is open, so this step also needs the
  // failed store to have left the outer one running. A plain ROLLBACK in the store would have
  // ended it and discarded the table "other".
  worker.run([](Db& db) { doQuery_(db, "COMMIT", {}); });
  EXPECT_EQ(stateRows("SELECT x FROM other;"), (std::vector<DbRow>{{std::string("kept")}}));
  EXPECT_EQ(tableRows("day_3_5"), (Rows{{"old", "row"}}));
  // Creating a table is part of the transaction in SQLite, so a character table made by the failed
  // store must be gone as well.
  EXPECT_FALSE(tableExists("character"));
}

}  // namespace
}  // namespace tarnwick

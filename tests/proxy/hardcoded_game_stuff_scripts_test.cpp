// The lists cut out of scripts and the fax-bot list: sections, patterns, the checks that fail a run, and
// the text forms of the records.
#include "proxy/hardcoded_game_stuff_scripts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/show.hpp"

namespace tarnwick::test {
namespace {

using testing::ElementsAre;

// Gives the message of the InternalError that f throws, or a fixed text that matches no expected
// message. Exceptions of other types pass through and fail the test.
template <typename F>
std::string internalErrorOf(F&& f) {
  try {
    f();
  } catch (const InternalError& e) {
    return e.message();
  }
  return "no InternalError";
}

// A section runs from the first line containing the start text, which is included, up to the next
// line containing the end text, which is not. The end text on the start line itself does not close
// it, a missing end takes the rest, and a second section is ignored.
TEST(DataFileScripts, Sections) {
  std::string text = "a\nstart 1\nb\nend\nstart 2\nend\n";
  EXPECT_THAT(textSection(text, "start", "end"), ElementsAre("start 1", "b"));
  EXPECT_THAT(textSection("start end\nx\nend", "start", "end"), ElementsAre("start end", "x"));
  EXPECT_THAT(textSection("a\nstart\nb", "start", "end"), ElementsAre("start", "b"));
  EXPECT_TRUE(textSection("a\nend", "start", "end").empty());
}

// Blanks around the parts of an entry are free, and a line that merely mentions the word is passed
// over. Escaped quotes stay escaped in the result.
TEST(DataFileScripts, Semirares) {
  std::string source =
      "  { \"All The Rave\", SEMIRARE },\n"
      "{\"Tight\",SEMIRARE}\n"
      "  { \"Not one\", NORMAL },\n"
      "  // SEMIRARE encounters below\n"
      "  {   \"Say \\\"Cheese\\\"\",   SEMIRARE   },\n";
  EXPECT_THAT(parseSemirares(source), ElementsAre("All The Rave", "Tight", "Say \\\"Cheese\\\""));
  EXPECT_TRUE(hasAllTheRave(parseSemirares(source)));
  // The sentinel name is compared with its exact case.
  EXPECT_FALSE(hasAllTheRave(parseSemirares("{ \"all the rave\", SEMIRARE }")));
  // A line with two entries fails the whole parse instead of yielding just one of them.
  EXPECT_EQ(internalErrorOf([] { parseSemirares("x\n{ \"A\", SEMIRARE }, { \"B\", SEMIRARE },\n"); }),
            "Error parsing semirare data");
}

TEST(DataFileScripts, ChoiceSpoilers) {
  std::string script =
      "1:[\"outside\",\"x\"],\n"
      "var advOptions = {\n"
      "  2:[\"Title\",\"left\",\"right\"],\n"
      "  3:['Single','quotes'],\n"
      "  4:[\"Only the title\"],\n"
      "  5:[],\n"
      "  6: [\"blank before\"],\n"
      "  no spoilers here\n"
      "  7:[\"Blanks\", \"in\" , \"list\"],\n"
      "};\n"
      "  8:[\"after\",\"x\"],\n";
  std::vector<DataRecord> records = parseChoiceSpoilers(script);
  EXPECT_EQ(show(records), R"([[("choice number","2"),("spoilers","[\"left\",\"right\"]")],)"
                           R"([("choice number","4"),("spoilers","[]")],)"
                           R"([("choice number","7"),("spoilers","[\"in\",\"list\"]")]])");
  EXPECT_TRUE(parseChoiceSpoilers("no section at all\n2:[\"a\",\"b\"],\n").empty());
}

const char* const kPulverizeScript =
    "var worthless = {\n"
    "  11:1, 12:0,\n"
    "  13:1\n"
    "});\n"
    "var groupList = ({\n"
    "  100:[0,5], 101:[2],\n"
    "  102:[0]\n"
    "});\n"
    "var groupNames = [\"Worthless\", \"Empty\", \"Twinkly\"];\n";

// Numbers in groupList are positions in groupNames: 101:[2] puts 101 under "Twinkly", and the 5 of
// 100:[0,5] has no name and vanishes. The first group also takes the ids marked 1 in worthless,
// after its own, hence 100, 102, 11, 13 without 12.
TEST(DataFileScripts, PulverizeGroups) {
  EXPECT_EQ(show(parsePulverizeGroups(kPulverizeScript)),
            R"([("Worthless",[100,102,11,13]),("Empty",[]),("Twinkly",[101])])");

  // Exactly one name list is required; none and two fail alike.
  std::string noNames = "var groupList = ({ 1:[0] });\n";
  EXPECT_EQ(internalErrorOf([&] { parsePulverizeGroups(noNames); }), "Error parsing pulverize data");
  std::string twoNames = std::string(kPulverizeScript) + "var groupNames = [\"Again\"];\n";
  EXPECT_EQ(internalErrorOf([&] { parsePulverizeGroups(twoNames); }), "Error parsing pulverize data");
  // A group number too large for an integer is reported as a UserError, not as the parse error
  // above.
  EXPECT_THROW(
      parsePulverizeGroups("var groupList = ({ 1:[99999999999999999999] });\nvar groupNames = [\"A\"]"),
      UserError);
}

TEST(DataFileScripts, FaxbotMonsters) {
  std::string xml =
      "<faxbot>\n"
      "<monsterdata>\n"
      "<actual_name>Blooper</actual_name>\n"
      "<name>a blooper &amp; co</name>\n"
      "<command>blooper</command>\n"
      "<category>Underwater</category>\n"
      "</monsterdata>\n"
      "  <monsterdata>\n"
      "<actual_name>Hidden</actual_name><name>h</name><command>h</command><category>c</category>\n"
      "  </monsterdata>\n"
      "<monsterdata>\n"
      "<actual_name>Unfinished</actual_name>\n";
  // The tags change their roles: actual_name becomes the name and name becomes the description.
  // Entities such as &amp; stay undecoded, and a block that is never closed is dropped.
  EXPECT_EQ(show(parseFaxbotMonsters(xml)),
            R"([[("name","Blooper"),("command","blooper"),("category","Underwater"),)"
            R"(("description","a blooper &amp; co")]])");
  // Indented tag lines are ordinary lines: they form no monster.
  EXPECT_EQ(split_monsterdata(xml).size(), 1u);

  // A complete block must hold each tag exactly once; a missing command and a doubled actual_name
  // both fail the parse for all monsters.
  std::string noCommand =
      "<monsterdata>\n<actual_name>A</actual_name><name>a</name><category>c</category>\n"
      "</monsterdata>\n";
  EXPECT_EQ(internalErrorOf([&] { parseFaxbotMonsters(noCommand); }), "Error parsing faxbot data");
  std::string twoNames =
      "<monsterdata>\n<actual_name>A</actual_name><actual_name>B</actual_name>"
      "<name>a</name><command>a</command><category>c</category>\n</monsterdata>\n";
  EXPECT_EQ(internalErrorOf([&] { parseFaxbotMonsters(twoNames); }), "Error parsing faxbot data");
}

}  // namespace
}  // namespace tarnwick::test

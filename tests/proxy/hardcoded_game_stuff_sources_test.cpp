// Whole data-file runs against a fake upstream proxy standing in for every source: the order of the
// downloads, the cache files written, the checks that only skip their own file, and the first failure
// stopping the run.
#include "proxy/hardcoded_game_stuff_sources.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/remote_addresses.hpp"
#include "data_files_fixture.hpp"
#include "proxy/hardcoded_game_stuff.hpp"
#include "proxy/hardcoded_game_stuff_freshness.hpp"

namespace tarnwick::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// Builds the address a download is expected to ask for first; mirror() gives the one asked when
// that fails.
std::string repo(const std::string& name) {
  return std::string(kDraxmereRepositoryBase) + "src/data/" + name;
}
std::string mirror(const std::string& name) { return dataMirrorUrl(name); }
std::string userScript(const std::string& number) {
  return std::string(kUserScriptSite) + "/scripts/source/" + number + ".user.js";
}
const std::string kFaxbotUrl = std::string(kFaxbotService) + "/faxbot/faxbot.xml";

// Item 11 is marked worthless and item 100 points to position 1, so each of the two groups ends up
// with one item.
const char* const kPulverize =
    "var worthless = {\n 11:1\n});\nvar groupList = ({\n 100:[1]\n});\nvar groupNames = [\"Worthless\", "
    "\"Twinkly\"];\n";
const char* const kFaxbot =
    "<monsterdata>\n<actual_name>Blooper</actual_name><name>a blooper</name><command>blooper</command>"
    "<category>Water</category>\n</monsterdata>\n";

// The smallest set of answers with which a run succeeds. The "1" opening each table is the line
// the parser drops. Addresses not served here answer 404, which is how two of the downloads are
// made to fall back.
void serveSources(FakeUpstream& upstream) {
  // Holds both names the item check looks for; without either of them the items file would not be
  // written.
  upstream.serve(repo("itemdescs.txt"),
                 "1\n1\t100\ta.gif\tOrcish Frat House blueprints\n2\t101\tb.gif\tBoris's Helm\n"
                 "3\t102\tc.gif\tBottle of Gin\n");
  upstream.serve(mirror("fullness.txt"), "1\nsnack\t2\n");  // the repository answers 404
  // Written in capitals while the item list has "Bottle of Gin", so the number 3 reaches the item
  // only if names are matched without regard to case.
  upstream.serve(repo("inebriety.txt"), "1\nBOTTLE OF GIN\t3\n");
  upstream.serve(repo("spleenhit.txt"), "1\n");
  // The last row has two ingredients where a still takes one, so it must be missing from the
  // recipes file.
  upstream.serve(repo("concoctions.txt"),
                 "1\nMartini\tACOCK\tgin\tolive\nVodka\tMSTILL\tgrain\nX\tBSTILL\ta\tb\n");
  upstream.serve(std::string(kDraxmereSourceFileUrl), "  { \"All The Rave\", SEMIRARE },\n");
  upstream.serve(userScript("68727"), "var advOptions = {\n 2:[\"T\",\"a\"],\n};\n");
  upstream.serve(userScript("67792"), kPulverize);
  upstream.serve(mirror("faxbot.xml"), kFaxbot);  // the service answers 404
  upstream.serve(repo("modifiers.txt"), "Item\tmodifiers\n");
  upstream.serve(repo("equipment.txt"), "equipment");
}

class DataFileRun : public testing::Test {
 protected:
  // Runs before each test body, so a test can serve an address again afterwards to replace just
  // that answer.
  void SetUp() override { serveSources(upstream); }

  // Runs the loaders; gives the console.
  std::string run() {
    testing::internal::CaptureStdout();
    // Any exception is kept as text, because leaving this function with the capture still open
    // would swallow the output of later tests.
    try {
      load_all_data_files();
    } catch (...) {
      failure = currentExceptionText();
    }
    return testing::internal::GetCapturedStdout();
  }

  DataFilesDir dir;
  FakeUpstream upstream;
  std::string failure;
};

TEST_F(DataFileRun, DownloadsInOrderAndWritesEveryCacheFile) {
  std::string console = run();
  EXPECT_EQ(failure, "");
  // This order is fixed because a failing step stops all those after it; a mirror address appears
  // only right behind the first source that failed.
  EXPECT_THAT(upstream.targets(),
              ElementsAre(repo("itemdescs.txt"), repo("fullness.txt"), mirror("fullness.txt"),
                          repo("inebriety.txt"), repo("spleenhit.txt"), repo("concoctions.txt"),
                          std::string(kDraxmereSourceFileUrl), userScript("68727"), userScript("67792"),
                          kFaxbotUrl, mirror("faxbot.xml"), repo("modifiers.txt"), repo("equipment.txt")));
  // The two fallbacks are the only output of a good run.
  EXPECT_EQ(console, "load_data_file exception: user error (HTTP status 404 for " + repo("fullness.txt") +
                         ")\nload_data_file exception: user error (HTTP status 404 for " + kFaxbotUrl +
                         ")\n");
  EXPECT_EQ(dir.read("cache/data/items"),
            R"([[("name","Orcish Frat House blueprints"),("id","1")],[("name","Boris's Helm"),("id","2")],)"
            R"([("name","Bottle of Gin"),("id","3"),("drunkenness","3")]])"
            "\n");
  // Two of the three recipe rows come through. Their ingredients are stored as the text of a list
  // inside a string, which explains the escaped quotes.
  EXPECT_EQ(dir.read("cache/data/recipes"),
            R"([("Martini",[("type","cocktailcrafting"),("ingredients","[(1,\"gin\"),(2,\"olive\")]")]),)"
            R"(("Vodka",[("type","still"),("ingredient","\"grain\"")])])"
            "\n");
  EXPECT_EQ(dir.read("cache/data/semirares"), "[\"All The Rave\"]\n");
  EXPECT_EQ(dir.read("cache/data/choice-spoilers"), R"([[("choice number","2"),("spoilers","[\"a\"]")]])"
                                                    "\n");
  EXPECT_EQ(dir.read("cache/data/pulverize-groups"), R"([("Worthless",[11]),("Twinkly",[100])])"
                                                     "\n");
  EXPECT_EQ(dir.read("cache/data/faxbot-monsterlist"),
            R"([[("name","Blooper"),("command","blooper"),("category","Water"),("description","a blooper")]])"
            "\n");
  // The plain files are stored as downloaded plus one line feed, even where the text already ended
  // with one.
  EXPECT_EQ(dir.read("cache/files/modifiers.txt"), "Item\tmodifiers\n\n");
  EXPECT_EQ(dir.read("cache/files/equipment.txt"), "equipment\n");
  // Temp files must be gone once the cache files are in place.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_THAT(entry.path().filename().string(), testing::Not(HasSubstr("temp-file")));
}

TEST_F(DataFileRun, ChecksThatOnlySkipTheirOwnFile) {
  dir.write("cache/data/items", "old items\n");
  dir.write("cache/data/semirares", "old semirares\n");
  // Boris's Helm is left out, so the table parses well but fails the check for known names.
  upstream.serve(repo("itemdescs.txt"), "1\n1\t100\ta.gif\tOrcish Frat House blueprints\n");
  upstream.serve(std::string(kDraxmereSourceFileUrl), "  { \"Tight\", SEMIRARE },\n");
  std::string console = run();
  EXPECT_EQ(failure, "");
  // The error block is printed with the records that were found, one here, so the console shows
  // what the table gave.
  EXPECT_THAT(console, HasSubstr("  ---   \nError parsing item names!\n  ---   \n  1 items, data:\n"
                                 "      [[(\"name\",\"Orcish Frat House blueprints\"),(\"id\",\"1\")]]\n"
                                 "  ---   \nError parsing item names!\n  ---   \n"));
  EXPECT_THAT(console, HasSubstr("\nError parsing semirares!\n"));
  // The earlier content stays: a doubtful list never replaces a good one.
  EXPECT_EQ(dir.read("cache/data/items"), "old items\n");
  EXPECT_EQ(dir.read("cache/data/semirares"), "old semirares\n");
  // Files that come later in the run are still written, and no failure is reported.
  EXPECT_TRUE(dir.exists("cache/data/recipes"));
  EXPECT_TRUE(dir.exists("cache/data/choice-spoilers"));
  EXPECT_EQ(dir.read("cache/files/equipment.txt"), "equipment\n");
}

TEST(DataFileRunFailure, TheFirstFailureStopsTheRun) {
  // Listed in the order in which a run writes them, so one index is enough to tell the files
  // already replaced from those not reached.
  const std::vector<const char*> laterFiles = {"cache/data/pulverize-groups", "cache/data/faxbot-monsterlist",
                                               "cache/files/equipment.txt"};
  struct Case {
    const char* name;
    std::string url;
    Answer answer;
    std::string failure;
    size_t requests;  // downloads made before the run stopped
    size_t keptFrom;  // the files of laterFiles from this one on keep their old content
  };
  // The counts follow from the download order. The semi-rares are the 7th request, since
  // fullness.txt takes two. The monster list arrives as the 11th, after the pulverize file was
  // written, so one file is new. equipment.txt fails at its repository as the 13th and at the
  // mirror as the 14th, with two files already new.
  const Case cases[] = {
      {"empty table", repo("itemdescs.txt"), Answer::text(""),
       "InternalError \"Empty data file: itemdescs.txt\"", 1, 0},
      {"two semi-rares on a line", std::string(kDraxmereSourceFileUrl),
       Answer::text("{ \"All The Rave\", SEMIRARE }, { \"B\", SEMIRARE }\n"),
       "InternalError \"Error parsing semirare data\"", 7, 0},
      {"no group names", userScript("67792"), Answer::text("var groupList = ({ 1:[0] });\n"),
       "InternalError \"Error parsing pulverize data\"", 9, 0},
      {"a monster without command", mirror("faxbot.xml"),
       Answer::text("<monsterdata>\n<actual_name>A</actual_name><name>a</name><category>c</category>\n</"
                    "monsterdata>\n"),
       "InternalError \"Error parsing faxbot data\"", 11, 1},
      {"both sources fail", repo("equipment.txt"), Answer::text("gone", 404),
       "user error (HTTP status 404 for " + mirror("equipment.txt") + ")", 14, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataFilesDir caseDir;
    FakeUpstream caseUpstream;
    serveSources(caseUpstream);
    // Served after the full set, so it replaces the one good answer for this address.
    caseUpstream.serve(c.url, c.answer);
    for (const char* file : laterFiles) caseDir.write(file, "old\n");
    testing::internal::CaptureStdout();
    // Goes through the update rule with the real clock, so the attempt stamp below can be checked
    // only up to the agent. The new directory has no stamps, so the run is due.
    update_data_files();
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_THAT(console, testing::StartsWith("Downloading data files...\n"));
    EXPECT_THAT(console, testing::EndsWith("Failed to update data files: " + c.failure + "\n"));
    EXPECT_EQ(caseUpstream.targets().size(), c.requests);
    EXPECT_EQ(caseDir.read("cache/data/last_update"), "failed");
    EXPECT_THAT(caseDir.read("cache/data/last_attempt"), testing::StartsWith("(\"tarnwick/3.0-rc6-beta\","));
    // Both sides are truth values: files before keptFrom must have changed, and those from it on
    // must still hold the old text.
    for (size_t i = 0; i < laterFiles.size(); ++i)
      EXPECT_EQ(caseDir.read(laterFiles[i]) == "old\n", i >= c.keptFrom) << laterFiles[i];
  }
}

}  // namespace
}  // namespace tarnwick::test

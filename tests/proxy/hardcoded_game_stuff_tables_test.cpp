// The tab-separated tables of the other client: line and field splitting, the row functions, the item
// records with their sentinel check, and the recipes, down to the text forms written to the cache.
#include "proxy/hardcoded_game_stuff_tables.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/show.hpp"

namespace tarnwick::test {
namespace {

using testing::ElementsAre;

// Each tab separates two fields, so n tabs give n + 1 fields, empty ones included, and an empty
// line gives one empty field. Blanks, a leading # and a carriage return are plain content at this
// level.
TEST(DataFileTables, FieldsAndLines) {
  struct Case {
    const char* line;
    TsvRow fields;
  };
  const Case cases[] = {
      {"a\tb", {"a", "b"}}, {"a\t\tb", {"a", "", "b"}}, {"a\t", {"a", ""}},       {"a\tb\r", {"a", "b\r"}},
      {"", {""}},           {"\t", {"", ""}},           {" #x\ty", {" #x", "y"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_tsv_line(c.line), c.fields) << c.line;

  // A line feed ends a line and does not begin another, so the final one adds no empty line, while
  // an empty line in the middle is kept.
  EXPECT_THAT(splitLines("a\nb\n"), ElementsAre("a", "b"));
  EXPECT_THAT(splitLines("a\n\nb"), ElementsAre("a", "", "b"));
  EXPECT_THAT(splitLines("\n"), ElementsAre(""));
  EXPECT_TRUE(splitLines("").empty());
}

// The first line is dropped whatever it holds. A comment needs its # in the first column, so the
// row starting with a blank is kept.
TEST(DataFileTables, RowsDropTheFirstLineCommentsAndEmptyLines) {
  std::string text = "1\tfirst\tline\tdropped\n# comment\n\n #\tkept\n2\tx\n";
  EXPECT_THAT(tsvRows(text, "f.txt"), ElementsAre(TsvRow{" #", "kept"}, TsvRow{"2", "x"}));
  EXPECT_TRUE(tsvRows("only the version line", "f.txt").empty());
  // An empty text has no first line to drop and is an error that names the file, unlike a text
  // with just that line, which has no rows.
  try {
    tsvRows("", "itemdescs.txt");
    FAIL() << "no exception";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Empty data file: itemdescs.txt");
  }
}

// Rows may carry extra fields, but too few give no result. A number must fill its whole field, so
// "25a" and "3\r" are refused. Organ names come back in lower case, ready for the lookup by item
// name.
TEST(DataFileTables, RowFunctions) {
  auto desc = itemDescRow({"25", "123456", "pic.gif", "Boris's Helm", "more"});
  ASSERT_TRUE(desc);
  EXPECT_EQ(desc->id, 25);
  EXPECT_EQ(desc->name, "Boris's Helm");
  EXPECT_FALSE(itemDescRow({"25", "x", "y"}));
  EXPECT_FALSE(itemDescRow({"25a", "x", "y", "name"}));
  EXPECT_FALSE(itemDescRow({"", "x", "y", "name"}));

  EXPECT_EQ(organRow({"Bottle of GIN", "3", "extra"}),
            (std::pair<std::string, long long>{"bottle of gin", 3}));
  EXPECT_EQ(organRow({"X", "-1"}), (std::pair<std::string, long long>{"x", -1}));
  EXPECT_FALSE(organRow({"X"}));
  EXPECT_FALSE(organRow({"X", "three"}));
  EXPECT_FALSE(organRow({"X", "3\r"}));
}

// A cocktail takes any number of ingredients, even none, and numbers them from 1. A still takes
// exactly one. Other methods give no recipe and no error.
TEST(DataFileTables, Recipes) {
  struct Case {
    TsvRow row;
    std::optional<std::string> text;  // the text form of (result, record)
  };
  const Case cases[] = {
      {{"Martini", "ACOCK", "gin", "olive"},
       R"(("Martini",[("type","cocktailcrafting"),("ingredients","[(1,\"gin\"),(2,\"olive\")]")]))"},
      {{"Punch", "MIX", "rum"}, R"(("Punch",[("type","cocktailcrafting"),("ingredients","[(1,\"rum\")]")]))"},
      {{"Sour", "SCOCK"}, R"(("Sour",[("type","cocktailcrafting"),("ingredients","[]")]))"},
      {{"Vodka", "MSTILL", "grain"}, R"(("Vodka",[("type","still"),("ingredient","\"grain\"")]))"},
      {{"Brandy", "BSTILL", "grape"}, R"(("Brandy",[("type","still"),("ingredient","\"grape\"")]))"},
      {{"Brandy", "BSTILL", "grape", "cherry"}, std::nullopt},
      {{"Vodka", "MSTILL"}, std::nullopt},
      {{"Pie", "COOK", "apple"}, std::nullopt},
      {{"Lonely"}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto recipe = recipeRow(c.row);
    // Refused rows compare as nullopt, so one table covers both results.
    EXPECT_EQ(recipe ? std::optional(show(*recipe)) : std::nullopt, c.text) << c.row[0];
  }
}

TEST(DataFileTables, ItemRecords) {
  std::vector<ItemDesc> items = {{1, "Bottle of Gin"}, {2, "Boris's Helm"}, {3, "Spleen Pill"}, {4, "rock"}};
  OrganTable fullness = {{"spleen pill", 9}};
  // The first entry of a doubled name wins: the gin gets 3, not 7.
  OrganTable inebriety = {{"bottle of gin", 3}, {"bottle of gin", 7}};
  OrganTable spleen = {{"spleen pill", 1}};
  std::vector<DataRecord> records = buildItemRecords(items, fullness, inebriety, spleen);
  EXPECT_EQ(show(records), R"([[("name","Bottle of Gin"),("id","1"),("drunkenness","3")],)"
                           R"([("name","Boris's Helm"),("id","2")],)"
                           R"([("name","Spleen Pill"),("id","3"),("fullness","9"),("spleen","1")],)"
                           R"([("name","rock"),("id","4")]])");
  // Items found in no table still get a record with name and id.
  EXPECT_EQ(show(buildItemRecords({{5, "x"}}, {}, {}, {})), R"([[("name","x"),("id","5")]])");

  // Both known names must be present in their exact spelling. The records so far hold only Boris's
  // Helm; the pushed one completes the pair, and a lower-case spelling does not count.
  EXPECT_FALSE(hasSentinelItems(records));
  records.push_back({{"name", "Orcish Frat House blueprints"}, {"id", "9"}});
  EXPECT_TRUE(hasSentinelItems(records));
  EXPECT_FALSE(hasSentinelItems({{{"name", "orcish frat house blueprints"}}, {{"name", "Boris's Helm"}}}));
}

// The heading is repeated below the data so that it stays visible after a long dump.
TEST(DataFileTables, TheItemErrorBlock) {
  std::vector<DataRecord> records = {{{"name", "x"}, {"id", "5"}}};
  EXPECT_THAT(itemErrorLines(records), ElementsAre("  ---   ", "Error parsing item names!", "  ---   ",
                                                   "  1 items, data:", R"(      [[("name","x"),("id","5")]])",
                                                   "  ---   ", "Error parsing item names!", "  ---   "));
}

}  // namespace
}  // namespace tarnwick::test

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/read.hpp"
#include "core/show.hpp"
#include "core/util.hpp"
#include "core/util_types.hpp"

namespace tarnwick {
namespace {

using namespace std::string_literals;
using std::chrono::system_clock;

struct QuotedCase {
  std::string text;
  std::string shown;
};

TEST(TextForm, QuotedLiteralEscapes) {
  const std::vector<QuotedCase> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ back", R"("say \"hi\" \\ back")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\0x"s, R"("\NULx")"},
      {"\x01\x02\x03\x04\x05\x06", R"("\SOH\STX\ETX\EOT\ENQ\ACK")"},
      {"\x07\x08\x0b\x0c", R"("\BEL\BS\VT\FF")"},
      {"\x0e\x0f\x10\x1b\x1f\x7f", R"("\SO\SI\DLE\ESC\US\DEL")"},
      {"\x0eH", R"("\SO\&H")"},  // without \& it would read back as \SOH
      {"\x0eh\x0e", R"("\SOh\SO")"},
      {"\x01H", R"("\SOHH")"},
      {"\xe9t\xe9", R"("\233t\233")"},
      {"\xe9"
       "1",
       R"("\233\&1")"},  // a digit after a numeric escape
      {"\xff\xfe", R"("\255\254")"},
      {"\xc3\xa9", R"("\195\169")"},  // UTF-8 bytes are written one by one
      {"\x7f"
       "1",
       R"("\DEL1")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(showString(c.text), c.shown) << c.shown;
    EXPECT_EQ(read_maybe<std::string>(c.shown), c.text) << c.shown;
  }
}

TEST(TextForm, EveryByteRoundTrips) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // Each byte before each other interesting byte: digits and 'H' after escapes matter.
  std::string pairs;
  for (int b = 0; b < 256; ++b)
    for (char next : {'0', '9', 'H', 'a', '\\', '"'}) pairs += {static_cast<char>(b), next};
  for (const std::string& text : {all, pairs}) {
    EXPECT_EQ(read_maybe<std::string>(showString(text)), text);
  }
}

TEST(TextForm, InternalErrorShowsQuotedMessage) {
  EXPECT_STREQ(InternalError("").what(), "InternalError \"\"");
  EXPECT_STREQ(InternalError("Invalid state table type: fight").what(),
               "InternalError \"Invalid state table type: fight\"");
  EXPECT_STREQ(InternalError("a\"b\n\xe9"
                             "9")
                   .what(),
               R"(InternalError "a\"b\n\233\&9")");
}

TEST(TextForm, Composites) {
  EXPECT_EQ(show(std::vector<std::string>{}), "[]");
  EXPECT_EQ(show(std::vector<std::string>{"a", "b"}), R"(["a","b"])");
  EXPECT_EQ(show(Params{{"action", "fetch"}, {"format", "json"}}),
            R"([("action","fetch"),("format","json")])");
  // A parameter list has a writer of its own (one buffer); it writes what the general list writer does.
  for (const Params& params : {Params{}, Params{{"", ""}},
                               Params{{"a\"b",
                                       "\x0e"
                                       "H\\"},
                                      {"\xff"
                                       "1",
                                       "\n\x7f"}}}) {
    std::vector<std::pair<std::string_view, std::string_view>> views(params.begin(), params.end());
    EXPECT_EQ(show(params), show(views));
  }
  EXPECT_EQ(show(std::pair<long long, std::optional<std::string>>{1234, "1240"}), R"((1234,Just "1240"))");
  EXPECT_EQ(show(std::optional<std::string>()), "Nothing");
  EXPECT_EQ(show(std::optional<int>(-7)), "Just (-7)");
  EXPECT_EQ(show(std::optional<std::optional<int>>(std::optional<int>(3))), "Just (Just 3)");
  EXPECT_EQ(show(std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}),
            R"(fromList [("a","1"),("b","2")])");
  EXPECT_EQ(show(std::map<std::string, std::string>{}), "fromList []");
  EXPECT_EQ(show(std::vector<std::pair<std::string, StateMap>>{{"day", {}}}), R"([("day",fromList [])])");
  EXPECT_EQ(show(std::make_tuple(StateMap{{"x", "1"}}, StateMap{}, 2)),
            R"((fromList [("x","1")],fromList [],2))");
  EXPECT_EQ(show(-42), "-42");
}

TEST(TextForm, UtcTime) {
  using namespace std::chrono;
  sys_days day = year(2012) / July / 7;
  EXPECT_EQ(showUtcTime(day + hours(12)), "2012-07-07 12:00:00 UTC");
  EXPECT_EQ(showUtcTime(day + hours(12) + milliseconds(500)), "2012-07-07 12:00:00.5 UTC");
  EXPECT_EQ(showUtcTime(day + hours(23) + minutes(59) + seconds(59) + nanoseconds(120)),
            "2012-07-07 23:59:59.00000012 UTC");
  EXPECT_EQ(showUtcTime(sys_days(year(1999) / January / 2) + seconds(3)), "1999-01-02 00:00:03 UTC");
  EXPECT_EQ(showUtcTime(sys_days(year(1969) / December / 31) + milliseconds(1500)),
            "1969-12-31 00:00:01.5 UTC");
  // The clock's first and last times: their days begin and end beyond what nanoseconds hold.
  EXPECT_EQ(showUtcTime(system_clock::time_point::min()), "1677-09-21 00:12:43.145224192 UTC");
  EXPECT_EQ(showUtcTime(system_clock::time_point::max()), "2262-04-11 23:47:16.854775807 UTC");
}

TEST(TextForm, UriHidesPassword) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://user:secret@host:8080/p?q=1#f", "http://user:...@host:8080/p?q=1#f"},
      {"http://user@host/", "http://user@host/"},
      {"http://user:@host/", "http://user:@host/"},
      {"/api.php?what=status", "/api.php?what=status"},
      {"http://host/a%20b?x=%41", "http://host/a%20b?x=%41"},  // nothing re-encoded or decoded
      {"http://host", "http://host"},
      {"?", "?"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(showUri(mkUri(text)), shown) << text;
}

TEST(ReadMaybe, IntegersAcceptedAndRejected) {
  const std::vector<std::pair<std::string, std::optional<long long>>> cases = {
      {"42", 42},
      {"42\n", 42},
      {" 42", 42},
      {"\n\t 42", 42},
      {"(42)", 42},
      {"((42))", 42},
      {"( 42 )", 42},
      {"-7", -7},
      {"(-7)", -7},
      {"007", 7},
      {"42 ", std::nullopt},
      {"42\n\n", std::nullopt},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"4 2", std::nullopt},
      {"42x", std::nullopt},
      {"1.5", std::nullopt},
      {"+1", std::nullopt},
      {"- 7", std::nullopt},
      {"(42", std::nullopt},
      {"42)", std::nullopt},
      {"0x10", std::nullopt},
      {"42\r\n", std::nullopt},
      {"9223372036854775807", 9223372036854775807LL},
      {"-9223372036854775808", std::numeric_limits<long long>::min()},
      {"9223372036854775808", std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(read_maybe<long long>(text), expected) << '"' << text << '"';
  EXPECT_EQ(read_maybe<int>("2147483648"), std::nullopt);
  EXPECT_EQ(read_maybe<int>("-2147483648"), std::numeric_limits<int>::min());
}

TEST(ReadMaybe, QuotedLiteralForms) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"("\a\b\f\v\'")", "\a\b\f\v'"},
      {R"("\HT\LF\CR\SP\DEL")", "\t\n\r \x7f"},
      {R"("\^@\^A\^[\^_")", "\0\x01\x1b\x1f"s},
      {R"("\65\&5\x41\o101")", "A5AA"},
      {R"("\233")", "\xe9"},
      {R"("\1234")", "\xd3\x92"},  // above 255: the UTF-8 bytes of the code point
      {R"("\8364\&9")",
       "\xe2\x82\xac"
       "9"},
      {R"("\128512")", "\xf0\x9f\x98\x80"},
      {R"("\1114112")", std::nullopt},  // beyond the last code point
      {"\"a\\   \n  \\b\"", "ab"},      // a gap
      {"\"raw \xc3\xa9 bytes\"", "raw \xc3\xa9 bytes"},
      {R"("\q")", std::nullopt},
      {R"("open)", std::nullopt},
      {R"("a" )", std::nullopt},
      {R"( "a")", "a"},
      {R"(("a"))", "a"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_maybe<std::string>(text), expected) << text;
}

TEST(ReadMaybe, CompositesRoundTrip) {
  using Stamp = std::pair<std::string, system_clock::time_point>;
  StateMap map{{"last", "x"}, {"\xe9t\xe9", "\x0eH\n"}, {"", ""}};
  EXPECT_EQ(read_maybe<StateMap>(show(map)), map);
  Params params{{"a", "1"}, {"b", "x y!"}};
  EXPECT_EQ(read_maybe<Params>(show(params)), params);
  std::vector<std::pair<long long, std::string>> numbered{{1, "gin"}, {-2, "ice"}};
  EXPECT_EQ(read_maybe<decltype(numbered)>(show(numbered)), numbered);
  std::optional<std::optional<int>> nested = std::optional<int>(-3);
  EXPECT_EQ(read_maybe<decltype(nested)>(show(nested)), nested);
  auto time = system_clock::time_point(std::chrono::sys_days(std::chrono::year(2012) / 7 / 7)) +
              std::chrono::hours(12) + std::chrono::milliseconds(500);
  Stamp stamp{"tarnwick/3.0-rc6-beta", time};
  EXPECT_EQ(show(stamp), R"(("tarnwick/3.0-rc6-beta",2012-07-07 12:00:00.5 UTC))");
  EXPECT_EQ(read_maybe<Stamp>(show(stamp)), stamp);
  EXPECT_EQ(read_maybe<Stamp>(show(stamp) + "\n"), stamp);
  EXPECT_EQ(read_maybe<Stamp>(show(stamp) + " "), std::nullopt);
  EXPECT_EQ(read_maybe<Stamp>("failed"), std::nullopt);
  auto triple = std::make_tuple(StateMap{{"a", "1"}}, StateMap{}, std::string("x"));
  EXPECT_EQ(read_maybe<decltype(triple)>(show(triple)), triple);
}

// A stamp file may hold any date; one the clock cannot hold must not read (it used to overflow).
TEST(ReadMaybe, UtcTimesOnlyWithinTheClocksRange) {
  using Stamp = std::pair<std::string, system_clock::time_point>;
  struct Case {
    std::string time;
    bool reads;
  } cases[] = {
      {"1677-09-21 00:12:44 UTC", true},   {"2262-04-11 23:47:15.999999999 UTC", true},
      {"1970-01-01 00:00:00 UTC", true},   {"1677-09-21 00:12:43.9 UTC", false},
      {"2262-04-11 23:47:16 UTC", false},  {"1013-12-21 12:00:00 UTC", false},
      {"0000-01-01 00:00:00 UTC", false},  {"9999-12-31 23:59:60 UTC", false},
      {"32767-12-31 23:59:59 UTC", false},
  };
  for (const Case& c : cases) {
    std::optional<system_clock::time_point> time = read_maybe<system_clock::time_point>(c.time);
    EXPECT_EQ(time.has_value(), c.reads) << c.time;
    if (time) {
      EXPECT_EQ(showUtcTime(*time), c.time);
    }
    std::string stamp = "(\"tarnwick/3.0-rc6-beta\"," + c.time + ")";
    EXPECT_EQ(read_maybe<Stamp>(stamp).has_value(), c.reads) << stamp;
  }
}

TEST(ReadMaybe, CompositeSyntax) {
  using Map = std::map<std::string, std::string>;
  EXPECT_EQ(read_maybe<std::vector<int>>("[ 1 , 2 ]"), (std::vector<int>{1, 2}));
  EXPECT_EQ(read_maybe<std::vector<int>>("[]"), std::vector<int>{});
  EXPECT_EQ(read_maybe<std::vector<int>>("[1,]"), std::nullopt);
  EXPECT_EQ(read_maybe<std::vector<int>>("[1 2]"), std::nullopt);
  using IntPair = std::pair<int, int>;
  EXPECT_EQ(read_maybe<IntPair>("((1,2))"), IntPair(1, 2));
  EXPECT_EQ(read_maybe<IntPair>("(1,2,3)"), std::nullopt);
  EXPECT_EQ(read_maybe<Map>(R"(fromList [("b","1"),("a","2"),("b","3")])"), (Map{{"a", "2"}, {"b", "3"}}));
  EXPECT_EQ(read_maybe<Map>(R"(fromList[("a","1")])"), (Map{{"a", "1"}}));
  EXPECT_EQ(read_maybe<Map>(R"(fromListx [])"), std::nullopt);
  EXPECT_EQ(read_maybe<Map>(R"([("a","1")])"), std::nullopt);
  EXPECT_EQ(read_maybe<std::optional<int>>("Nothing"), std::make_optional(std::optional<int>()));
  EXPECT_EQ(read_maybe<std::optional<int>>("Just 5"), std::optional<int>(5));
  EXPECT_EQ(read_maybe<std::optional<int>>("Just -5"), std::nullopt);  // needs parentheses
  EXPECT_EQ(read_maybe<std::optional<int>>("Just5"), std::nullopt);
  EXPECT_EQ(read_maybe<std::optional<std::optional<int>>>("Just Just 5"), std::nullopt);
  EXPECT_EQ(read_maybe<std::optional<Map>>("Just fromList []"), std::nullopt);
  EXPECT_EQ(read_maybe<std::optional<Map>>("Just (fromList [])"), std::optional<Map>(Map{}));
  EXPECT_EQ(read_maybe<bool>("True"), true);
  EXPECT_EQ(read_maybe<std::vector<int>>(std::string(5000, '[')), std::nullopt);  // bounded nesting
}

}  // namespace
}  // namespace tarnwick

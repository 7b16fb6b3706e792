/*
 * Checks how status texts become typed facts, and how status, item, inventory, player and
 * character pane requests are built and their answers read. Most tests run against FakeGame, which
 * stands in for the session by filling the page functions of a RefType; the tests of parsing alone
 * hand their text straight to parseApiInfo. A test sets the status text or the pages, takes a ref,
 * calls the function and then looks at both the result and the recorded fetches. Facts such as
 * getApiInfo's come from the status getter, while getStatus and the look-ups go through
 * rawGetPage, so the fetch record tells the two routes apart.
 */
#include "game/api.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/console_capture.hpp"

namespace tarnwick {
namespace {

// FakeGame finds pages by the exact path, so a request that differs in one character gets an empty
// page and the test fails.
const std::string kStatusPath =
    "/api.php?what=status,inventory&for=tarnwick+3.0-rc6-beta+by+Velmar&format=json";
// Ends in "id=" so that a test can append the item number.
const std::string kItemPath = "/api.php?what=item&for=tarnwick+3.0-rc6-beta+by+Velmar&format=json&id=";

// A game session seen through the context's page functions: the status getter gives `status`, and
// rawGetPage answers each path from `pages` (the page comes from the path asked for unless `finalPath`
// names another). Every raw fetch is recorded with its flag.
class FakeGame {
 public:
  std::string status = R"({"status":{},"inventory":{}})";
  std::map<std::string, std::string> pages;
  std::optional<std::string> finalPath;
  std::vector<std::pair<std::string, bool>> fetched;
  // Counts how often a page's text was asked for, apart from the fetches in `fetched`, so a test
  // can tell a started request from an awaited one.
  int pageWaits = 0;

  // The functions put into the ref point back at this object, so it must outlive the ref and stay
  // where it is. They read the members when called, so a test may change `status` or `pages` after
  // taking the ref.
  RefType ref() {
    ProcessingRefStuff stuff;
    stuff.rawGetPage = [this](const RefType&, const Uri& uri, const std::optional<Params>&, bool flag) {
      std::string asked(uri.buffer());
      fetched.emplace_back(asked, flag);
      // Holds its own copy of the path, because it runs after the fetch call has returned. The
      // page is looked up only then, and an unknown path gives an empty body.
      PageAction page = [this, asked] {
        ++pageWaits;
        auto found = pages.find(asked);
        std::string body = found == pages.end() ? "" : found->second;
        return PageTriple{body, Uri("http://game.test" + finalPath.value_or(asked)), {}};
      };
      return PageRequest{page, [] { return std::make_shared<StatusCell>(); }};
    };
    stuff.statusGetter = [this](const RefType&, const std::string&) {
      return std::function<StatusPair()>([this] { return StatusPair{status, "label"}; });
    };
    RefType ref;
    ref.processingstuffSlot = stuff;
    return ref;
  }
};

using test::printedBy;

// ----- ApiInfo fields ------------------------------------------------------------------------------------

using FieldValue = std::variant<long long, std::string>;

// One row of the field table: the status members to parse, the getter to call, and either its
// value or the message of its error.
struct FieldCase {
  const char* statusMembers;  // the members of the "status" object
  std::function<FieldValue(const ApiInfo&)> field;
  std::optional<FieldValue> expected;  // none: InternalError with `error`
  const char* error;
};

// These wrappers give the getters one signature, so the table can hold them. Comparing two
// FieldValues also compares which alternative they hold, so the number 12 and the text "12"
// differ.
FieldValue charname(const ApiInfo& i) { return i.charname(); }
FieldValue turns(const ApiInfo& i) { return i.turnsplayed(); }
FieldValue ascension(const ApiInfo& i) { return i.ascension(); }
FieldValue days(const ApiInfo& i) { return i.daysthisrun(); }
FieldValue pwd(const ApiInfo& i) { return i.pwd(); }

TEST(ApiInfo, FieldRules) {
  using S = std::string;
  // Fractions round to the nearest whole number and halves to the even one: 1234.5 gives 1234,
  // 1235.5 gives 1236 and -2.5 gives -2. Quoted numbers must be whole, so "12.5" fails. Null
  // counts as 0 for numbers but is an error for texts. The ascension is one more than the member,
  // so 0 gives 1 and "12" gives 13. Values beyond a signed 64-bit integer, such as 1e30, are
  // errors and are not clamped.
  const FieldCase cases[] = {
      {R"("name":"Bob the Bold")", charname, S("Bob the Bold"), ""},
      {R"("name":"")", charname, S(""), ""},
      {R"("name":12)", charname, std::nullopt, "Error parsing API text name"},
      {R"("name":null)", charname, std::nullopt, "Error parsing API text name"},
      {R"("pwd":"0123abcd")", pwd, S("0123abcd"), ""},
      {R"("name":"Bob")", pwd, std::nullopt, "Error parsing API text pwd"},
      {R"("ascensions":0)", ascension, 1LL, ""},
      {R"("ascensions":"12")", ascension, 13LL, ""},
      {R"("ascensions":null)", ascension, 1LL, ""},
      {R"("turnsplayed":1234)", turns, 1234LL, ""},
      {R"("turnsplayed":1234.5)", turns, 1234LL, ""},
      {R"("turnsplayed":1235.5)", turns, 1236LL, ""},
      {R"("turnsplayed":1234.49)", turns, 1234LL, ""},
      {R"("turnsplayed":1234.51)", turns, 1235LL, ""},
      {R"("turnsplayed":-2.5)", turns, -2LL, ""},
      {R"("turnsplayed":1.2345e3)", turns, 1234LL, ""},
      {R"("turnsplayed":null)", turns, 0LL, ""},
      {R"("turnsplayed":"-7")", turns, -7LL, ""},
      {R"("turnsplayed":"9223372036854775807")", turns, 9223372036854775807LL, ""},
      {R"("turnsplayed":"12.5")", turns, std::nullopt, "Error parsing API number turnsplayed"},
      {R"("turnsplayed":"lots")", turns, std::nullopt, "Error parsing API number turnsplayed"},
      {R"("turnsplayed":"")", turns, std::nullopt, "Error parsing API number turnsplayed"},
      {R"("turnsplayed":true)", turns, std::nullopt, "Error parsing API number turnsplayed"},
      {R"("turnsplayed":[1])", turns, std::nullopt, "Error parsing API number turnsplayed"},
      {R"("turnsplayed":{})", turns, std::nullopt, "Error parsing API number turnsplayed"},
      {R"("turnsplayed":1e30)", turns, std::nullopt, "Error parsing API number turnsplayed"},
      {R"("turnsplayed":18446744073709551615)", turns, std::nullopt, "Error parsing API number turnsplayed"},
      {R"("name":"Bob")", turns, std::nullopt, "Error parsing API number turnsplayed"},
      {R"("daysthisrun":"3")", days, 3LL, ""},
      {R"("daysthisrun":3)", days, 3LL, ""},
      {R"("ascensions":1)", days, std::nullopt, "Error parsing API number daysthisrun"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statusMembers);
    ApiInfo info = parseApiInfo(std::string(R"({"status":{)") + c.statusMembers + R"(},"inventory":{}})");
    if (c.expected) {
      EXPECT_EQ(c.field(info), *c.expected);
    } else {
      try {
        // Parsing has already succeeded by now; the error must come from this read. An exception
        // of another type is not caught here and fails the test.
        c.field(info);
        ADD_FAILURE() << "no error";
      } catch (const InternalError& e) {
        EXPECT_EQ(e.message(), c.error);
      }
    }
  }
}

TEST(ApiInfo, FieldsFailOnlyWhenUsed) {
  // This text has no inventory and no pwd: the missing inventory goes unnoticed, and the missing
  // pwd matters only to the getter that reads it.
  ApiInfo info =
      parseApiInfo(R"({"status":{"name":"Bob","turnsplayed":"10","ascensions":4,"daysthisrun":2}})");
  EXPECT_EQ(info.charname(), "Bob");
  EXPECT_EQ(info.turnsplayed(), 10);
  EXPECT_EQ(info.ascension(), 5);
  EXPECT_EQ(info.daysthisrun(), 2);
  EXPECT_THROW(info.pwd(), InternalError);
  EXPECT_EQ(info.charname(), "Bob");  // a failed field leaves the others usable

  // Covers text that is not JSON, a top level that is no object, a missing status, a status that
  // is no object, and empty text.
  for (const char* bad :
       {"<html>maintenance</html>", "[1,2]", R"({"inventory":{}})", R"({"status":"x"})", ""}) {
    SCOPED_TRACE(bad);
    ApiInfo broken = parseApiInfo(bad);  // never throws
    EXPECT_THROW(broken.charname(), InternalError);
    EXPECT_THROW(broken.ascension(), InternalError);
  }
}

// Threads reading the facts of more status texts than are remembered at once: each gets its own text's
// facts, a text read before keeps giving the same ones, and a broken text keeps failing on use.
TEST(ApiInfo, ManyStatusTextsFromManyThreads) {
  constexpr int kTexts = 20;
  // Each number gives its own facts: for 3 the name is C3, the turns are 103 and the ascensions
  // member is 3, which reads back as ascension 4. Facts mixed up between two texts therefore show.
  auto statusText = [](int n) {
    return R"({"status":{"name":"C)" + std::to_string(n) + R"(","turnsplayed":)" + std::to_string(100 + n) +
           R"(,"ascensions":)" + std::to_string(n) + R"(,"daysthisrun":1,"pwd":"p"},"inventory":{}})";
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        // Threads start seven texts apart, at 0, 7, 14, 1 and so on, and step through the 20 texts
        // two and a half times. They meet on the same texts at different moments and return to
        // texts read earlier.
        int n = (t * 7 + round) % kTexts;
        ApiInfo info = parseApiInfo(statusText(n));
        if (info.charname() != "C" + std::to_string(n) || info.turnsplayed() != 100 + n ||
            info.ascension() != n + 1)
          ++wrong;
        try {
          // The count after this call goes up only if the text without a status fails to throw.
          parseApiInfo(R"({"inventory":{}})").charname();
          ++wrong;
        } catch (const InternalError&) {
        }
      }
    });
  }
  // The counter is read only after every thread has ended, so no late mismatch is missed.
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ApiInfo, GetApiInfoReadsTheSessionStatusWithoutRequest) {
  FakeGame game;
  game.status = R"({"status":{"name":"Zed","ascensions":"41"},"inventory":{}})";
  RefType ref = game.ref();
  ApiInfo info = getApiInfo(ref);
  EXPECT_EQ(info.charname(), "Zed");
  EXPECT_EQ(info.ascension(), 42);
  EXPECT_TRUE(game.fetched.empty());
}

// ----- Status, item and inventory ------------------------------------------------------------------------

TEST(ApiRequests, StatusIsFetchedRawAndGivenUnchanged) {
  FakeGame game;
  // The odd spacing, the line breaks and the array as inventory would be lost or changed if the
  // text were parsed and written out again.
  game.pages[kStatusPath] = " {\"status\": {\"name\": \"Bob\"},\n \"inventory\": []}\n";
  RefType ref = game.ref();
  EXPECT_EQ(getStatus(ref), game.pages[kStatusPath]);
  ASSERT_EQ(game.fetched.size(), 1u);
  EXPECT_EQ(game.fetched[0], std::make_pair(kStatusPath, false));
}

TEST(ApiRequests, NonJsonAnswersArePrintedFramed) {
  const std::string page = "<html><body>The game is down for maintenance.</body></html>";
  FakeGame game;
  game.pages[kStatusPath] = page;
  game.pages[kItemPath + "25"] = page;
  RefType ref = game.ref();

  std::string printed = printedBy([&] {
    try {
      getStatus(ref);
      ADD_FAILURE() << "no error";
    } catch (const ConnectionException& e) {
      EXPECT_EQ(e.kind(), ConnectionException::Kind::ApiPage);
      EXPECT_EQ(e.textForm(), "Error loading API, page returned: " + page);
    }
  });
  EXPECT_EQ(printed, "Status+inventory API returned:\n  ===\n\n" + page + "\n\n  ===\n\n\n");

  // The capture spans both the call and the wait for its result, since the item's page is judged
  // only when its text is asked for.
  printed = printedBy([&] {
    auto item = getApiItemInfo(ref, 25);
    EXPECT_THROW(item(), ConnectionException);
  });
  EXPECT_EQ(printed, "Item API returned:\n  ===\n\n" + page + "\n\n  ===\n\n\n");
}

TEST(ApiRequests, ItemRequestStartsAtOnce) {
  FakeGame game;
  game.pages[kItemPath + "1003"] = R"({"name":"seal tooth","descid":"123"})";
  RefType ref = game.ref();
  auto item = getApiItemInfo(ref, 1003);
  ASSERT_EQ(game.fetched.size(), 1u);
  EXPECT_EQ(game.fetched[0], std::make_pair(kItemPath + "1003", false));
  // The request is already recorded while nobody has waited for its page; calling item() below
  // does the waiting.
  EXPECT_EQ(game.pageWaits, 0);
  EXPECT_EQ(item(), game.pages[kItemPath + "1003"]);
}

TEST(ApiRequests, LoggedOutSessionRaisesNotLoggedIn) {
  FakeGame game;
  // Makes each page appear to have ended at the login page. The body is empty too, which is no
  // JSON either, so the kind checked below shows that the login check wins over the complaint
  // about the answer.
  game.finalPath = "/login.php";
  RefType ref = game.ref();
  try {
    getStatus(ref);
    FAIL() << "no error";
  } catch (const ConnectionException& e) {
    EXPECT_EQ(e.kind(), ConnectionException::Kind::NotLoggedIn);
  }
  EXPECT_THROW(getRawCharpaneText(ref), ConnectionException);
}

TEST(ApiRequests, StatusAndInventoryObjects) {
  FakeGame game;
  game.status = R"({"status":{"name":"Bob","level":"3"},"inventory":{"25":"3"}})";
  RefType ref = game.ref();
  // Member order and the quoted "3" must survive: the object is handed on as parsed, without
  // turning texts into numbers.
  EXPECT_EQ(boost::json::serialize(getCharStatusObj(ref)), R"({"name":"Bob","level":"3"})");
  EXPECT_EQ(boost::json::serialize(getInventoryObj(ref)), R"({"25":"3"})");

  // The same ref now sees the new text. Text that is no JSON raises UserError, while valid JSON
  // without the wanted member raises InternalError, and only in the function that needs that
  // member.
  game.status = "<html>not json</html>";
  EXPECT_THROW(getCharStatusObj(ref), UserError);
  EXPECT_THROW(getInventoryObj(ref), UserError);
  game.status = R"({"status":{}})";
  EXPECT_NO_THROW(getCharStatusObj(ref));
  EXPECT_THROW(getInventoryObj(ref), InternalError);
}

TEST(ApiRequests, InventoryCountsKeepMemberOrder) {
  using Counts = std::vector<std::pair<long long, long long>>;
  FakeGame game;
  RefType ref = game.ref();
  game.status = R"({"status":{},"inventory":{"25":"3","1003":"1"}})";
  EXPECT_EQ(getInventoryCounts(ref), (Counts{{25, 3}, {1003, 1}}));
  // The pairs follow the order of the text, not of the ids, and an item with count 0 is kept.
  game.status = R"({"status":{},"inventory":{"1003":"1","25":"3","7":"0"}})";
  EXPECT_EQ(getInventoryCounts(ref), (Counts{{1003, 1}, {25, 3}, {7, 0}}));
  // An empty array in place of the object means an empty inventory and is no error.
  game.status = R"({"status":{},"inventory":[]})";
  EXPECT_EQ(getInventoryCounts(ref), Counts{});

  game.status = R"({"status":{},"inventory":{"25":"many"}})";
  try {
    getInventoryCounts(ref);
    ADD_FAILURE() << "no error";
  } catch (const UserError& e) {
    // Finding the text at position 0 makes this a prefix check, which leaves the type name after
    // it open.
    EXPECT_EQ(std::string(e.what()).rfind("user error (read_e error: for type ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("\"many\""), std::string::npos) << e.what();
  }
  game.status = R"({"status":{},"inventory":{"seal":"1"}})";
  EXPECT_THROW(getInventoryCounts(ref), UserError);
  // Counts have to be quoted: a bare 3 raises InternalError, unlike a quoted text that is no
  // number, which raises UserError.
  game.status = R"({"status":{},"inventory":{"25":3}})";
  EXPECT_THROW(getInventoryCounts(ref), InternalError);
}

// ----- Player look-ups -----------------------------------------------------------------------------------

TEST(PlayerLookups, PlayerIdNeedsExactlyOneLink) {
  const std::string link1 = R"(<a target=mainpane href="showplayer.php?who=1234567">Some Guy</a>)";
  const std::string link2 = R"(<a target=mainpane href="showplayer.php?who=42">Other</a>)";
  const std::string whoisPath = "/submitnewchat.php?pwd=f00d&graf=%2Fwhois+Some+Guy";
  // No link or two links give no id, as the player would be unknown or ambiguous. A link without
  // digits after "who=", or without the mainpane target, does not count as one.
  const std::pair<std::string, std::optional<long long>> cases[] = {
      {"<font color=green>Unknown player.</font>", std::nullopt},
      {"<b>" + link1 + "</b> (#1234567), clan <b>X</b>", 1234567},
      {link1 + "<br>" + link2, std::nullopt},
      {R"(<a target=mainpane href="showplayer.php?who=">x</a>)", std::nullopt},
      {R"(<a href="showplayer.php?who=5">x</a>)", std::nullopt},
  };
  for (const auto& [answer, expected] : cases) {
    SCOPED_TRACE(answer);
    FakeGame game;
    // The pwd of the status is what the whois path above must carry, so the look-up depends on a
    // readable status.
    game.status = R"({"status":{"pwd":"f00d"},"inventory":{}})";
    game.pages[whoisPath] = answer;
    RefType ref = game.ref();
    EXPECT_EQ(getPlayerId(ref, "Some Guy"), expected);
    ASSERT_EQ(game.fetched.size(), 1u);
    EXPECT_EQ(game.fetched[0], std::make_pair(whoisPath, false));
  }
}

TEST(PlayerLookups, NameIsFormEncoded) {
  FakeGame game;
  game.status = R"({"status":{"pwd":"a+b"},"inventory":{}})";
  RefType ref = game.ref();
  // Only the path matters here; no page is set, so the answer is empty. A space becomes "+", so
  // the real plus in the pwd must become %2B, and é is sent as its two UTF-8 bytes, %C3%A9.
  getPlayerId(ref, "x&y=z#1/é");
  ASSERT_EQ(game.fetched.size(), 1u);
  EXPECT_EQ(game.fetched[0].first, "/submitnewchat.php?pwd=a%2Bb&graf=%2Fwhois+x%26y%3Dz%231%2F%C3%A9");
}

TEST(PlayerLookups, CharpaneText) {
  FakeGame game;
  game.pages["/charpane.php"] = "<html>pane</html>";
  RefType ref = game.ref();
  EXPECT_EQ(getRawCharpaneText(ref), "<html>pane</html>");
  EXPECT_EQ(game.fetched.at(0), std::make_pair(std::string("/charpane.php"), false));
}

}  // namespace
}  // namespace tarnwick

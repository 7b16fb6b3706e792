/*
 * Tests getters that return a page's body after comparing the address finally reached with the one
 * requested. Canned page functions stand in for the network: they note each fetch when it is
 * started and hand back an action that yields the page when run. This split lets the tests tell
 * starting a fetch from waiting for its page. The checks cover the accepted body, the two kinds of
 * failure, the printed mismatch line and a network error passed through.
 */
#include "http/http_checked.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

// One fetch as the page functions saw it.
struct Fetch {
  std::string function;  // "getPage" or "rawGetPage"
  std::string uri;
  std::optional<Params> params;
  // getPage receives no such flag, so its fetches are noted with true; for rawGetPage it is the
  // value passed in.
  bool statusFlag = false;
};

// Page functions that answer every fetch with one canned page and record what they were asked.
class CannedPages {
 public:
  CannedPages(std::string finalUri, std::string body)
      : finalUri_(std::move(finalUri)), body_(std::move(body)) {}

  // The functions stored in the ref point back to this object, which must therefore outlive the
  // ref and any action started through it.
  RefType ref() {
    ProcessingRefStuff stuff;
    stuff.getPage = [this](const RefType&, const Uri& uri, const std::optional<Params>& params) {
      fetches.push_back({"getPage", std::string(uri.buffer()), params, true});
      return answer();
    };
    stuff.rawGetPage = [this](const RefType&, const Uri& uri, const std::optional<Params>& params,
                              bool flag) {
      fetches.push_back({"rawGetPage", std::string(uri.buffer()), params, flag});
      return answer();
    };
    RefType ref;
    ref.processingstuffSlot = stuff;
    return ref;
  }

  std::vector<Fetch> fetches;
  // Counts how often a page action is run, as opposed to how often a fetch is started.
  int pageWaits = 0;

 private:
  PageRequest answer() {
    PageAction page = [this] {
      ++pageWaits;
      return PageTriple{body_, Uri(finalUri_), {{"Content-Type", "text/html"}}};
    };
    // The second part of the request gives a new, unfilled status cell on each call.
    return {page, [] { return std::make_shared<StatusCell>(); }};
  }

  std::string finalUri_;
  std::string body_;
};

enum class Outcome { Body, NotLoggedIn, Mismatch };

struct CheckCase {
  const char* requested;
  const char* finalUri;
  Outcome outcome;
};

TEST(CheckedGetters, FinalPathDecides) {
  // The path decides and the query is ignored, so two api.php addresses with different queries
  // match. A trailing slash makes a different path. Asking for /login.php itself succeeds, while
  // landing there or on /maint.php from another page means not logged in.
  const CheckCase cases[] = {
      {"/charpane.php", "http://game.test/charpane.php", Outcome::Body},
      {"/api.php?what=status", "http://game.test/api.php?what=other&x=1", Outcome::Body},
      {"/login.php", "http://game.test/login.php", Outcome::Body},
      {"/charpane.php", "http://game.test/login.php", Outcome::NotLoggedIn},
      {"/charpane.php", "http://game.test/maint.php?reason=update", Outcome::NotLoggedIn},
      {"/charpane.php", "http://game.test/main.php", Outcome::Mismatch},
      {"/api.php?what=status", "http://game.test/api.php/", Outcome::Mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.requested) + " -> " + c.finalUri);
    CannedPages pages(c.finalUri, "the page");
    RefType ref = pages.ref();
    testing::internal::CaptureStdout();
    try {
      std::string body = rawGetPageChecked(ref, c.requested);
      // Returning normally is right just for Body. If a Body case throws instead, the Mismatch
      // comparison in the handler fails.
      EXPECT_EQ(c.outcome, Outcome::Body);
      EXPECT_EQ(body, "the page");
    } catch (const ConnectionException& e) {
      if (c.outcome == Outcome::NotLoggedIn) {
        EXPECT_EQ(e.kind(), ConnectionException::Kind::NotLoggedIn);
      } else {
        EXPECT_EQ(c.outcome, Outcome::Mismatch);
        EXPECT_EQ(e.kind(), ConnectionException::Kind::UrlMismatch);
        EXPECT_EQ(e.textForm(),
                  std::string("Error loading URL: ") + c.requested + ", received: " + c.finalUri);
      }
    }
    // Read after the try block, so the capture is ended whether or not the getter threw.
    std::string printed = testing::internal::GetCapturedStdout();
    if (c.outcome == Outcome::Mismatch)
      EXPECT_EQ(printed, std::string("got uri: ") + c.finalUri + " when raw-getting " + c.requested + "\n");
    else
      EXPECT_EQ(printed, "");
  }
}

TEST(CheckedGetters, EachUsesItsPageFunction) {
  CannedPages pages("http://game.test/inv.php", "inventory");
  RefType ref = pages.ref();
  EXPECT_EQ(getPageChecked(ref, "/inv.php?which=2"), "inventory");
  // The post goes through getPage too; its parameters are what set it apart from a plain get.
  EXPECT_EQ(postPageChecked(ref, "/inv.php", {{"a", "1"}, {"b", "2"}}), "inventory");
  EXPECT_EQ(rawGetPageChecked(ref, "/inv.php"), "inventory");
  ASSERT_EQ(pages.fetches.size(), 3u);
  EXPECT_EQ(pages.fetches[0].function, "getPage");
  EXPECT_EQ(pages.fetches[0].uri, "/inv.php?which=2");
  EXPECT_EQ(pages.fetches[0].params, std::nullopt);
  EXPECT_EQ(pages.fetches[1].function, "getPage");
  EXPECT_EQ(pages.fetches[1].params, (Params{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(pages.fetches[2].function, "rawGetPage");
  EXPECT_EQ(pages.fetches[2].params, std::nullopt);
  // The checked raw getter passes false for the flag.
  EXPECT_FALSE(pages.fetches[2].statusFlag);
}

TEST(CheckedGetters, StartedGetterFetchesAtOnceAndChecksWhenRun) {
  CannedPages pages("http://game.test/login.php", "login form");
  RefType ref = pages.ref();
  auto action = startRawGetPageChecked(ref, "/desc_item.php?whichitem=1");
  ASSERT_EQ(pages.fetches.size(), 1u);
  EXPECT_EQ(pages.fetches[0].function, "rawGetPage");
  EXPECT_FALSE(pages.fetches[0].statusFlag);
  // The fetch has been started but its page not yet asked for, so no check can have failed so far.
  EXPECT_EQ(pages.pageWaits, 0);
  EXPECT_THROW(action(), ConnectionException);
  // Running the action again repeats the check and its failure without starting another fetch.
  EXPECT_THROW(action(), ConnectionException);
  EXPECT_EQ(pages.fetches.size(), 1u);
}

TEST(CheckedGetters, FetchFailurePassesOnUnchanged) {
  ProcessingRefStuff stuff;
  stuff.rawGetPage = [](const RefType&, const Uri& uri, const std::optional<Params>&, bool) -> PageRequest {
    // The error comes out when the page action is run, not when the fetch is started. The address
    // is captured by value, since the action runs after this function has returned.
    PageAction failing = [uri]() -> PageTriple {
      throw HttpRequestException(uri, std::make_exception_ptr(std::runtime_error("connection reset")));
    };
    return {failing, [] { return std::make_shared<StatusCell>(); }};
  };
  RefType ref;
  ref.processingstuffSlot = stuff;
  try {
    rawGetPageChecked(ref, "/charpane.php");
    // Reached when the getter returns normally, which would mean the error was swallowed.
    FAIL() << "no exception";
  } catch (const ConnectionException& e) {
    // The text names the requested address and the inner error, so neither was lost on the way
    // through the checked getter.
    EXPECT_EQ(e.textForm(),
              "Network connection error while loading /charpane.php (exception: connection reset)");
  }
}

}  // namespace
}  // namespace tarnwick

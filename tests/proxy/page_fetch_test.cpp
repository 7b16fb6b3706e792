// fetchAndProcessPage and handlereq on a fake game session (real Lua scripts in a temp working directory,
// real page-load log file), with page requests and status cells the tests control.
#include "proxy/page_fetch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "core/show.hpp"
#include "proxy/standard_page_functions.hpp"
#include "support/session_test.hpp"

namespace tarnwick::test {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The page code finds its scripts through the working directory, which belongs to the whole
// process, so the fixture switches it for the length of a test and puts it back afterwards.
class PageFetchTest : public SessionTest {
 protected:
  PageFetchTest() : oldCwd_(std::filesystem::current_path()) {
    // Both scripts put their input parameters in front of the text, so a test can read from the
    // page which script ran and with what. A marker word in the text makes them raise an error
    // instead.
    dir_.write("scripts/process-page.lua",
               "return function(a) if a.text:find('FAIL') then error('boom') end "
               "return '[process ' .. a.raw_input_params .. ']' .. a.text end");
    dir_.write("scripts/printer.lua",
               "return function(a) if a.text:find('NOPRINT') then error('print boom') end "
               "return '[printer ' .. a.raw_input_params .. ']' .. a.text end");
    std::filesystem::current_path(dir_.path());
    StateMaps maps;
    maps.session = {{"character", "Tester"}, {"ascension number", "3"}};
    maps.day = {{"fight.x", "1"}};
    load(maps);
    // The page echoes its URI, so a request for /FAIL.php yields text containing FAIL and trips
    // the page script with no further setup.
    session.onPage([](const FakePageRequest& r) {
      if (r.uri.find("/api.php") == 0) return FakePage{session_status(), ""};
      return FakePage{"<html>" + r.uri + "</html>", ""};
    });
  }
  ~PageFetchTest() override {
    session.session().luaCache->write({});  // instances hold contexts that hold the cache: break the cycle
    std::error_code ignored;
    // This body runs before the members are destroyed, so the process has left the temp directory
    // by the time dir_ goes. The error_code overload keeps a failure from throwing out of the
    // destructor.
    std::filesystem::current_path(oldCwd_, ignored);
  }

  static std::string session_status() { return FakeSession::statusJson("Tester", 100, 2, 5); }

  // A context whose processPage is the real one and whose getPage is the fake session's, counted.
  RefType fetchRef(bool stateValid = true) {
    RefType r = session.ref(stateValid);
    r.processingstuffSlot->processPage = fetchAndProcessPage;
    return r;
  }

  // The page-load rows (requestedurl, parameters, statusafter, pagetext, statebefore) once there are n of
  // them, or after two seconds.
  std::vector<DbRow> rows(size_t n) {
    // The tests index rows by this column order: 0 is the URL, 1 the parameters, 2 the status
    // after, 3 the page text, 4 the state before.
    const std::string sql =
        "SELECT requestedurl, parameters, statusafter, pagetext, statebefore FROM pageloads;";
    std::vector<DbRow> found;
    for (int i = 0; i < 200; ++i) {
      session.drain();
      if (std::filesystem::exists(session.logDbPath())) {
        try {
          found = queryFile(session.logDbPath(), sql);
        } catch (const std::exception&) {
          // the worker is writing just now
        }
      }
      // With n = 0 the size test holds at once, so at least 20 sleeps of 10 ms must pass first.
      // That gives an unwanted row about 200 ms to turn up before a test concludes that there is
      // none.
      if (found.size() >= n && (n > 0 || i >= 20)) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return found;
  }

  TempDir dir_;
  std::filesystem::path oldCwd_;
};

TEST_F(PageFetchTest, TheOutcomeIsProcessedOnceAndLoggedAsFetched) {
  RefType r = fetchRef();
  OutcomeAction action = fetchAndProcessPage(r, mkUri("/inv.php?a=1"), Params{{"b", "2"}});
  PageOutcome first = action();
  PageOutcome second = action();
  EXPECT_EQ(first.kind, PageOutcome::Kind::okPage);
  // The query's a=1 appears twice and the passed b=2 follows, so order and duplicates both count
  // here.
  EXPECT_EQ(first.page, "[process [(\"a\",\"1\"),(\"a\",\"1\"),(\"b\",\"2\")]]<html>/inv.php?a=1</html>");
  EXPECT_EQ(second.page, first.page);
  EXPECT_EQ(showUri(second.uri), "/inv.php?a=1");
  ASSERT_EQ(session.requests().size(), 1u);
  EXPECT_EQ(session.requests()[0].kind, "get");

  std::vector<DbRow> found = rows(1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0][0], "/inv.php?a=1");
  // Only the passed parameters land in this column; the query stays in the URL column. The page
  // text below likewise lacks the "[process" prefix, since the row keeps the page from before the
  // script ran.
  EXPECT_EQ(found[0][1], "[(\"b\",\"2\")]");
  EXPECT_EQ(found[0][2], session_status());
  EXPECT_EQ(found[0][3], "<html>/inv.php?a=1</html>");
  // Of the maps loaded by the fixture, the day entry shows up here and the session entries do not.
  EXPECT_EQ(
      found[0][4],
      "[(\"character\",fromList []),(\"ascension\",fromList []),(\"day\",fromList [(\"fight.x\",\"1\")])]");
}

TEST_F(PageFetchTest, ScriptErrorsAndFailedFetches) {
  RefType r = fetchRef();
  std::string console = captured([&] {
    PageOutcome failed = fetchAndProcessPage(r, mkUri("/FAIL.php"), std::nullopt)();
    EXPECT_EQ(failed.kind, PageOutcome::Kind::errorPage);
    // After a script error the page carries the message as well as the fetched HTML and keeps its
    // own URI, unlike a failed fetch, which ends at /error.
    EXPECT_THAT(failed.page,
                AllOf(HasSubstr("process-page.lua error: error running code (scripts/process-page.lua):\n"),
                      HasSubstr("boom"), HasSubstr("<html>/FAIL.php</html>")));
    EXPECT_EQ(showUri(failed.uri), "/FAIL.php");
  });
  EXPECT_THAT(
      console,
      HasSubstr("Error processing page[/FAIL.php]: error running code (scripts/process-page.lua):\n"));
  EXPECT_EQ(rows(1).size(), 1u);  // still logged

  session.onPage([](const FakePageRequest& r) -> FakePage {
    // The exception carries an absolute URI, yet the messages expected below name just the path,
    // /broken.php.
    throw HttpRequestException(mkUri("http://127.0.0.1" + r.uri),
                               std::make_exception_ptr(std::runtime_error("refused")));
  });
  console = captured([&] {
    PageOutcome broken = fetchAndProcessPage(r, mkUri("/broken.php"), std::nullopt)();
    EXPECT_EQ(broken.kind, PageOutcome::Kind::errorPage);
    EXPECT_EQ(showUri(broken.uri), "/error");
    EXPECT_TRUE(broken.headers.empty());
    EXPECT_THAT(broken.page,
                AllOf(HasSubstr("{ Tarnwick page processing. }"),
                      HasSubstr("process-page.lua exception: Network connection error while loading "
                                "/broken.php (exception: refused)")));
  });
  EXPECT_THAT(console,
              HasSubstr("Exception while processing page[/broken.php]: Network connection error while "
                        "loading /broken.php (exception: refused)\n"));
  EXPECT_EQ(rows(0).size(), 1u);  // no row for the failed fetch
}

TEST_F(PageFetchTest, TheLoggingThreadsFailuresNeverChangeThePage) {
  // A status before the load that cannot be read: "processpage logging error: " and no row.
  RefType r = fetchRef();
  // Getting the status function succeeds; the throw comes when that function is called, which puts
  // the failure in the logging and leaves the page an okPage.
  r.processingstuffSlot->statusGetter = [](const RefType&, const std::string&) {
    return std::function<StatusPair()>([]() -> StatusPair { throw NotLoggedInException(); });
  };
  testing::internal::CaptureStdout();
  EXPECT_EQ(fetchAndProcessPage(r, mkUri("/a.php"), std::nullopt)().kind, PageOutcome::Kind::okPage);
  // The message is printed on another thread, so the capture stays open a while after the page is
  // ready. Ending it at once could miss the text.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              HasSubstr("processpage logging error: Not logged in\n"));

  // An unreadable state: both snapshots none, log_page_result refuses the row.
  testing::internal::CaptureStdout();
  EXPECT_EQ(fetchAndProcessPage(fetchRef(false), mkUri("/b.php"), std::nullopt)().kind,
            PageOutcome::Kind::okPage);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              HasSubstr("State invalid while logging and trying to get session state\n"));
  EXPECT_TRUE(rows(0).empty());
}

TEST_F(PageFetchTest, AnAfterLoadStatusNotYetRetrievedIsRetrievedForTheRow) {
  RefType r = fetchRef();
  // The test keeps its own pointer to this empty cell and hands the same cell out as the page's
  // after-load status, so it can look inside once the row is written.
  auto emptyStatus = std::make_shared<StatusCell>(std::optional<StatusPair>());
  r.processingstuffSlot->getPage = [emptyStatus](const RefType&, const Uri& uri,
                                                 const std::optional<Params>&) {
    PageTriple page{"<html>late</html>", uri, {}};
    return PageRequest{[page] { return page; }, [emptyStatus] { return emptyStatus; }};
  };
  r.processingstuffSlot->rawGetPage = session.ref().processingstuff().rawGetPage;
  fetchAndProcessPage(r, mkUri("/late.php"), std::nullopt)();
  std::vector<DbRow> found = rows(1);
  ASSERT_EQ(found.size(), 1u);
  // The fake getPage supplied no status, so this text had to come from a status request made for
  // the row.
  EXPECT_EQ(found[0][2], session_status());
  std::optional<StatusPair> filled = emptyStatus->read();
  ASSERT_TRUE(filled);
  // The second half of the pair is the label of whoever filled the cell, here "dl:" followed by
  // the page's URI.
  EXPECT_EQ(filled->second, "dl:/late.php");
}

TEST_F(PageFetchTest, HandlereqPrintsThePageWithTheExtraHeadersFirst) {
  RefType r = fetchRef();
  HttpResponse answer = handlereq(r, mkUri("/x.php?q=1"), mkUri("http://game/y.php?p=2"), {{"X-A", "1"}},
                                  Params{{"f", "3"}}, "<p>");
  EXPECT_EQ(answer.code, (StatusCode{2, 0, 0}));
  EXPECT_EQ(answer.reason, "");
  // Parameters are joined in argument order: q from the first URI, p from the second, then f from
  // the passed list.
  EXPECT_EQ(answer.body, "[printer [(\"q\",\"1\"),(\"p\",\"2\"),(\"f\",\"3\")]]<p>");
  EXPECT_EQ(
      answer.headers,
      (Headers{{"X-A", "1"}, {"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}}));
  // A failing printer script still answers with status 200; the error text and the unprinted page
  // share the body.
  answer = handlereq(r, mkUri("/x.php"), mkUri("/x.php"), {}, std::nullopt, "NOPRINT");
  EXPECT_EQ(answer.code, (StatusCode{2, 0, 0}));
  EXPECT_THAT(answer.body, AllOf(HasSubstr("printer.lua error: error running code (scripts/printer.lua):\n"),
                                 HasSubstr("print boom"), HasSubstr("NOPRINT")));
}

TEST_F(PageFetchTest, TheSessionStatusGetterFetchesAMissingStatusOnceForAllWaiters) {
  auto cell = std::make_shared<StatusCell>(std::optional<StatusPair>());
  session.session().statusMVars->write(cell);
  // Cleared so that the last check can show that a successful retrieval fills it.
  session.session().characterInfo->write(std::nullopt);
  auto fetches = std::make_shared<std::atomic<int>>(0);
  auto fail = std::make_shared<std::atomic<bool>>(true);
  session.onPage([fetches, fail](const FakePageRequest& r) -> FakePage {
    if (r.uri.find("/api.php?what=status,inventory") != 0) return FakePage{"other", ""};
    ++*fetches;
    // The delay keeps a retrieval running long enough for the second waiter to arrive while the
    // first is still busy.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (fail->load()) throw NotLoggedInException();
    return FakePage{session_status(), ""};
  });
  RefType r = session.ref();
  // A failed fetch leaves the cell holding none and reaches the caller.
  EXPECT_EQ(failureText([&] { sessionStatusGetter(r, "first")(); }), "Not logged in");
  // Holding none again is what lets the getter labelled "a" below retry on this same cell.
  EXPECT_EQ(cell->read(), std::nullopt);

  fail->store(false);
  // The getter picks its cell here, not when it is run: a is made before the session's cell is
  // replaced and still shares the first cell with a2.
  std::function<StatusPair()> a = sessionStatusGetter(r, "a");
  session.session().statusMVars->write(std::make_shared<StatusCell>(std::optional<StatusPair>()));
  std::function<StatusPair()> b = sessionStatusGetter(r, "b");  // the new cell: its own retrieval
  std::function<StatusPair()> a2 = [&] { return fillStatusCell(r, *cell, "a2"); };
  StatusPair results[3];
  // Each thread writes its own array element, and both are joined before the results are read, so
  // no lock is needed.
  std::thread t1([&] { results[0] = a(); });
  std::thread t2([&] { results[1] = a2(); });
  results[2] = b();
  t1.join();
  t2.join();
  EXPECT_EQ(fetches->load(), 1 + 2);  // the failed one, then one per cell
  // Either waiter may get there first, so the shared label can be "a" or "a2"; the test compares
  // the two results rather than naming one.
  EXPECT_EQ(results[0], results[1]);  // one retrieval for both waiters of the first cell
  EXPECT_EQ(results[0].first, session_status());
  EXPECT_EQ(results[2], (StatusPair{session_status(), "b"}));
  EXPECT_EQ(session.session().characterInfo->read(), session_status());
}

// These headers describe the game's own connection and body length, which need not fit an answer
// whose text the scripts have changed. Names match in any letter case, as the lower-case
// transfer-encoding shows, and the remaining headers keep their order.
TEST(PageFetchHeaders, FramingHeadersOfTheGameAreLeftOut) {
  EXPECT_EQ(answerableHeaders({{"Content-Length", "5"},
                               {"Set-Cookie", "a=1"},
                               {"transfer-encoding", "chunked"},
                               {"Connection", "keep-alive"},
                               {"Keep-Alive", "timeout=5"},
                               {"X-B", "2"}}),
            (Headers{{"Set-Cookie", "a=1"}, {"X-B", "2"}}));
}

}  // namespace
}  // namespace tarnwick::test

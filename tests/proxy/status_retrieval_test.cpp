// The status retrieval of a page load, on a real session channel to a test game server: the status
// request goes out right behind the page, and the load's status cell is filled from the answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logging.hpp"
#include "core/util.hpp"
#include "http/conn_chan.hpp"
#include "http/http.hpp"
#include "proxy/page_handler.hpp"
#include "proxy/standard_page_functions.hpp"
#include "support/console_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace tarnwick {
namespace {

using test::Answer;
using test::RecordedRequest;

// The answer text is compared byte for byte below, so the retrieval has to hand it on as received
// and not as re-serialised JSON.
const std::string kStatus = R"({"status":{"name":"Tester"},"inventory":{}})";

class StatusRetrieval : public testing::Test {
 protected:
  StatusRetrieval() {
    // The handler reads apiAnswer_ at the time of each request, so a test changes the API's answer
    // by writing the cell while the server runs. Other paths get a page that names the path, which
    // shows which request a body belongs to.
    game_.onRequest([this](const RecordedRequest& r) {
      return r.path() == "/api.php" ? apiAnswer_.read() : Answer::text("<html>" + r.path() + "</html>");
    });
    ref_.logstuff.logChan = std::make_shared<LogChan>();
    ref_.logstuff.mainLogChan = std::make_shared<LogChan>();
    ref_.globalstuff.httpLog = LogFile::openAppend((dir_.path() / "http-log.txt").string());
    ConnectionType conn{"PHPSESSID=abc123",
                        "tarnwick-test",
                        Uri(game_.baseUrl()),
                        std::make_shared<ConnRef>(),
                        "s",
                        openConnChan(game_.baseUrl() + "/")};
    SessionDataType session;
    // The session starts with a status cell that already holds an empty status, so a reader before
    // the first load finds no status there.
    session.statusMVars = std::make_shared<Cell<std::shared_ptr<StatusCell>>>(
        std::make_shared<StatusCell>(std::optional<StatusPair>()));
    session.characterInfo = std::make_shared<Cell<std::optional<std::string>>>();
    ref_.otherstuffSlot = OtherRefStuff{conn, session};
    ref_.processingstuffSlot = standardProcessingStuff();
  }

  test::TestServer game_;
  test::TempDir dir_;
  Cell<Answer> apiAnswer_{Answer::text(kStatus)};
  RefType ref_;
};

TEST_F(StatusRetrieval, TheStatusRequestFollowsThePageAndFillsTheLoadsCell) {
  // The result is a pair of functions: first() gives the page and second() gives the status cell
  // of this load.
  PageRequest request = startPageRequest(ref_, mkUri("/main.php"), std::nullopt, true);
  EXPECT_EQ(request.first().body, "<html>/main.php</html>");
  std::shared_ptr<StatusCell> cell = request.second();
  // The second half of the pair is "dl:" followed by the path of the page that caused the
  // retrieval, here "dl:/main.php".
  EXPECT_EQ(cell->read(), (StatusPair{kStatus, "dl:/main.php"}));
  // This check stands after cell->read(), which waits for the retrieval; earlier the character
  // info could still be empty.
  EXPECT_EQ(refSessionData(ref_).characterInfo->read(), kStatus);

  std::vector<RecordedRequest> seen = game_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path(), "/main.php");
  EXPECT_EQ(seen[1].target, game_.baseUrl() + "/api.php?what=status,inventory&for=tarnwick+" +
                                std::string(tarnwick_version) + "+by+Velmar&format=json");
  // Equal connection numbers show that both requests used one connection, in the order page, then
  // status.
  EXPECT_EQ(seen[1].connection, seen[0].connection);
}

// The zero Content-Length tells the client that no body follows, so it need not wait for one.
Answer redirectTo(const std::string& location) {
  Answer a;
  a.status = 302;
  a.headers = {{"Location", location}, {"Content-Length", "0"}};
  return a;
}

TEST_F(StatusRetrieval, AFailedRetrievalIsPrintedAndLeavesTheCellWithoutAStatus) {
  struct Case {
    const char* name;
    Answer api;
    std::string printed;
  };
  const Case cases[] = {
      {"logged out", redirectTo("/login.php"), "status retrieval connection error: Not logged in\n"},
      {"not JSON", Answer::text("<html>maint</html>"),
       "Status+inventory API returned:\n  ===\n\n<html>maint</html>\n\n  ===\n\n\n"
       "status retrieval connection error: Error loading API, page returned: <html>maint</html>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The new answer has to be in place before the load starts, since the status request follows
    // the page without further action by the test.
    apiAnswer_.write(c.api);
    std::shared_ptr<StatusCell> cell;
    std::string printed = test::printedBy([&] {
      PageRequest request = startPageRequest(ref_, mkUri("/main.php"), std::nullopt, true);
      EXPECT_EQ(request.first().body, "<html>/main.php</html>");
      cell = request.second();
      EXPECT_EQ(cell->read(), std::nullopt);  // waits until the retrieval has ended
    });
    EXPECT_EQ(printed, c.printed);
    // All cases share one session, so this also shows that the failure before left nothing behind.
    EXPECT_FALSE(refSessionData(ref_).characterInfo->read().has_value());
  }
}

}  // namespace
}  // namespace tarnwick

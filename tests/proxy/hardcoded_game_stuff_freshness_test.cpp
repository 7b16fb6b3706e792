// The daily update rule on real stamp files with a given clock, and the download with fallback through a
// fake upstream proxy.
#include "proxy/hardcoded_game_stuff_freshness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/read.hpp"
#include "core/remote_addresses.hpp"
#include "core/util.hpp"
#include "data_files_fixture.hpp"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

// The agent text expected in each stamp and in the User-Agent of each download. A stamp that
// carries another agent never counts as fresh, so this text has to match what the code under test
// sends.
const std::string kAgent = "tarnwick/3.0-rc6-beta";

// The optional is dereferenced unchecked, so the text must be readable as a time; a typo here is
// undefined behaviour rather than a test failure.
TimePoint utc(const char* text) { return *read_maybe<TimePoint>(text); }

// The half second is deliberate: it makes fractional seconds show up in the stamp texts and keeps
// them through a write and a read.
const TimePoint kNow = utc("2026-12-21 12:00:00.5 UTC");

// The age counts back from kNow, so a larger age is an older stamp and stampAt(kAgent, 1h) was
// written at 11:00:00.5.
std::string stampAt(const std::string& agent, WallClock::duration age) {
  return showStamp({agent, kNow - age});
}

// Writing and reading must be exact inverses, because the freshness rule works only from what was
// stored in the file. A fraction is printed when there is one and left out for a whole second.
TEST(DataFileStamps, TextForms) {
  EXPECT_EQ(showStamp({kAgent, kNow}), R"(("tarnwick/3.0-rc6-beta",2026-12-21 12:00:00.5 UTC))");
  EXPECT_EQ(showStamp({kAgent, utc("2026-12-21 12:00:00 UTC")}),
            R"(("tarnwick/3.0-rc6-beta",2026-12-21 12:00:00 UTC))");
  std::string stamp = showStamp({kAgent, kNow});
  EXPECT_EQ(readStamp(stamp), (Stamp{kAgent, kNow}));
  // One final line feed is tolerated, as an editor or a shell might add it; the loop below shows
  // that nothing more is.
  EXPECT_EQ(readStamp(stamp + "\n"), (Stamp{kAgent, kNow}));
  // The word "failed" is what a failed run leaves in last_update, so it has to read as no stamp at
  // all, just like an empty file.
  for (const std::string& bad :
       {stamp + " ", stamp + "\n\n", stamp + "\r\n", std::string("failed"), std::string()})
    EXPECT_EQ(readStamp(bad), std::nullopt) << bad;

  // Ages drop trailing zeros and keep inner ones: 1 s + 50 ms is 1.05s, not 1.050s or 1.5s. A
  // single nanosecond is still printed in full, and a stamp from the future gives a negative age.
  EXPECT_EQ(showAge(600s), "600s");
  EXPECT_EQ(showAge(90061s + 500ms), "90061.5s");
  EXPECT_EQ(showAge(1s + 50ms), "1.05s");
  EXPECT_EQ(showAge(86399s + 900ms), "86399.9s");
  EXPECT_EQ(showAge(std::chrono::nanoseconds(1)), "0.000000001s");
  EXPECT_EQ(showAge(-2s), "-2s");
}

// A stamp of nullopt means the file is not created, which differs from an empty string, where the
// file exists but holds nothing.
struct UpdateCase {
  const char* name;
  std::optional<std::string> lastUpdate;
  std::optional<std::string> lastAttempt;
  bool runs;
  std::string firstLine;  // the console's first line when it runs
};

// Two limits decide. The last update must be at least 86400 s old, or from another agent, or
// unreadable; and an attempt by the same agent must be at least 7200 s old. Both limits are
// inclusive, so 86399.9 s and 7199.9 s still hold the run back. The bracketed age is printed only
// when last_update could be read, even if its agent differs.
TEST(DataFileUpdateRule, WhenARunBegins) {
  const std::string failed = "failed";
  const UpdateCase cases[] = {
      {"fresh by a tenth of a second", stampAt(kAgent, 86399s + 900ms), std::nullopt, false, ""},
      {"a day old", stampAt(kAgent, 86400s), std::nullopt, true, "Updating data files... [86400s old]"},
      {"a day old, attempted an hour ago", stampAt(kAgent, 86400s), stampAt(kAgent, 1h), false, ""},
      {"fractional age", stampAt(kAgent, 90061s + 500ms), std::nullopt, true,
       "Updating data files... [90061.5s old]"},
      {"other version, 10 minutes old", stampAt("tarnwick/3.0-rc5-beta", 600s), std::nullopt, true,
       "Updating data files... [600s old]"},
      {"no stamps", std::nullopt, std::nullopt, true, "Downloading data files..."},
      {"failed, attempted an hour ago", failed, stampAt(kAgent, 1h), false, ""},
      {"failed, attempted three hours ago", failed, stampAt(kAgent, 3h), true, "Downloading data files..."},
      {"failed, attempted 7199.9 s ago", failed, stampAt(kAgent, 7199s + 900ms), false, ""},
      {"failed, attempted 7200 s ago", failed, stampAt(kAgent, 7200s), true, "Downloading data files..."},
      {"failed, other version attempted an hour ago", failed, stampAt("tarnwick/2.0", 1h), true,
       "Downloading data files..."},
      {"failed, unreadable attempt", failed, std::string("garbage"), true, "Downloading data files..."},
      {"fresh stamp with one line feed", stampAt(kAgent, 1h) + "\n", std::nullopt, false, ""},
      {"fresh stamp with a trailing blank", stampAt(kAgent, 1h) + " ", std::nullopt, true,
       "Downloading data files..."},
      {"empty last_update", std::string(), std::nullopt, true, "Downloading data files..."},
  };
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory, so stamps written by one run cannot hold back the next
    // case.
    DataFilesDir dir;
    if (c.lastUpdate) dir.write("cache/data/last_update", *c.lastUpdate);
    if (c.lastAttempt) dir.write("cache/data/last_attempt", *c.lastAttempt);
    int runs = 0;
    testing::internal::CaptureStdout();
    // The job only counts its calls; the stamps and console lines checked below therefore come
    // from the update rule itself.
    updateDataFilesAt(kNow, [&] { ++runs; });
    std::string console = testing::internal::GetCapturedStdout();
    std::string stamp = showStamp({kAgent, kNow});
    // A held-back run must be silent and leave both stamps byte for byte as they were. Rewriting
    // last_attempt here would push the next try further away at every start. A file that was never
    // created reads as an empty string.
    if (!c.runs) {
      EXPECT_EQ(runs, 0);
      EXPECT_EQ(console, "");
      EXPECT_EQ(dir.read("cache/data/last_update"), c.lastUpdate.value_or(""));
      EXPECT_EQ(dir.read("cache/data/last_attempt"), c.lastAttempt.value_or(""));
      continue;
    }
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(console, c.firstLine + "\nData files updated.\n");
    // Both stamps carry the given clock, the moment the run began, and not the time at which the
    // job finished.
    EXPECT_EQ(dir.read("cache/data/last_attempt"), stamp);
    EXPECT_EQ(dir.read("cache/data/last_update"), stamp);
  }
}

TEST(DataFileUpdateRule, AFailedRunIsMarkedAndHoldsTheNextBack) {
  DataFilesDir dir;
  // 25 hours are 90000 s, the age expected in the console line below.
  dir.write("cache/data/last_update", stampAt(kAgent, 25h));
  bool attemptWrittenFirst = false;
  testing::internal::CaptureStdout();
  updateDataFilesAt(kNow, [&] {
    // Read from inside the job: the attempt is on disk before any work starts, so even a run that
    // dies halfway holds back the next one.
    attemptWrittenFirst = dir.read("cache/data/last_attempt") == showStamp({kAgent, kNow});
    throw InternalError("Error parsing pulverize data");
  });
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Updating data files... [90000s old]\n"
            "Failed to update data files: InternalError \"Error parsing pulverize data\"\n");
  EXPECT_TRUE(attemptWrittenFirst);
  // The old stamp is replaced and not kept, so the next run no longer knows an age and says
  // "Downloading" instead of "Updating".
  EXPECT_EQ(dir.read("cache/data/last_update"), "failed");

  int runs = 0;
  testing::internal::CaptureStdout();
  // The first call is 7199.999 s after the failed attempt and does nothing; the second is exactly
  // 7200 s after it and runs. One pair of console lines and a count of one cover both calls.
  updateDataFilesAt(kNow + 2h - 1ms, [&] { ++runs; });
  updateDataFilesAt(kNow + 2h, [&] { ++runs; });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Downloading data files...\nData files updated.\n");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(dir.read("cache/data/last_update"), showStamp({kAgent, kNow + 2h}));
}

// Only exceptions from the job are turned into a console line and the "failed" mark. Trouble with
// the stamp files themselves goes to the caller, and the job is not started.
TEST(DataFileUpdateRule, StampFailuresPassToTheCaller) {
  DataFilesDir dir;
  // Without the directory, last_update is simply missing, which counts as no stamp, so the first
  // line is printed before writing last_attempt fails.
  std::filesystem::remove_all(dir.path() / "cache/data");
  int runs = 0;
  testing::internal::CaptureStdout();
  EXPECT_THROW(updateDataFilesAt(kNow, [&] { ++runs; }), std::exception);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Downloading data files...\n");
  EXPECT_EQ(runs, 0);

  std::filesystem::create_directories(dir.path() / "cache/data/last_update");  // a directory does not read
  EXPECT_THROW(updateDataFilesAt(kNow, [&] { ++runs; }), std::exception);
  EXPECT_EQ(runs, 0);
}

TEST(DataFileDownload, FallsBackOnAnyFailureOfThePrimary) {
  DataFilesDir dir;
  FakeUpstream upstream;
  upstream.serve("http://primary.invalid/ok", "primary body");
  upstream.serve("http://primary.invalid/closes", Answer::raw("", true));
  // A redirect is not followed but counts as a failure of the primary; "/elsewhere" therefore
  // never appears among the requested targets below.
  Answer redirect = Answer::text("moved", 302);
  redirect.headers.emplace_back("Location", "/elsewhere");
  upstream.serve("http://primary.invalid/redirect", redirect);
  upstream.serve("http://mirror.invalid/file", "mirror body");

  testing::internal::CaptureStdout();
  EXPECT_EQ(load_data_file("http://primary.invalid/ok", "http://mirror.invalid/file"), "primary body");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  testing::internal::CaptureStdout();
  // Nothing was served under this address, and the fake upstream answers 404 for such a target.
  EXPECT_EQ(load_data_file("http://primary.invalid/missing", "http://mirror.invalid/file"), "mirror body");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "load_data_file exception: user error (HTTP status 404 for http://primary.invalid/missing)\n");

  for (const char* url : {"http://primary.invalid/closes", "http://primary.invalid/redirect"}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(load_data_file(url, "http://mirror.invalid/file"), "mirror body");
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("load_data_file exception: "));
  }
  // The mirror is asked only after the primary has failed, and each address is tried once: four
  // calls make 1 + 2 + 2 + 2 = 7 requests.
  EXPECT_THAT(upstream.targets(),
              testing::ElementsAre("http://primary.invalid/ok", "http://primary.invalid/missing",
                                   "http://mirror.invalid/file", "http://primary.invalid/closes",
                                   "http://mirror.invalid/file", "http://primary.invalid/redirect",
                                   "http://mirror.invalid/file"));
  for (const RecordedRequest& r : upstream.requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("User-Agent"), kAgent);
    EXPECT_EQ(r.header("Cookie"), std::nullopt);
  }

  // When both sources fail, the caller gets the mirror's error, while the primary's is seen only
  // on the console.
  testing::internal::CaptureStdout();
  try {
    load_data_file("http://primary.invalid/missing", "http://mirror.invalid/missing");
    // ADD_FAILURE lets the test go on to end the capture; FAIL would return from here and leave
    // stdout captured for the tests that follow.
    ADD_FAILURE() << "no exception";
  } catch (const UserError& e) {
    EXPECT_EQ(e.message(), "HTTP status 404 for http://mirror.invalid/missing");
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "load_data_file exception: user error (HTTP status 404 for http://primary.invalid/missing)\n");
}

TEST(DataFileDownload, DataFilesComeFromTheRepositoryThenTheMirror) {
  DataFilesDir dir;
  FakeUpstream upstream;
  const std::string repository = std::string(kDraxmereRepositoryBase) + "src/data/";
  // Served only from the mirror, so the repository's 404 has to come first in the target list.
  upstream.serve(dataMirrorUrl("fullness.txt"), "from the mirror");
  upstream.serve(repository + "inebriety.txt", "from the repository");
  testing::internal::CaptureStdout();
  EXPECT_EQ(fetch_data_file("fullness.txt"), "from the mirror");
  EXPECT_EQ(fetch_data_file("inebriety.txt"), "from the repository");
  // The text is dropped, but the call is still needed to give stdout back.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(dataMirrorUrl("fullness.txt"), std::string(kDataMirrorBase) + "fullness.txt");
  EXPECT_THAT(std::string(kDataMirrorBase), testing::EndsWith("/tarnwick/files/data-mirror/"));
  EXPECT_THAT(upstream.targets(),
              testing::ElementsAre(repository + "fullness.txt", dataMirrorUrl("fullness.txt"),
                                   repository + "inebriety.txt"));
}

}  // namespace
}  // namespace tarnwick::test

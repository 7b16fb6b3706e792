// The ascension-log tools on real files: SQLite log databases under a temporary base directory
// (TARNWICK_DIRECTORY), a temporary working directory with scripts/parselog.lua and cache/files/, real
// bzip2 files checked with libbz2's own decompressor, and the log site played by the test server as the
// upstream proxy (TARNWICK_USE_PROXY_SERVER), which checks the posted form and its gzip body.
#include "proxy/ascension_logs.hpp"

#include <bzlib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "core/sqlite.hpp"
#include "core/util.hpp"
#include "proxy/tarnwick_server_db.hpp"
#include "support/base_dir.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using test::Answer;
using test::TestServer;
using testing::HasSubstr;
using namespace std::chrono_literals;

// Exactly 40 lower-case letters and digits (10 + 26 + 4). The failed-upload test shows that 39
// characters, or capitals among them, are not taken as an id.
const std::string kLogId = "0123456789abcdefghijklmnopqrstuvwxyz0123";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string gunzip(const std::string& gz) {
  z_stream s{};
  EXPECT_EQ(inflateInit2(&s, 15 + 16), Z_OK);
  // One inflate call has to finish the job, so logs in these tests must stay within 1 MiB when
  // unpacked. A larger one would fail the Z_STREAM_END check.
  std::string out(1 << 20, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  s.avail_in = static_cast<uInt>(gz.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  inflateEnd(&s);
  return out;
}

// The spare byte makes an output one byte too long visible as a difference. Anything longer fails
// the BZ_OK check instead.
std::string bunzip(const std::string& compressed, size_t expectedSize) {
  std::string out(expectedSize + 1, '\0');
  unsigned int length = static_cast<unsigned int>(out.size());
  EXPECT_EQ(BZ2_bzBuffToBuffDecompress(out.data(), &length, const_cast<char*>(compressed.data()),
                                       static_cast<unsigned int>(compressed.size()), 0, 0),
            BZ_OK);
  out.resize(length);
  return out;
}

const char* kListingHead =
    "<html><body>Click on a log to parse it. Parsing a log takes several minutes, and the format and "
    "features "
    "are still being developed.<table>\n";
const char* kListingTail = "</table></body></html>";

// Gives each test its own base directory for the log databases and its own working directory for
// the files the code names by relative path, such as scripts/parselog.lua and the parsed-log
// files. The current directory and the proxy variable belong to the whole process, so tests of
// this fixture cannot run side by side in one process.
class AscensionLogsTest : public testing::Test {
 protected:
  AscensionLogsTest()
      : oldCwd_(fs::current_path()),
        proxy_("TARNWICK_USE_PROXY_SERVER", "127.0.0.1:" + std::to_string(site_.port())) {
    fs::create_directories(work_.path() / "scripts");
    fs::create_directories(work_.path() / "cache/files");
    fs::current_path(work_.path());
    // Asked for only now, when base_ has already redirected the base directory, so the logs land
    // in the temporary tree.
    logDir_ = getDirectoryPath("sqlite3 log");
  }
  ~AscensionLogsTest() override {
    std::error_code ignored;
    // Runs before the members are destroyed, so the process has left work_ by the time that
    // directory is removed. The error_code form keeps a failure from throwing out of the
    // destructor.
    fs::current_path(oldCwd_, ignored);
  }

  // Plain joining works because logDir_ ends with a separator. A file name may itself hold a
  // subdirectory, as "sub/Evil-1" does further down.
  std::string logPath(const std::string& fileName) const { return logDir_ + fileName; }

  // A real log database with `rows` page loads; gives its path.
  std::string makeLog(const std::string& fileName, int rows, size_t pageBytes = 200) {
    std::string path = logPath(fileName);
    Db db = Db::open(path);
    doQuery_(db, kPageloadsCreateSql, {});
    for (int i = 0; i < rows; ++i) {
      // Hex doubles the length, so half of pageBytes is asked for as random bytes: 200 gives 100
      // bytes and 200 characters of page text. Because the text is random, two logs made with the
      // same arguments still differ.
      doQuery_(db,
               "INSERT INTO pageloads(time, statusbefore, statusafter, statebefore, stateafter, sessionid, "
               "requestedurl, parameters, retrievedurl, pagetext) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, "
               "hex(randomblob(?)));",
               {"2024-03-05 07:08:09 CET", "{}", "{}", "[]", "[]", "0123456789abcdef0123456789abcdef",
                "http://game.example/fight.php?turn=" + std::to_string(i), std::nullopt,
                "http://game.example/fight.php", std::to_string(pageBytes / 2)});
    }
    return path;
  }

  // The .bz2 file of a log, made with libbz2's one-shot call; the plain log is removed.
  std::string compressWithLibbz2(const std::string& plainPath) {
    std::string bytes = readFile(plainPath);
    // The same room rule as libbz2 states: one percent more than the input, plus 600 bytes.
    std::string out(bytes.size() + bytes.size() / 100 + 600, '\0');
    unsigned int length = static_cast<unsigned int>(out.size());
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &length, bytes.data(),
                                       static_cast<unsigned int>(bytes.size()), 9, 0, 0),
              BZ_OK);
    out.resize(length);
    // The temporary stream is closed at the end of this statement, so the compressed file is
    // complete before the plain one is removed.
    std::ofstream(plainPath + ".bz2", std::ios::binary) << out;
    fs::remove(plainPath);
    return plainPath + ".bz2";
  }

  // Each call replaces the previous script, so a test can change the parser's behaviour between
  // runs.
  void writeParselog(const std::string& script) const {
    std::ofstream(work_.path() / "scripts/parselog.lua") << script;
  }

  // Runs the call with the console captured into console_.
  template <typename F>
  auto captured(F f) {
    // Google Test allows one stdout capture at a time, so each way out of this method has to end
    // it. If one did not, the next capture would abort the test program.
    testing::internal::CaptureStdout();
    try {
      // A void result cannot be kept in a variable while the capture is ended, so that case needs
      // a branch of its own, chosen at compile time.
      if constexpr (std::is_void_v<decltype(f())>) {
        f();
        console_ = testing::internal::GetCapturedStdout();
      } else {
        auto result = f();
        console_ = testing::internal::GetCapturedStdout();
        return result;
      }
    } catch (...) {
      // The console text is kept even when the call fails, and the exception goes on, so a test
      // can check both what was thrown and what was printed.
      console_ = testing::internal::GetCapturedStdout();
      throw;
    }
  }

  std::vector<std::string> workFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(work_.path())) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Members are built in the order declared here, whatever the initialiser list says. site_ has to
  // come before proxy_, whose value contains the server's port, and base_ has to be in place
  // before the constructor body asks for the log directory. Destruction runs backwards, so the
  // proxy variable is put back before the server goes.
  test::ScopedBaseDir base_;
  test::TempDir work_;
  fs::path oldCwd_;
  TestServer site_;
  test::ScopedEnvVar proxy_;
  std::string logDir_;
  // Holds the output of the latest captured() call only, so check it before the next call.
  std::string console_;
};

// ----- Listing -----------------------------------------------------------------------------------------

TEST(RecogniseLogFile, NamesOfLogsAndOfOtherFiles) {
  struct Case {
    const char* name;
    std::optional<LogListingEntry> entry;
  };
  // The last hyphen separates name and number, so "Bob-2-5" is log 5 of "Bob-2", and "007" reads
  // as 7. The dots must be real dots and the whole name must match, which rules out "-journal" and
  // names with a line break. A number with twenty nines is beyond 64 bits and is refused, not
  // wrapped round.
  const Case cases[] = {
      {"Grumpy-3.ascension-log.sqlite3", LogListingEntry{"Grumpy", 3, false}},
      {"Grumpy-12.ascension-log.sqlite3.bz2", LogListingEntry{"Grumpy", 12, true}},
      {"Bob-2-5.ascension-log.sqlite3", LogListingEntry{"Bob-2", 5, false}},
      {"Two Words-007.ascension-log.sqlite3", LogListingEntry{"Two Words", 7, false}},
      {"Bob-5Xascension-log.sqlite3", std::nullopt},
      {"Bob-5.ascension-log.sqlite3.tmp", std::nullopt},
      {"Bob-5.ascension-logXsqlite3", std::nullopt},
      {"Bob.ascension-log.sqlite3", std::nullopt},
      {"-5.ascension-log.sqlite3", std::nullopt},
      {"Bob-99999999999999999999.ascension-log.sqlite3", std::nullopt},
      {"notes\nBob-5.ascension-log.sqlite3", std::nullopt},
      {"Bob-5.ascension-log.sqlite3\nnotes", std::nullopt},
      {"Grumpy-3.ascension-log.sqlite3-journal", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recogniseLogFile(c.name), c.entry);
  }
  // This joined form is what the listing puts into its links and what comes back as the which
  // parameter.
  EXPECT_EQ((LogListingEntry{"Bob-2", 5, false}).linkName(), "Bob-2-5");
}

TEST_F(AscensionLogsTest, AnEmptyOrMissingLogDirectoryGivesAnEmptyTable) {
  // Removes the directory that the fixture made. The listing must treat that as having no logs,
  // and the last check shows that the directory exists again afterwards.
  fs::remove_all(logDir_);
  EXPECT_EQ(list_logs_page(std::nullopt, "tok"), std::string(kListingHead) + kListingTail);
  EXPECT_TRUE(fs::is_directory(logDir_));
}

TEST_F(AscensionLogsTest, OneRowPerCharacterNamesAscendingNumbersDescending) {
  // Files are made out of order so that the sorting has work to do. The numbers sort as numbers,
  // giving 12, 4, 3, where a descending text order would give 4, 3, 12. The two near-miss Bob
  // files must not appear, and the compressed log 12 is the one in small print.
  makeLog("Grumpy-3.ascension-log.sqlite3", 1);
  compressWithLibbz2(makeLog("Grumpy-12.ascension-log.sqlite3", 1));
  makeLog("Alice-1.ascension-log.sqlite3", 1);
  makeLog("Bob-2-5.ascension-log.sqlite3", 1);
  makeLog("Bob-5Xascension-log.sqlite3", 1);
  makeLog("Bob-5.ascension-log.sqlite3.tmp", 1);
  makeLog("Grumpy-4.ascension-log.sqlite3", 1);
  EXPECT_EQ(
      list_logs_page(std::nullopt, "a1b2"),
      std::string(kListingHead) +
          "<tr><td>Alice</td><td><a href=\"custom-logs?which=Alice-1&pwd=a1b2\">1</a></td></tr>\n"
          "<tr><td>Bob-2</td><td><a href=\"custom-logs?which=Bob-2-5&pwd=a1b2\">5</a></td></tr>\n"
          "<tr><td>Grumpy</td><td><small><a href=\"custom-logs?which=Grumpy-12&pwd=a1b2\">12</a></small>, "
          "<a href=\"custom-logs?which=Grumpy-4&pwd=a1b2\">4</a>, "
          "<a href=\"custom-logs?which=Grumpy-3&pwd=a1b2\">3</a></td></tr>\n" +
          kListingTail);
}

TEST_F(AscensionLogsTest, APlainAndACompressedFileOfOneNumberGiveTwoLinks) {
  std::string plain = makeLog("Grumpy-2.ascension-log.sqlite3", 1);
  // compressWithLibbz2 deletes the plain file it is given, so a separate log called "copy" is
  // compressed and the result copied beside the plain one. "copy" does not have a log's name and
  // adds no row.
  fs::copy_file(compressWithLibbz2(makeLog("copy", 1)), plain + ".bz2");
  std::string page = list_logs_page(std::nullopt, "t");
  EXPECT_THAT(page, HasSubstr("<a href=\"custom-logs?which=Grumpy-2&pwd=t\">2</a>"));
  EXPECT_THAT(page, HasSubstr("<small><a href=\"custom-logs?which=Grumpy-2&pwd=t\">2</a></small>"));
}

TEST_F(AscensionLogsTest, NamesAndTokensShowAsThemselvesAndLinkBackToTheirLog) {
  // The name has characters special to HTML and to URLs. In the cell they become entities, in the
  // link percent codes: "&" is "&amp;" in one and "%26" in the other, and a space in the link is
  // "+".
  const std::string name = "<b>Tom & \"Jerry\"<b> O'Neil";
  makeLog(name + "-3.ascension-log.sqlite3", 1);
  makeLog("Two Words-1.ascension-log.sqlite3", 1);
  std::string page = list_logs_page(std::nullopt, "a&b\"<'>");
  EXPECT_EQ(
      page,
      std::string(kListingHead) +
          "<tr><td>&lt;b&gt;Tom &amp; &quot;Jerry&quot;&lt;b&gt; O&#39;Neil</td><td><a href=\"custom-logs?"
          "which=%3Cb%3ETom+%26+%22Jerry%22%3Cb%3E+O%27Neil-3&pwd=a%26b%22%3C%27%3E\">3</a></td></tr>\n"
          "<tr><td>Two Words</td><td><a href=\"custom-logs?which=Two+Words-1&pwd=a%26b%22%3C%27%3E\">1</a>"
          "</td></tr>\n" +
          kListingTail);

  // Following the link brings back exactly the name and the token, so the log is the one parsed.
  std::string href = page.substr(page.find("custom-logs?") + 12);
  // The first quote after the query ends the attribute. The quotes in the name and the token
  // cannot end it early, because they appear as %22.
  href = href.substr(0, href.find('"'));
  Params query = decodeFormParams(href);
  ASSERT_EQ(query.size(), 2u);
  EXPECT_EQ(query[0], (std::pair<std::string, std::string>{"which", name + "-3"}));
  EXPECT_EQ(query[1], (std::pair<std::string, std::string>{"pwd", "a&b\"<'>"}));
  // This script gives no log information, so the run stops before any upload. Getting the parse
  // error instead of the listing already shows that the decoded name found its log.
  writeParselog("return {}");
  EXPECT_EQ(captured([&] { return list_logs_page(query[0].second, query[1].second); }),
            "Log parsing error: No ascension turns found");
  EXPECT_THAT(console_, HasSubstr("processing " + logDir_));
}

// ----- Parse and upload --------------------------------------------------------------------------------

const char* kParselog = R"(
  local lines = get_log_lines()
  set_log_info(77, 'Grumpy', 3, 'the secret')
  return { turns = #lines }
)";

TEST_F(AscensionLogsTest, ParsingUploadsTheGzippedJsonAndLinksTheLog) {
  // The script returns the number of log lines as turns, so four page loads have to come out as
  // {"turns":4} in both the file and the upload.
  std::string path = makeLog("Grumpy-3.ascension-log.sqlite3", 4);
  writeParselog(kParselog);
  site_.enqueue(Answer::text("stored\nlogid: " + kLogId + "\n"));
  std::string page = captured([&] { return list_logs_page("Grumpy-3", "tok"); });
  std::string link = "http://www.example-maker.invalid/vyr/viewlog?logid=" + kLogId;
  EXPECT_EQ(page, "<html><body><p>Log ID: " + kLogId + "</p><p>Log parse link: <a href=\"" + link + "\">" +
                      link + "</a></p></body></html>");
  // The JSON text {"turns":4} is 11 characters long. The line starting with "Just" shows the id,
  // name and number that the script set, but not its fourth argument.
  EXPECT_EQ(console_, "processing " + path +
                          "\n  parsing log\njson length: 11\nJust (77,\"Grumpy\",3)\n"
                          "ret: stored\nlogid: " +
                          kLogId + "\n\nlog parsing done!\n");
  EXPECT_EQ(readFile("parsed-log-Grumpy-3.html"), page);
  EXPECT_EQ(readFile("parsed-log-Grumpy-3.json"), R"({"turns":4})");
  // The copy holds the same bytes as the log, and the log itself is still in place to compare it
  // with.
  EXPECT_EQ(readFile(kParseCopyPath), readFile(path));

  std::vector<test::RecordedRequest> requests = site_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const test::RecordedRequest& post = requests[0];
  EXPECT_EQ(post.method, "POST");
  // The target is a full URL, not just a path, because the request goes to the test server as a
  // proxy. The named host is never contacted.
  EXPECT_EQ(post.target, "http://www.example-maker.invalid/tarnwick/ascension-log");
  EXPECT_EQ(post.header("User-Agent"), "tarnwick/3.0-rc6-beta");
  EXPECT_EQ(post.header("Content-Type"), "application/x-www-form-urlencoded");
  Params form = decodeFormParams(post.body);
  ASSERT_EQ(form.size(), 6u);
  EXPECT_EQ(form[0], (std::pair<std::string, std::string>("action", "store")));
  EXPECT_EQ(form[1], (std::pair<std::string, std::string>("playerid", "77")));
  // The fourth argument of set_log_info is sent as its MD5 hex digest.
  EXPECT_EQ(form[2], (std::pair<std::string, std::string>("secretkey", md5hex("the secret"))));
  EXPECT_EQ(form[3], (std::pair<std::string, std::string>("charactername", "Grumpy")));
  EXPECT_EQ(form[4], (std::pair<std::string, std::string>("ascensionnumber", "3")));
  EXPECT_EQ(form[5].first, "gzippedjsonlog");
  // The field is raw gzip data inside a URL-encoded form, so it has to be form-decoded first and
  // unpacked second.
  EXPECT_EQ(gunzip(form[5].second), R"({"turns":4})");
  EXPECT_THAT(post.body, testing::Not(HasSubstr("the secret")));
}

TEST_F(AscensionLogsTest, TheCompressedFileIsPreferredWhenBothExist) {
  // The order counts: compressing removes the plain file, and the next line makes a new one at the
  // same path. With 6 rows in one and 1 in the other, the turns value tells which file was read.
  compressWithLibbz2(makeLog("Grumpy-3.ascension-log.sqlite3", 6));
  std::string plain = makeLog("Grumpy-3.ascension-log.sqlite3", 1);
  writeParselog(kParselog);
  site_.enqueue(Answer::text("logid: " + kLogId));
  captured([&] { return list_logs_page("Grumpy-3", "tok"); });
  EXPECT_THAT(console_, testing::StartsWith("processing compressed " + plain + ".bz2\n  parsing log\n"));
  EXPECT_EQ(readFile("parsed-log-Grumpy-3.json"), R"({"turns":6})");
  EXPECT_TRUE(fs::exists(plain));
  EXPECT_TRUE(fs::exists(plain + ".bz2"));
}

// A which counts only if it is exactly the link name of a listed log. "Grumpy-03" has the same
// number but not the same text, and "sub/Evil-1" names a log that does exist, but in a
// subdirectory the listing does not enter. Each of them gives the ordinary listing, not an error.
TEST_F(AscensionLogsTest, AWhichThatTheListingDoesNotShowGivesTheListing) {
  makeLog("Grumpy-3.ascension-log.sqlite3", 1);
  fs::create_directories(fs::path(logDir_) / "sub");
  makeLog("sub/Evil-1.ascension-log.sqlite3", 1);
  writeParselog(kParselog);
  std::string listing = list_logs_page(std::nullopt, "tok");
  for (const char* which :
       {"Grumpy-4", "grumpy-3", "Grumpy-03", "sub/Evil-1", "../raw/Grumpy-3", "Grumpy-3 ", ""}) {
    SCOPED_TRACE(which);
    EXPECT_EQ(captured([&] { return list_logs_page(std::string(which), "tok"); }), listing);
    EXPECT_EQ(console_, "");
  }
  // Only the two directories made by the fixture remain, so no parsed-log file was written for any
  // of the refused names.
  EXPECT_EQ(workFiles(), (std::vector<std::string>{"cache", "scripts"}));
  EXPECT_FALSE(fs::exists(kParseCopyPath));
  EXPECT_EQ(site_.requestCount(), 0u);
}

TEST_F(AscensionLogsTest, WithoutLogInformationNothingIsUploaded) {
  makeLog("Grumpy-3.ascension-log.sqlite3", 2);
  // The script returns a result but never calls set_log_info, which the console reports as
  // "Nothing". The error page is still saved as HTML, while the JSON file is not written, although
  // its length was printed.
  writeParselog("return { turns = #get_log_lines() }");
  std::string page = captured([&] { return list_logs_page("Grumpy-3", "tok"); });
  EXPECT_EQ(page, "Log parsing error: No ascension turns found");
  EXPECT_THAT(console_, HasSubstr("\njson length: 11\nNothing\nlog parsing done!\n"));
  EXPECT_EQ(readFile("parsed-log-Grumpy-3.html"), page);
  EXPECT_FALSE(fs::exists("parsed-log-Grumpy-3.json"));
  EXPECT_EQ(site_.requestCount(), 0u);
}

TEST_F(AscensionLogsTest, AnAnswerWithoutExactlyOneLogIdIsAFailedUpload) {
  makeLog("Grumpy-3.ascension-log.sqlite3", 1);
  writeParselog(kParselog);
  // These stand for no id, two ids, an id of 39 characters and an id with capitals. Two ids fail
  // even though they are equal.
  const std::string answers[] = {"no id here", "logid: " + kLogId + " logid: " + kLogId,
                                 "logid: " + kLogId.substr(0, 39),
                                 "logid: ABCDEFGHIJ0123456789abcdefghij0123456789"};
  for (const std::string& answer : answers) {
    SCOPED_TRACE(answer);
    site_.enqueue(Answer::text(answer));
    EXPECT_EQ(captured([&] { return list_logs_page("Grumpy-3", "tok"); }),
              "??? Failed to upload parsed log ???");
    EXPECT_THAT(console_, HasSubstr("ret: " + answer + "\n"));
    EXPECT_EQ(readFile("parsed-log-Grumpy-3.html"), "??? Failed to upload parsed log ???");
    // The parsed JSON stays on disk after a refused upload, so the result of the parsing is not
    // lost.
    EXPECT_EQ(readFile("parsed-log-Grumpy-3.json"), R"({"turns":1})");
  }
}

TEST_F(AscensionLogsTest, FailuresOfTheChosenLogReachTheCaller) {
  writeParselog(kParselog);
  // A corrupt compressed log.
  std::string compressed = compressWithLibbz2(makeLog("Grumpy-3.ascension-log.sqlite3", 3));
  std::string bytes = readFile(compressed);
  // XOR with a nonzero mask is certain to change the byte. The error has to leave list_logs_page
  // instead of becoming a page.
  bytes[bytes.size() / 2] ^= 0x5a;
  std::ofstream(compressed, std::ios::binary) << bytes;
  EXPECT_THROW(captured([&] { return list_logs_page("Grumpy-3", "tok"); }), CompressionError);
  // The log site unreachable: the JSON file is written before the upload fails.
  makeLog("Alice-1.ascension-log.sqlite3", 1);
  site_.refuseConnections(true);
  EXPECT_ANY_THROW(captured([&] { return list_logs_page("Alice-1", "tok"); }));
  EXPECT_EQ(readFile("parsed-log-Alice-1.json"), R"({"turns":1})");
  EXPECT_FALSE(fs::exists("parsed-log-Alice-1.html"));
  // A script that cannot be read.
  fs::remove("scripts/parselog.lua");
  EXPECT_THROW(captured([&] { return list_logs_page("Alice-1", "tok"); }), IoError);
  // Called directly because list_logs_page passes on only names it has listed. The script is
  // already gone, yet the error is UserError and not IoError, so the name is refused before the
  // script is read.
  EXPECT_THROW(parse_and_upload_log(kParseCopyPath, "../Alice-1"), UserError);
}

// ----- Compression -------------------------------------------------------------------------------------

class CompressLogsTest : public AscensionLogsTest {
 protected:
  // The returned function holds a pointer to this fixture, so it must not be used after the test
  // ends.
  Pause counting() {
    return [this] { ++pauses_; };
  }
  int pauses_ = 0;
};

TEST_F(CompressLogsTest, CompressesTheFinishedLogsOfTheCharacterOnly) {
  std::map<int, std::string> originals;
  // Number 2 is left out to show that a gap does not stop the run. With 4 as the current
  // ascension, 1 and 3 are finished, while 4 and 5 must stay as they are. The contents are kept
  // here because the plain files of 1 and 3 will be deleted.
  for (int n : {1, 3, 4, 5})
    originals[n] = readFile(makeLog("Grumpy-" + std::to_string(n) + ".ascension-log.sqlite3", 30));
  std::string alice = makeLog("Alice-2.ascension-log.sqlite3", 3);
  captured([&] { compress_logs("Grumpy", 4, counting()); });
  std::string p1 = logPath("Grumpy-1.ascension-log.sqlite3"), p3 = logPath("Grumpy-3.ascension-log.sqlite3");
  EXPECT_EQ(console_, "compressing " + p1 + "\ncompressed " + p1 + "\ncompression ok, removing file " + p1 +
                          "\n" + "compressing " + p3 + "\ncompressed " + p3 +
                          "\ncompression ok, removing file " + p3 + "\n");
  for (int n : {1, 3}) {
    std::string path = logPath("Grumpy-" + std::to_string(n) + ".ascension-log.sqlite3");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(bunzip(readFile(path + ".bz2"), originals[n].size()), originals[n]);
  }
  for (int n : {4, 5})
    EXPECT_EQ(readFile(logPath("Grumpy-" + std::to_string(n) + ".ascension-log.sqlite3")), originals[n]);
  EXPECT_TRUE(fs::exists(alice));
  EXPECT_FALSE(fs::exists(alice + ".bz2"));
  EXPECT_EQ(pauses_, 4);  // one chunk of compressed output and one read back, per log

  // A later login finds nothing left to do.
  captured([&] { compress_logs("Grumpy", 6, counting()); });
  // With 6 as the current ascension, 4 and 5 now count as finished. Logs 1 and 3 have no plain
  // file left and cause no output, so the console starts with 4.
  std::string p4 = logPath("Grumpy-4.ascension-log.sqlite3"), p5 = logPath("Grumpy-5.ascension-log.sqlite3");
  EXPECT_THAT(console_, testing::StartsWith("compressing " + p4 + "\n"));
  EXPECT_THAT(console_, HasSubstr("compression ok, removing file " + p5 + "\n"));
}

TEST_F(CompressLogsTest, AFirstOrZerothAscensionCompressesNothing) {
  std::string path = makeLog("Grumpy-1.ascension-log.sqlite3", 2);
  // Finished logs are those numbered from 1 up to one below the current ascension, so for 1, 0 and
  // negative values there are none, and Grumpy-1 stays.
  for (long long current : {1LL, 0LL, -3LL}) {
    captured([&] { compress_logs("Grumpy", current, counting()); });
    EXPECT_EQ(console_, "");
  }
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(pauses_, 0);
}

TEST_F(CompressLogsTest, AnExistingBz2IsReportedAndBothFilesStay) {
  std::string first = makeLog("Grumpy-1.ascension-log.sqlite3", 2);
  // The file only has to exist. Its contents are not bzip2 data, and the check below shows they
  // stay untouched. The error does not end the run either: log 2 is still compressed.
  std::ofstream(first + ".bz2") << "someone else's";
  std::string second = makeLog("Grumpy-2.ascension-log.sqlite3", 2);
  captured([&] { compress_logs("Grumpy", 3, counting()); });
  EXPECT_EQ(console_, "Error: \"" + first + ".bz2\" already exists.\ncompressing " + second +
                          "\ncompressed " + second + "\ncompression ok, removing file " + second + "\n");
  EXPECT_TRUE(fs::exists(first));
  EXPECT_EQ(readFile(first + ".bz2"), "someone else's");
  EXPECT_FALSE(fs::exists(second));
}

// A .bz2 that appears while the log is being compressed (another login's thread) is neither overwritten
// nor trusted: the log stays.
TEST_F(CompressLogsTest, ABz2MadeMeanwhileIsLeftAloneAndTheLogStays) {
  std::string path = makeLog("Grumpy-1.ascension-log.sqlite3", 2);
  // The pause runs after the first check for an existing .bz2 has passed and before the compressor
  // makes its own file. The error therefore comes from creating the file, which has to refuse an
  // existing one instead of replacing it.
  Pause racer = [&] { std::ofstream(path + ".bz2") << "the other thread's"; };
  captured([&] { compress_logs("Grumpy", 2, racer); });
  EXPECT_EQ(console_, "compressing " + path + "\nError: \"" + path + ".bz2\" already exists.\n");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(readFile(path + ".bz2"), "the other thread's");
}

// The .bz2 is damaged on disk while it is read back: the comparison fails and the log is kept.
TEST_F(CompressLogsTest, ACorruptedReadBackKeepsTheOriginal) {
  std::string path = makeLog("Grumpy-1.ascension-log.sqlite3", 4, 100'000);  // random text: several chunks
  std::string original = readFile(path);
  bool damaged = false;
  Pause corrupter = [&] {
    // During compression the .bz2 does not exist yet, so those pauses do nothing. The first pause
    // that finds the file belongs to the read-back, and the flag limits the damage to that one
    // time.
    if (damaged || !fs::exists(path + ".bz2")) return;
    // Opening for both reading and writing keeps the contents. Opening for writing alone would
    // empty the file.
    std::fstream file(path + ".bz2", std::ios::in | std::ios::out | std::ios::binary);
    // One chunk has been read by then, so the place to damage lies past it, inside the second
    // chunk. That needs a compressed file longer than kChunkSize + 1000 bytes, hence the large
    // pages above.
    file.seekp(static_cast<std::streamoff>(kChunkSize + 1000));
    file.write("damage", 6);
    damaged = true;
  };
  captured([&] { compress_logs("Grumpy", 2, corrupter); });
  // Without this check the test could go on with an undamaged file, for instance if the log became
  // too small.
  ASSERT_TRUE(damaged);
  EXPECT_EQ(console_, "compressing " + path + "\ncompressed " + path +
                          "\nError: compressed file is different from the original.\n");
  EXPECT_EQ(readFile(path), original);
  EXPECT_TRUE(fs::exists(path + ".bz2"));
  // A later login reports the kept .bz2 and leaves both alone.
  captured([&] { compress_logs("Grumpy", 2, counting()); });
  // The damaged .bz2 now counts as an existing file, so it is not replaced, and the plain log
  // stays the good copy.
  EXPECT_EQ(console_, "Error: \"" + path + ".bz2\" already exists.\n");
  EXPECT_EQ(readFile(path), original);
}

TEST_F(CompressLogsTest, OnlyAnExactCopyMatches) {
  // The comparison has to give false for each kind of damage. Broken bzip2 data must not escape as
  // CompressionError, and extra bytes after a correct stream also count as a difference.
  std::string path = makeLog("Grumpy-1.ascension-log.sqlite3", 3, 20'000);
  std::string good = force_with_pauses(bz2CompressedChunks(path), [] {});
  std::string other =
      force_with_pauses(bz2CompressedChunks(makeLog("Other-1.ascension-log.sqlite3", 3, 20'000)), [] {});
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 1;
  const std::pair<const char*, std::string> copies[] = {{"different log", other},
                                                        {"flipped byte", flipped},
                                                        {"cut short", good.substr(0, good.size() / 2)},
                                                        {"trailing bytes", good + "x"},
                                                        {"empty", ""},
                                                        {"not bzip2", readFile(path)}};
  for (const auto& [label, bytes] : copies) {
    SCOPED_TRACE(label);
    std::ofstream(path + ".bz2", std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_FALSE(compressedCopyMatches(path, path + ".bz2", [] {}));
  }
  // The same call with the right bytes gives true, which shows that the failures above come from
  // the damage and not from the setup.
  std::ofstream(path + ".bz2", std::ios::binary | std::ios::trunc) << good;
  EXPECT_TRUE(compressedCopyMatches(path, path + ".bz2", [] {}));
  // The original one byte longer or shorter than the copy.
  std::string bytes = readFile(path);
  // Here the copy stays good and the original changes by one byte at its end. Both directions are
  // needed: a comparison that stops when either side runs out would miss one of them.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes << "!";
  EXPECT_FALSE(compressedCopyMatches(path, path + ".bz2", [] {}));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() - 1);
  EXPECT_FALSE(compressedCopyMatches(path, path + ".bz2", [] {}));
}

TEST_F(CompressLogsTest, ANameWithAPathSeparatorTouchesNothing) {
  fs::create_directories(base_.path() + "logs/other");
  // Starting from the log directory, "../other/x" with number 1 leads to exactly this file. It
  // exists, so a missing name check would compress and delete it.
  std::string outside = base_.path() + "logs/other/x-1.ascension-log.sqlite3";
  std::ofstream(outside) << "not ours";
  // The backslash is refused as well as the slash. The empty console shows that the refusal comes
  // before any log is looked at.
  for (const char* name : {"../other/x", "a/b", "a\\b"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(captured([&] { compress_logs(name, 3, counting()); }), UserError);
    EXPECT_EQ(console_, "");
  }
  EXPECT_EQ(readFile(outside), "not ours");
  EXPECT_FALSE(fs::exists(outside + ".bz2"));
}

TEST_F(CompressLogsTest, TheBackgroundThreadCompressesWithTheRealPause) {
  std::string path = makeLog("Grumpy-1.ascension-log.sqlite3", 2);
  testing::internal::CaptureStdout();
  startLogCompression("Grumpy", 2);
  // Here the bad name cannot throw to the caller, because the work runs on another thread. The
  // error is printed to the console instead, and the last check looks for it there.
  startLogCompression("a/b", 2);
  // The deadline keeps a stuck thread from hanging the test: after ten seconds the loop ends and
  // the checks below fail.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (fs::exists(path) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // The loop watches only the first log, so this short wait gives the message of the second call
  // time to arrive before the capture ends.
  std::this_thread::sleep_for(50ms);
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(path + ".bz2"));
  EXPECT_THAT(console, HasSubstr("compress_logs error: user error (Refusing a character name with a path "
                                 "separator: \"a/b\")\n"));
}

}  // namespace
}  // namespace tarnwick

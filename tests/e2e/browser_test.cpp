// A real browser through the built binary: headless Chromium, driven by tests/browser/load_pages.mjs
// (Playwright), loads a game page from the test server as the game. The page holds a crossorigin
// preconnect link to the proxy itself and 20 same-host style sheets, scripts and images: Chromium opens
// the preconnected socket and leaves it unused while the page loads, so a proxy that reads requests one
// connection at a time stalls on it.
//
// Needs chromium and node on PATH and tests/browser/node_modules: tools/install-deps.sh installs them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "support/fake_session.hpp"
#include "support/process_runner.hpp"
#include "support/test_server.hpp"

namespace tarnwick::test {
namespace {

namespace json = boost::json;
using ::testing::IsSupersetOf;

constexpr int kStyles = 6;
constexpr int kScripts = 6;
constexpr int kImages = 8;
// The bound of one page load in the browser's own timing; a stalled accept loop takes a minute.
constexpr double kLoadBoundMs = 2000;
// How long the driver waits for one load before it gives up on it.
constexpr int kLoadTimeoutMs = 10000;

// A 1x1 GIF: the image decodes only when its bytes come through unchanged.
const std::string kGif(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,"
    "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
    43);

// The paths of the page's subresources, style sheets first, then scripts, then images.
std::vector<std::string> subresourcePaths() {
  std::vector<std::string> paths;
  for (int i = 1; i <= kStyles; ++i) paths.push_back("/css/s" + std::to_string(i) + ".css");
  for (int i = 1; i <= kScripts; ++i) paths.push_back("/js/j" + std::to_string(i) + ".js");
  for (int i = 1; i <= kImages; ++i) paths.push_back("/images/i" + std::to_string(i) + ".gif");
  return paths;
}

// The game page, in quirks mode like the game's. Style sheet sN gives #sN a width of N px, script jN
// adds N to window.scriptsRun; on load the page reports how many of each took effect.
std::string gamePage(int proxyPort) {
  std::ostringstream page;
  page << "<html><head><title>game</title>\n<link rel=preconnect href=\"http://127.0.0.1:" << proxyPort
       << "\" crossorigin>\n";
  for (int i = 1; i <= kStyles; ++i) page << "<link rel=stylesheet href=\"/css/s" << i << ".css\">\n";
  for (int i = 1; i <= kScripts; ++i) page << "<script src=\"/js/j" << i << ".js\"></script>\n";
  page << "</head><body>\n";
  for (int i = 1; i <= kStyles; ++i) page << "<div id=s" << i << "></div>\n";
  for (int i = 1; i <= kImages; ++i) page << "<img src=\"/images/i" << i << ".gif\">\n";
  page << "<script>\nwindow.addEventListener('load', function () {\n"
          "  var styled = 0, decoded = 0;\n"
          "  for (var i = 1; i <= "
       << kStyles
       << "; ++i)\n"
          "    if (getComputedStyle(document.getElementById('s' + i)).width == i + 'px') ++styled;\n"
          "  for (var j = 0; j < document.images.length; ++j)\n"
          "    if (document.images[j].complete && document.images[j].naturalWidth == 1) ++decoded;\n"
          "  window.subresourceReport = {styles: styled, scripts: (window.scriptsRun || []).length, images: "
          "decoded};\n"
          "});\n</script>\n</body></html>";
  return page.str();
}

Answer subresource(const std::string& path) {
  if (path.rfind("/css/s", 0) == 0) {
    std::string n = path.substr(6, path.size() - 10);
    return Answer::text("#s" + n + " { width: " + n + "px; height: 1px; }\n");
  }
  if (path.rfind("/js/j", 0) == 0)
    return Answer::text("(window.scriptsRun = window.scriptsRun || []).push(" +
                        path.substr(5, path.size() - 8) + ");\n");
  return Answer::text(kGif);
}

// The game: the status and action bar the proxy asks for, the game page and its subresources.
Answer gameAnswer(const RecordedRequest& r, int proxyPort) {
  static const std::set<std::string> subresources = [] {
    std::vector<std::string> paths = subresourcePaths();
    return std::set<std::string>(paths.begin(), paths.end());
  }();
  std::string path = r.path();
  if (path == "/api.php")
    return Answer::text(r.target.find("what=status") != std::string::npos
                            ? FakeSession::statusJson("Tester", 100, 2, 5)
                            : "{}");
  if (path == "/actionbar.php") return Answer::text(r.method == "POST" ? "{}" : "{\"game\":1}");
  if (path == "/game.php") return Answer::text(gamePage(proxyPort));
  if (subresources.count(path) != 0) return subresource(path);
  return Answer::text("", 404);
}

// The proxy as a player runs it: the shipped scripts, the test server as the game.
class BrowserRoad {
 public:
  BrowserRoad() : proxy_(TARNWICK_BINARY, options()) {
    for (const auto& script :
         std::filesystem::directory_iterator(std::string(TARNWICK_SOURCE_DIR) + "/scripts"))
      std::filesystem::copy_file(script.path(),
                                 proxy_.workDir().path() / "scripts" / script.path().filename(),
                                 std::filesystem::copy_options::overwrite_existing);
    game.onRequest([port = proxy_.port()](const RecordedRequest& r) { return gameAnswer(r, port); });
  }

  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(proxy_.port()) + target;
  }
  // How many requests for the path reached the game.
  int gameRequests(const std::string& path) const {
    int n = 0;
    for (const RecordedRequest& r : game.requests()) n += r.path() == path;
    return n;
  }
  TarnwickProcess& proxy() { return proxy_; }

  TestServer game;

 private:
  ProcessOptions options() const {
    ProcessOptions options;
    options.env = {{"TARNWICK_SERVER", game.baseUrl() + "/"}};
    return options;
  }

  TarnwickProcess proxy_;
};

// The programs the browser test runs; a message naming what is missing when one is not there.
struct BrowserTools {
  std::string node;
  std::string chromium;
  std::string driver;
  std::string missing;
};

BrowserTools findBrowserTools() {
  BrowserTools tools;
  std::filesystem::path dir = std::filesystem::path(TARNWICK_SOURCE_DIR) / "tests/browser";
  tools.driver = (dir / "load_pages.mjs").string();
  std::optional<std::string> chromium = findOnPath("chromium");
  std::optional<std::string> node = findOnPath("node");
  if (!chromium) tools.missing += " chromium (the Debian package chromium) on PATH;";
  if (!node) tools.missing += " node on PATH;";
  if (!std::filesystem::exists(dir / "node_modules/playwright-core/package.json"))
    tools.missing += " playwright-core in " + (dir / "node_modules").string() + " (npm ci there);";
  if (!tools.missing.empty())
    tools.missing = "the browser test needs" + tools.missing + " run tools/install-deps.sh";
  tools.chromium = chromium.value_or("");
  tools.node = node.value_or("");
  return tools;
}

// One load as the driver reported it.
struct Load {
  json::object result;
  std::string describe() const { return json::serialize(result); }
};

// Runs the driver on the loads ("TAB=URL") for a player who has logged in (the browser holds the game's
// session cookie); gives its report lines in order.
std::vector<Load> loadInBrowser(const BrowserTools& tools, const std::vector<std::string>& loads,
                                std::string& log) {
  std::vector<std::string> argv = {tools.node,     tools.driver,      "--chromium",
                                   tools.chromium, "--timeout-ms",    std::to_string(kLoadTimeoutMs),
                                   "--cookie",     "PHPSESSID=abc123"};
  argv.insert(argv.end(), loads.begin(), loads.end());
  // Chromium's start, each load's own bound, and the close.
  CommandResult run = runCommand(argv, std::chrono::milliseconds(60000 + kLoadTimeoutMs * loads.size()));
  log = "--- driver exit " +
        (run.exitStatus ? std::to_string(*run.exitStatus) : std::string("none (stopped)")) + " ---\n" +
        run.output + "--- driver stderr ---\n" + run.errors;
  std::vector<Load> out;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    boost::system::error_code ec;
    json::value report = json::parse(line, ec);
    if (ec || !report.is_object()) throw std::runtime_error("not a report line: " + line + "\n" + log);
    out.push_back({std::move(report).as_object()});
  }
  return out;
}

// The subresource paths the browser received with status 200, by its Resource Timing entries.
std::set<std::string> arrived(const Load& load, const std::string& origin) {
  std::set<std::string> paths;
  for (const json::value& value : load.result.at("resources").as_array()) {
    const json::object& entry = value.as_object();
    std::string name(entry.at("name").as_string());
    if (name.rfind(origin, 0) == 0 && entry.at("status").to_number<int>() == 200)
      paths.insert(name.substr(origin.size()));
  }
  return paths;
}

TEST(Browser, AGamePageWithAPreconnectLoadsWithItsSubresourcesQuicklyInEachTab) {
  BrowserTools tools = findBrowserTools();
  ASSERT_TRUE(tools.missing.empty()) << tools.missing;
  BrowserRoad road;
  // The first load; a second navigation in the same tab, whose earlier sockets Chromium keeps open;
  // a second tab beside the first.
  std::vector<std::string> loads = {"1=" + road.url("/game.php?load=1"), "1=" + road.url("/game.php?load=2"),
                                    "2=" + road.url("/game.php?load=3")};
  std::string log;
  std::vector<Load> results = loadInBrowser(tools, loads, log);
  ASSERT_FALSE(results.empty()) << log << road.proxy().describe();

  const std::vector<std::string> paths = subresourcePaths();
  ASSERT_EQ(paths.size(), 20u);
  for (const Load& load : results) {
    SCOPED_TRACE(load.describe());
    std::cout << "[ browser  ] tab " << load.result.at("tab").to_number<int>() << " "
              << load.result.at("url").as_string() << ": "
              << (load.result.contains("loadMs") ? load.result.at("loadMs").to_number<double>() : -1.0)
              << " ms to load, " << load.result.at("wallMs").to_number<int>() << " ms in all\n";
    ASSERT_TRUE(load.result.at("ok").as_bool()) << log << road.proxy().describe();
    EXPECT_LT(load.result.at("loadMs").to_number<double>(), kLoadBoundMs);
    EXPECT_THAT(arrived(load, road.url("")), IsSupersetOf(paths));  // and the favicon
    const json::object& report = load.result.at("report").as_object();
    EXPECT_EQ(report.at("styles").to_number<int>(), kStyles);
    EXPECT_EQ(report.at("scripts").to_number<int>(), kScripts);
    EXPECT_EQ(report.at("images").to_number<int>(), kImages);
  }
  ASSERT_EQ(results.size(), loads.size()) << log;
  // Every load fetched each subresource from the game (no-cache answers are not reused).
  for (const std::string& path : paths) EXPECT_GE(road.gameRequests(path), 3) << path;
  EXPECT_EQ(road.proxy().errorOutput(), "");
}

}  // namespace
}  // namespace tarnwick::test

/*
 * Builds request contexts whose pages, status and databases are under the test's control. A
 * context's callbacks share cells with the session by pointer, so a status or page handler changed
 * after ref() also takes effect in contexts already handed out. A page request is recorded and
 * answered at once, and its page or exception waits in the returned action. The database naming
 * functions read the status text whenever they are called, so a new character or ascension leads
 * to another file.
 */
#include "support/fake_session.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <exception>

#include "core/show.hpp"
#include "core/util.hpp"

namespace tarnwick::test {

namespace json = boost::json;

namespace {

// (charname, ascension) of a status text, read the simple way the tests need.
std::pair<std::string, long long> statusFacts(const std::string& text) {
  // Throws when the text is not JSON or lacks one of these fields, so a malformed status text also
  // breaks the database names and paths.
  json::object status = json::parse(text).at("status").as_object();
  // File names use a number one above the status field: ascensions 2 gives 3.
  return {std::string(status.at("name").as_string()), status.at("ascensions").to_number<long long>() + 1};
}

// Works on a copy with the table added last, so the caller's statements run first and the state
// databases, opened with the plain list, get no pageloads table.
std::vector<std::string> withPageloads(std::vector<std::string> statements) {
  statements.push_back(kPageloadsCreate);
  return statements;
}

}  // namespace

FakeSession::FakeSession(const std::vector<std::string>& openStatements)
    : status_(std::make_shared<Cell<std::string>>(statusJson("Tester", 100, 2, 5))),
      handler_(
          std::make_shared<Cell<std::function<FakePage(const FakePageRequest&)>>>([](const FakePageRequest&) {
            // Until onPage() is called, every request gets an empty JSON object at the requested
            // URI.
            return FakePage{"{}", ""};
          })),
      requests_(std::make_shared<Cell<std::vector<FakePageRequest>>>()),
      stateDbs_(std::make_shared<TestDbWorkers>("state", openStatements)),
      logDbs_(std::make_shared<TestDbWorkers>("sqlite3 log", withPageloads(openStatements))) {
  // The naming functions capture this pointer and not the session object, and so read the live
  // status cell.
  auto status = status_;
  session_.statusMVars = std::make_shared<Cell<std::shared_ptr<StatusCell>>>(std::make_shared<StatusCell>());
  session_.characterInfo = std::make_shared<Cell<std::optional<std::string>>>();
  session_.stateDb = stateDbs_->runner([status](const RefType&) {
    return "character-" + statusFacts(status->read()).first + ".state.sqlite3";
  });
  session_.logDb = logDbs_->runner([status](const RefType&) {
    auto [name, ascension] = statusFacts(status->read());
    return name + "-" + std::to_string(ascension) + ".ascension-log.sqlite3";
  });
  // Held by pointer, so what setLoadedState() writes is seen by the contexts from ref(), and what
  // they store by loadedState().
  session_.stateRef = std::make_shared<Cell<std::optional<LoadedState>>>();
  session_.luaCache = std::make_shared<Cell<LuaCacheMap>>();
  session_.storedSettings = std::make_shared<Cell<std::optional<std::string>>>();
  logstuff_.logChan = std::make_shared<LogChan>();
  // Both log channels are one queue, so a test finds all entries in one place.
  logstuff_.mainLogChan = logstuff_.logChan;
  globalstuff_.timingDepth = std::make_shared<std::atomic<int>>(0);
  globalstuff_.luaScriptingBlocked = std::make_shared<std::atomic<bool>>(false);
  globalstuff_.shutdownFlag = std::make_shared<std::atomic<bool>>(false);
  globalstuff_.shutdownSecretKey = "0123456789abcdef0123456789abcdef";
}

std::string FakeSession::statusJson(const std::string& name, long long turnsplayed, long long ascensions,
                                    long long days, const std::string& pwd) {
  json::object status{{"name", name},
                      {"turnsplayed", turnsplayed},
                      {"ascensions", ascensions},
                      {"daysthisrun", days},
                      {"pwd", pwd}};
  return json::serialize(json::object{{"status", status}, {"inventory", json::object{}}});
}

void FakeSession::setStatus(const std::string& name, long long turnsplayed, long long ascensions,
                            long long days, const std::string& pwd) {
  setStatusText(statusJson(name, turnsplayed, ascensions, days, pwd));
}

void FakeSession::setStatusText(std::string text) {
  // Copied here because the next write moves the text away. The page functions, status getter and
  // file names read status_, not characterInfo.
  session_.characterInfo->write(text);
  status_->write(std::move(text));
}

void FakeSession::onPage(std::function<FakePage(const FakePageRequest&)> handler) {
  handler_->write(std::move(handler));
}

RefType FakeSession::ref(bool stateValid, std::optional<std::string> cookie) const {
  auto status = status_;
  auto handler = handler_;
  auto requests = requests_;
  // Serves both page functions. The handler runs before the actions are returned, so the request
  // is listed even if its page action is not run.
  auto fetch = [status, handler, requests](std::string kind, const Uri& uri,
                                           const std::optional<Params>& params) -> PageRequest {
    FakePageRequest request{std::move(kind), showUri(uri), params};
    // Recorded before the handler runs, so a request whose handler throws is still listed.
    requests->modify([&](auto& list) { list.push_back(request); });
    std::exception_ptr failure;
    PageTriple page{"", uri, {}};
    try {
      FakePage answer = handler->read()(request);
      page.body = std::move(answer.body);
      if (!answer.path.empty()) page.uri = mkUri(answer.path);
    } catch (...) {
      // Held back until the page action runs, so the caller meets the handler's exception where it
      // asks for the page.
      failure = std::current_exception();
    }
    // Read after the handler has run: a handler that calls setStatus() makes its own request
    // report the new status.
    auto statusCell =
        std::make_shared<StatusCell>(std::optional<StatusPair>(StatusPair{status->read(), "fake"}));
    PageAction pageAction = [page, failure] {
      if (failure) std::rethrow_exception(failure);
      return page;
    };
    StatusAction statusAction = [statusCell] { return statusCell; };
    return {pageAction, statusAction};
  };
  ProcessingRefStuff processing;
  processing.getPage = [fetch](const RefType&, const Uri& uri, const std::optional<Params>& params) {
    return fetch("get", uri, params);
  };
  processing.rawGetPage = [fetch](const RefType&, const Uri& uri, const std::optional<Params>& params, bool) {
    return fetch("raw", uri, params);
  };
  processing.processPage = [](const RefType&, const Uri&, const std::optional<Params>&) -> OutcomeAction {
    throw InternalError("processPage is not part of the fake session");
  };
  // Unlike the status action of a page, this reads the text only when the inner function is
  // called.
  processing.statusGetter = [status](const RefType&, const std::string& label) {
    return std::function<StatusPair()>([status, label] { return StatusPair{status->read(), label}; });
  };
  ConnectionType connection;
  connection.cookie = std::move(cookie);
  connection.userAgent = "tarnwick-test";
  connection.baseUri = mkUri("http://127.0.0.1/");
  connection.connRef = std::make_shared<ConnRef>(WallClock::now());
  connection.connTag = "s";
  RefType ref;
  ref.logstuff = logstuff_;
  ref.processingstuffSlot = std::move(processing);
  ref.otherstuffSlot = OtherRefStuff{std::move(connection), session_};
  ref.stateValid = stateValid;
  ref.globalstuff = globalstuff_;
  return ref;
}

void FakeSession::setLoadedState(const StateKey& key, StateMaps maps) {
  session_.stateRef->write(LoadedState{key, std::move(maps)});
}

// Must build the same name as the stateDb runner in the constructor, or tests would read a
// different file from the one written.
std::string FakeSession::stateDbPath() const {
  return getFilePath("state", "character-" + statusFacts(status_->read()).first + ".state.sqlite3");
}

std::string FakeSession::logDbPath() const {
  auto [name, ascension] = statusFacts(status_->read());
  return getFilePath("sqlite3 log", name + "-" + std::to_string(ascension) + ".ascension-log.sqlite3");
}

bool FakeSession::drain(std::chrono::milliseconds timeout) {
  // Each group gets the full timeout in turn, and the log databases are not waited for when the
  // state databases fail to finish.
  return stateDbs_->drainAll(timeout) && logDbs_->drainAll(timeout);
}

}  // namespace tarnwick::test

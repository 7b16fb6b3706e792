// A game session for tests of the game and Lua layers: a request context whose status text, page answers
// and state and log databases are the test's own.
//
//   FakeSession s;                       // TARNWICK_DIRECTORY must already name a temp directory
//   s.setStatus("Tester", 100, 2, 5);   // charname, turnsplayed, ascensions (ascension 3), daysthisrun
//   s.onPage([](const FakePageRequest& r) { return FakePage{"{}"}; });
//   RefType ref = s.ref();              // stateValid true, cookie "PHPSESSID=abc123"
//
// Page functions: getPage and rawGetPage call the page handler at once (in the calling thread) and record
// the request; the page's URI is the requested one unless the handler names another path. The status
// getter gives the current status text. The session's stateDb and logDb run on real SQLite files in
// "state/character-" + name + ".state.sqlite3" and "logs/raw/" + name + "-" + ascension +
// ".ascension-log.sqlite3" (the pageloads table made on open), named from the current status.
//
// Any thread may use it; it must outlive every context it gave out.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/concurrency.hpp"
#include "core/util_types.hpp"
#include "support/db_runner.hpp"

namespace tarnwick::test {

struct FakePageRequest {
  std::string kind;  // "get" (getPage) or "raw" (rawGetPage)
  std::string uri;   // the requested URI's text
  std::optional<Params> params;
};

struct FakePage {
  std::string body;
  std::string path;  // the final path; "" for the requested one
};

inline const std::string kPageloadsCreate =
    "CREATE TABLE IF NOT EXISTS pageloads(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time TEXT NOT "
    "NULL, "
    "statusbefore TEXT NOT NULL, statusafter TEXT, statebefore TEXT, stateafter TEXT, sessionid TEXT NOT "
    "NULL, requestedurl TEXT NOT NULL, parameters TEXT, retrievedurl TEXT, pagetext TEXT);";

class FakeSession {
 public:
  // The statements run on each database file when it is opened (before the pageloads table is made).
  explicit FakeSession(const std::vector<std::string>& openStatements = {});

  // The status text of a status+inventory answer with these facts.
  static std::string statusJson(const std::string& name, long long turnsplayed, long long ascensions,
                                long long days, const std::string& pwd = "pwdtoken");
  void setStatus(const std::string& name, long long turnsplayed, long long ascensions, long long days,
                 const std::string& pwd = "pwdtoken");
  void setStatusText(std::string text);
  std::string statusText() const { return status_->read(); }

  void onPage(std::function<FakePage(const FakePageRequest&)> handler);
  std::vector<FakePageRequest> requests() const { return requests_->read(); }
  void clearRequests() { requests_->write({}); }

  // A context of this session (processingstuff set).
  RefType ref(bool stateValid = true, std::optional<std::string> cookie = "PHPSESSID=abc123") const;

  const SessionDataType& session() const { return session_; }
  // Puts a loaded state into the session's state cell.
  void setLoadedState(const StateKey& key, StateMaps maps);
  std::optional<LoadedState> loadedState() const { return session_.stateRef->read(); }

  TestDbWorkers& stateDbs() { return *stateDbs_; }
  TestDbWorkers& logDbs() { return *logDbs_; }
  // Path of the current character's state database, and of its log database of the ascension.
  std::string stateDbPath() const;
  std::string logDbPath() const;
  // Waits until every queued database job has run (a slow disk may take a while).
  bool drain(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  std::shared_ptr<Cell<std::string>> status_;
  std::shared_ptr<Cell<std::function<FakePage(const FakePageRequest&)>>> handler_;
  std::shared_ptr<Cell<std::vector<FakePageRequest>>> requests_;
  std::shared_ptr<TestDbWorkers> stateDbs_;
  std::shared_ptr<TestDbWorkers> logDbs_;
  SessionDataType session_;
  LogRefStuff logstuff_;
  GlobalRefStuff globalstuff_;
};

}  // namespace tarnwick::test

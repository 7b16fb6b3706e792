// The request context and the records hung from it, the page-load log row, and the system's exceptions.
//
// Records are immutable values: a step that "changes" one builds a copy with one field replaced. What
// changes while the program runs lives in the cells the records point to (std::shared_ptr), so every copy
// of a context shares them. Records may be shared between threads freely; each shared cell below says who
// writes it and from which thread (Cell and BlockingCell take their own lock on every use, so a cell
// written from several threads needs no other lock). Types of higher layers that hang from the context
// (the connection channel's request item, the Lua instance cache entries, the item data) are only
// declared here and defined by their layer.
//
// Throws: `RefType::processingstuff()` and `RefType::otherstuff()` on an unset field, and `getStateRef` on
// an unreadable state, throw InternalError.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/concurrency.hpp"
#include "core/http_types.hpp"
#include "core/uri.hpp"

namespace tarnwick {

struct RefType;
class LogFile;            // core/logging.hpp
class Db;                 // core/sqlite.hpp
struct ConnChanItem;      // http: a request item of a connection channel
struct LuaInstanceEntry;  // lua: one cached Lua instance
struct ItemDataCache;     // lua: the parsed item data of a session

using WallClock = std::chrono::system_clock;
using TimePoint = WallClock::time_point;

// Parameters: name/value pairs in request order.
using Params = std::vector<std::pair<std::string, std::string>>;

// ----- Page requests ------------------------------------------------------------------------------------

// (page body, URI the page came from, header pairs).
struct PageTriple {
  std::string body;
  Uri uri;
  Headers headers;
};

// (status text, label) of one status retrieval.
using StatusPair = std::pair<std::string, std::string>;
// The session's status cell: holds none until a status retrieval has filled it.
using StatusCell = BlockingCell<std::optional<StatusPair>>;

// The two actions of a started page request. Both may be run any number of times; they read one result.
using PageAction = std::function<PageTriple()>;
using StatusAction = std::function<std::shared_ptr<StatusCell>()>;
using PageRequest = std::pair<PageAction, StatusAction>;

// What the page-producing steps hand on: a finished (error) page, or a fetched page for the later steps.
struct PageOutcome {
  enum class Kind { errorPage, okPage };
  Kind kind = Kind::okPage;
  std::string page;
  Uri uri;
  Headers headers;
};
using OutcomeAction = std::function<PageOutcome()>;

// ----- State ---------------------------------------------------------------------------------------------

using StateMap = std::map<std::string, std::string>;

// The five state sets in memory, in this order.
struct StateMaps {
  StateMap request;
  StateMap session;
  StateMap character;
  StateMap ascension;
  StateMap day;
  friend bool operator==(const StateMaps&, const StateMaps&) = default;
};

// The identity a state was loaded for: (character name, ascension number, day number, session id).
struct StateKey {
  std::string charname;
  long long ascension = 0;
  long long day = 0;
  std::string sessionId;
  friend bool operator==(const StateKey&, const StateKey&) = default;
};

using LoadedState = std::pair<StateKey, StateMaps>;

// ----- Records -------------------------------------------------------------------------------------------

// One row of the page-load log; fields named after the columns of table pageloads.
struct LogItem {
  TimePoint time;  // shown as local time with its zone
  std::string statusbefore;
  std::string statusafter;
  std::optional<StateMaps> statebefore;
  std::optional<StateMaps> stateafter;
  std::string sessionid;
  Uri requestedurl;
  std::optional<Params> parameters;
  Uri retrievedurl;
  std::string pagetext;
};

using LogAction = std::function<void()>;
using LogChan = Channel<LogAction>;

// Any thread puts actions on either channel. The log writer thread takes and runs those of the main one;
// the drain thread takes those of the chat paths' channel and drops them.
struct LogRefStuff {
  std::shared_ptr<LogChan> logChan;      // this request's log channel (drained for chat paths)
  std::shared_ptr<LogChan> mainLogChan;  // the channel whose writer runs every action
};

// (context, Cookie header) -> the context a page request carrying that header gets, its game session
// found or created as a request thread finds it; the state check is still to run.
using SessionContextFn = std::function<RefType(const RefType&, const std::string&)>;

// Built once by start-up on the main thread, before the accept loop; the fields are never replaced.
struct GlobalRefStuff {
  // Raised and lowered, atomically, by the timed intervals of the logging, on whichever thread times one.
  std::shared_ptr<std::atomic<int>> timingDepth;
  // Set by the script global block_lua_scripting on the thread running that script, cleared by
  // "/custom-clear-lua-script-cache" on the page worker; read before a script may fetch a page.
  std::shared_ptr<std::atomic<bool>> luaScriptingBlocked;
  // The four info logs: written only by the log writer thread, through actions on the main log channel.
  std::shared_ptr<LogFile> filesDownloadedLog;
  std::shared_ptr<LogFile> timingLog;
  std::shared_ptr<LogFile> luaLog;
  std::shared_ptr<LogFile> httpLog;
  std::string shutdownSecretKey;
  // Set by the connection thread that answers an accepted "/tarnwick-shutdown"; read by the accept loop.
  std::shared_ptr<std::atomic<bool>> shutdownFlag;
  // Set by the proxy server at start-up (the login, on the page worker, takes the new cookie's session
  // with it); unset elsewhere.
  SessionContextFn sessionContext;
};

// statusGetter(ref, label) takes the session's current status cell at the call and gives the action that
// waits for that status retrieval and yields its pair.
using StatusGetter = std::function<std::function<StatusPair()>(const RefType&, const std::string&)>;
// statusRetrieval(ref, cell, label) starts the status retrieval of a page load into the load's new status
// cell, which is empty: it queues the status request at once and returns; the cell is filled with the
// status pair once the answer is in (on the thread that completes the request), or with none when the
// retrieval fails. It throws only before the request is queued.
using StatusRetrieval =
    std::function<void(const RefType&, const std::shared_ptr<StatusCell>&, const std::string&)>;

// Function values, stateless: the state check (page worker) or the chat handler (chat job thread) puts a
// set into the job's own copy of the context; any thread may call them.
struct ProcessingRefStuff {
  // The form is taken by value: a caller that is done with it moves it in, and a large form is not copied.
  std::function<OutcomeAction(const RefType&, const Uri&, std::optional<Params>)> processPage;
  std::function<PageRequest(const RefType&, const Uri&, const std::optional<Params>&)> getPage;
  std::function<PageRequest(const RefType&, const Uri&, const std::optional<Params>&, bool)> rawGetPage;
  StatusGetter statusGetter;
  StatusRetrieval statusRetrieval;
};

using RequestChan = Channel<ConnChanItem>;
// The end time of the last request timed on a connection class.
using ConnRef = Cell<TimePoint>;

// Built by the connection thread for its request; the login builds a copy with the new cookie.
struct ConnectionType {
  std::optional<std::string> cookie;
  std::string userAgent;
  Uri baseUri;
  // Read and replaced by the request worker of each game-server request of the session, when its answer
  // has come (the HTTP timing line); one cell for the page and the chat paths.
  std::shared_ptr<ConnRef> connRef;
  std::string connTag;  // "s" for pages, "w" for chat paths
  // Any thread that starts a request of the session puts on it; the channel worker takes.
  std::shared_ptr<RequestChan> requestChan;
};

// A database job receives the open database on that database's worker thread.
using DbJob = std::function<void(Db&)>;
// Queues a job on the worker of the database the context names; returns at once.
using DbRunner = std::function<void(const RefType&, DbJob)>;

// Cached Lua instances keyed by (script file, run level).
using LuaCacheMap = std::map<std::pair<std::string, std::string>, std::shared_ptr<LuaInstanceEntry>>;

// One game session's cells, made by the connection thread that creates the session and shared by every
// request of it from then on.
struct SessionDataType {
  // Replaced with a new, empty status cell by each page request started with status retrieval, on the
  // thread that starts it (the page worker, a page load's processing thread, a script's thread; for a
  // redirect, the request worker that follows it). The status cell is filled once, by the first thread
  // that runs its status action (the status-retrieval thread, or a reader that gets there first).
  std::shared_ptr<Cell<std::shared_ptr<StatusCell>>> statusMVars;
  // Written by whichever thread fills a status cell, with the fetched status text; read by the database
  // runners below to name the character's databases.
  std::shared_ptr<Cell<std::optional<std::string>>> characterInfo;
  // Filled on first use by the item-data script globals, on the thread running the script.
  std::shared_ptr<ItemDataCache> itemDataCache;
  // Callable from any thread; the jobs run on the worker thread of the database they name.
  DbRunner logDb;
  DbRunner stateDb;
  // Replaced by the state check on the page worker when the character, ascension, day or session
  // changed; changed in place (one atomic update) by the state store's writes, on the thread running the
  // page handler or a script.
  std::shared_ptr<Cell<std::optional<LoadedState>>> stateRef;
  // Filled by the first script call of each (script file, run level), on the thread running it; emptied
  // by the state check's reload and "/custom-clear-lua-script-cache" (page worker) and when the session
  // retires (the connection thread that retires it).
  std::shared_ptr<Cell<LuaCacheMap>> luaCache;
  // Written after each store of the settings copy on the game server, on the thread whose state write or
  // logout stored it.
  std::shared_ptr<Cell<std::optional<std::string>>> storedSettings;
};

struct OtherRefStuff {
  ConnectionType connection;
  SessionDataType sessionData;
};

struct RefType {
  LogRefStuff logstuff;
  std::optional<ProcessingRefStuff> processingstuffSlot;  // unset until the state check or chat handler
  std::optional<OtherRefStuff> otherstuffSlot;            // unset in the process-wide context
  bool stateValid = false;
  GlobalRefStuff globalstuff;

  const ProcessingRefStuff& processingstuff() const;
  const OtherRefStuff& otherstuff() const;
};

// An entry of the game-sessions map, made and looked up by connection threads under the map's lock.
struct ServerSessionType {
  std::shared_ptr<RequestChan> chatRequestChan;
  std::shared_ptr<RequestChan> pageRequestChan;
  std::shared_ptr<ConnRef> chatConnRef;
  std::shared_ptr<ConnRef> pageConnRef;  // one and the same cell as chatConnRef
  SessionDataType serverSessionData;
};

// ----- Shortcuts -----------------------------------------------------------------------------------------

inline std::atomic<int>& refTimingDepth(const RefType& ref) { return *ref.globalstuff.timingDepth; }
inline std::atomic<bool>& refLuaScriptingBlocked(const RefType& ref) {
  return *ref.globalstuff.luaScriptingBlocked;
}
inline const ConnectionType& refConnection(const RefType& ref) { return ref.otherstuff().connection; }
inline const SessionDataType& refSessionData(const RefType& ref) { return ref.otherstuff().sessionData; }
inline const auto& refProcessPage(const RefType& ref) { return ref.processingstuff().processPage; }
inline const auto& refGetPage(const RefType& ref) { return ref.processingstuff().getPage; }
inline const auto& refRawGetPage(const RefType& ref) { return ref.processingstuff().rawGetPage; }
inline LogChan& refLogChan(const RefType& ref) { return *ref.logstuff.logChan; }

// The action of the context's status getter for this label.
std::function<StatusPair()> runStatusGetter(const RefType& ref, const std::string& label);
// Waits for the current status retrieval and gives its status text.
std::string readstatus(const RefType& ref);
// Waits for the current status retrieval; the result is dropped.
void waitForStatus(const RefType& ref, const std::string& label);
// The session's stateRef cell; InternalError "Invalid state while trying to read" unless stateValid.
Cell<std::optional<LoadedState>>& getStateRef(const RefType& ref);

// ----- Exceptions ----------------------------------------------------------------------------------------

// Base of the system's own exceptions; what() is the text form.
class TarnwickError : public std::exception {
 public:
  explicit TarnwickError(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& textForm() const noexcept { return text_; }

 private:
  std::string text_;
};

// A broken invariant. Text form: "InternalError " + the message as a quoted literal.
class InternalError : public TarnwickError {
 public:
  explicit InternalError(std::string message);
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// A failed request to the game server; five kinds, each with its own text form.
class ConnectionException : public TarnwickError {
 public:
  enum class Kind { UrlMismatch, NotLoggedIn, ApiPage, HttpRequest, State };
  Kind kind() const noexcept { return kind_; }

 private:
  ConnectionException(Kind kind, std::string text) : TarnwickError(std::move(text)), kind_(kind) {}
  Kind kind_;

  friend ConnectionException UrlMismatchException(const std::string& requested, const Uri& received);
  friend ConnectionException NotLoggedInException();
  friend ConnectionException ApiPageException(const std::string& page);
  friend ConnectionException HttpRequestException(const Uri& uri, std::exception_ptr caught);
  friend ConnectionException StateException();
};

ConnectionException UrlMismatchException(const std::string& requested, const Uri& received);
ConnectionException NotLoggedInException();
ConnectionException ApiPageException(const std::string& page);
ConnectionException HttpRequestException(const Uri& uri, std::exception_ptr caught);
ConnectionException StateException();

// The I/O error of kind "user error": bad arguments, refused uses, failed one-shot requests.
// Text form: "user error (" + message + ")".
class UserError : public TarnwickError {
 public:
  explicit UserError(std::string message);
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// The text form of any caught exception: TarnwickError's own, what() of other standard exceptions,
// "unknown exception" for anything else.
std::string exceptionText(const std::exception_ptr& e);
// The text form of the exception being handled; call only inside a catch block.
std::string currentExceptionText();

}  // namespace tarnwick

// The proxy server: start-up (`runproxyserver`), the accept loop and the proxy's own pages, the request
// threads, the game sessions and the page and chat jobs.
//
// `runproxyserver` makes every process-wide object once (log channels and their threads, the info logs,
// the shutdown key, the listening socket, the page jobs, the sessions and database maps,
// the data-loader thread) and then runs the accept loop on the calling (main) thread until a matching
// "/tarnwick-shutdown" request sets the shutdown flag; after "Shutting down." it runs every queued
// database job to the end (at most kShutdownDrainLimit) and closes the databases. The accept loop only
// accepts: each connection goes at once to a thread of its own, which reads the request within its
// bounds (so no connection can hold up another), answers the loading page, the test and shutdown pages
// itself, and otherwise does the request thread's work: it runs the request's job there, a page job once
// the page jobs that arrived before it have run (one page at a time, in order), a chat job at once, and
// writes the answer.
//
// `ProxyServer` holds the shared handles of those objects; copies share them, and every thread it is
// handed to keeps them alive. Its cells are changed only as described at each function.
//
// Throws: start-up failures (info logs, socket, bind, listen) and any failure of the accept loop that is
// not an I/O failure of one connection pass out of runproxyserver. Request threads never
// throw; their failures become answers or console lines.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/concurrency.hpp"
#include "core/http_types.hpp"
#include "core/util_types.hpp"
#include "http/http_lowlevel_server.hpp"
#include "http/http_lowlevel_socket.hpp"
#include "http/http_lowlevel_types.hpp"
#include "proxy/tarnwick_server_db.hpp"

namespace tarnwick {

// A page or chat handler: (request URI, form parameters, request context) -> answer.
using RequestHandler = std::function<HttpResponse(const Uri&, const std::optional<Params>&, const RefType&)>;

// What a job gives: the failure that ended the handler, or its answer.
using JobResult = std::variant<std::exception_ptr, HttpResponse>;

struct ProxyJob {
  Uri uri;
  std::optional<Params> params;  // none when the request body is empty
  RefType ref;
};

// Writes a job's answer (or the 500 answer of its failure) and closes the connection.
using DeliverAnswer = std::function<void(JobResult)>;

// The page jobs, one at a time in the order their request threads arrive. A thread that finds none
// running runs its own job and delivers its answer, then runs every job that came meanwhile (in order),
// handing each its answer; a thread that finds one running waits in the queue for its answer. So a page
// that finds the road free needs no hand-over between threads, and under load the next job starts on a
// thread that is already running instead of waiting for one to wake.
struct PageJobs {
  RequestHandler handler;
  RefType processRef;  // the process-wide context of the jobs' own log lines
  std::mutex mutex;
  bool running = false;  // guarded by mutex
  struct Queued {
    const ProxyJob* job;
    std::optional<JobResult> result;
    std::condition_variable done;
  };
  std::deque<Queued*> queue;  // guarded by mutex
};

// (session id of the request's PHPSESSID cookie, connection target).
using SessionKey = std::pair<std::optional<std::string>, std::string>;

// A game session with no request for this long is retired: its entry is removed and its cached Lua
// instances are closed. A later request with its key builds a new session, which loads the player's state
// from the database as at first use.
inline constexpr std::chrono::hours kSessionIdleLimit{2};
// How often a request looks through all sessions for retired ones.
inline constexpr std::chrono::minutes kSessionSweepInterval{1};

struct SessionEntry {
  ServerSessionType session;
  TimePoint lastRequest;
};
struct Sessions {
  std::map<SessionKey, SessionEntry> entries;
  TimePoint lastSweep{};
};
using SessionsMap = Cell<Sessions>;

// Opens a game-server connection channel to a connection target (openConnChan in the program).
using ConnChanOpener = std::function<std::shared_ptr<RequestChan>(const std::string&)>;

struct ProxyServer {
  std::shared_ptr<LogChan> logActionChan;
  std::shared_ptr<LogChan> drainLogChan;
  GlobalRefStuff global;
  // The process-wide context: log channels and process-wide handles only.
  RefType processRef;
  std::shared_ptr<PageJobs> pageJobs;
  std::shared_ptr<const RequestHandler> chatHandler;
  std::shared_ptr<SessionsMap> sessionsMap;
  std::shared_ptr<OpenDbs> openLogDbs;
  std::shared_ptr<OpenDbs> openStateDbs;
  std::shared_ptr<std::atomic<bool>> dataLoadedFlag;
  ConnChanOpener openChannel;
  // How long after its accept a connection's request head may take (tests shorten it).
  std::chrono::milliseconds requestHeadTime = kRequestHeadTime;
  // The clock of the sessions' last requests.
  std::function<TimePoint()> clock = [] { return WallClock::now(); };
};

// ----- Start-up and accept loop (tarnwick_server.cpp) ---------------------------------------------------

// How long a shutdown waits for the database queues before it drops what is left.
inline constexpr std::chrono::milliseconds kShutdownDrainLimit{10000};

// Starts the proxy on the port and serves until shut down; see the file comment.
void runproxyserver(RequestHandler pageHandler, RequestHandler chatHandler, int port);

// Forks the log writer thread (runLogWriter): runs the actions in batches; a failing one prints
// "writelog error: " + its text.
std::shared_ptr<LogChan> startLogWriter();
// Forks the drain: takes each action and drops it unrun.
std::shared_ptr<LogChan> startLogDrain();
// 128 random bits from OpenSSL's CSPRNG as 32 lowercase hexadecimal digits: too many to guess, however
// many requests an attacker sends. Throws when the generator cannot give them.
inline constexpr int kShutdownKeyBytes = 16;
std::string makeShutdownKey();
// A listening IPv4 TCP socket on all interfaces with SO_REUSEADDR (port 0: an ephemeral port).
Fd openListeningSocket(int port);
// The port a bound socket listens on.
int listeningPort(const Fd& listener);

// Accepts connections and hands each to a thread (the thread cache) at once, which reads the request
// within the bounds of receiveHTTP (the head timed from the accept) and answers it: 503 while loading
// (decided once the request is read), else tarnwick_request_handler. The loop leaves, without waiting
// for another connection, once a connection's thread has seen the shutdown flag set after its answer.
// A failure with one connection that is an I/O failure prints "proxyError IO: " + text and only that
// connection ends; any other prints "proxyError Some: " + text, wakes the loop and passes out of it.
// Transient accept failures are retried (running out of descriptors sheds that connection).
void acceptLoop(const ProxyServer& server, const Fd& listener);

// Answers a request read on the connection: "/tarnwick-shutdown" and "/tarnwick-test" itself, every
// other path as the request thread (on the calling thread). A read failure prints "recverror " + its
// text form and, for a request past a bound, answers 408, 431 or 413 with a one-line text; then the
// connection is closed.
void tarnwick_request_handler(const ProxyServer& server, std::unique_ptr<ConnFunctionsBundle> stream,
                              Result<HttpRequest> request);

// The proxy's own answers.
HttpResponse loadingAnswer();
HttpResponse testPageAnswer();
HttpResponse shutdownAnswer(bool closing);
// True when the URI's query has parameters and the first `secretkey` among them equals the key.
bool shutdownKeyMatches(const Uri& uri, std::string_view key);

// ----- Request threads, sessions and jobs (tarnwick_server_request.cpp) ------------------------------

// tarnwick_user_agent + " (" + platform_name + ")" [+ " " + the browser's User-Agent], and the Safari
// workaround text when that holds "Safari" but not "Chrome".
std::string upstreamUserAgent(const HttpRequest& request);
// The request URI's text form with a leading "//" cut to "/", parsed again; InternalError when it does
// not parse. An absolute-form target keeps only its path and query: requests reach only the game server.
Uri requestUri(const HttpRequest& request);
bool isChatPath(std::string_view path);
// The game server's base text, "proxy://" + proxy + "/" when an upstream proxy is set.
std::string connectionTargetOf(const std::string& serverBase, const std::optional<std::string>& proxy);
SessionKey sessionKey(const HttpRequest& request, const std::string& connectionTarget);

// The session of the key, created under the sessions lock when it is new or was retired: the page channel
// is opened first, then the chat channel, and both share one connection cell. Notes the request's time,
// and retires the sessions idle past kSessionIdleLimit (at most once per kSessionSweepInterval, and the
// key's own whenever it is); their Lua instances are closed after the lock is released.
ServerSessionType findOrCreateSession(const ProxyServer& server, const SessionKey& key,
                                      const std::string& connectionTarget);

// The context a page request with this Cookie header gets: its game session found or created, its
// connection built as requestThread builds it, the user agent, base URI, log channels and process-wide
// handles those of `like` (a page request's context); the state check is still to run.
RefType cookieRequestContext(const ProxyServer& server, const RefType& like, const std::string& cookie);
// cookieRequestContext on this server's sessions, for GlobalRefStuff::sessionContext. The sessions map is
// held weakly: the cached Lua instances of a session keep contexts that hold this function.
SessionContextFn sessionContextOf(const ProxyServer& server);

// The session database runners. Both fail in the caller's thread, queueing nothing, while the session
// has no character info or when the character name holds "/", "\" or a NUL byte.
DbRunner sessionLogDb(std::shared_ptr<OpenDbs> openLogDbs,
                      std::shared_ptr<Cell<std::optional<std::string>>> characterInfo);
DbRunner sessionStateDb(std::shared_ptr<OpenDbs> openStateDbs,
                        std::shared_ptr<Cell<std::optional<std::string>>> characterInfo);

// Steps of one request up to the answer: user agent, URI, target, session, context, job; runs the job
// (runPageJob or runChatJob) and delivers its answer. The body is dropped once decoded into the job's form
// parameters. Any failure on the way is delivered as the result.
void answerRequest(const ProxyServer& server, HttpRequest request, const DeliverAnswer& deliver);
// The 500 answer: "Error:\n\n" + the failure's text.
HttpResponse errorAnswer(const std::string& failureText);
// Answers the request (answerRequest, or the 500 answer), writes it and closes the connection.
void requestThread(const ProxyServer& server, std::unique_ptr<ConnFunctionsBundle> stream,
                   HttpRequest request);

std::shared_ptr<PageJobs> makePageJobs(RequestHandler pageHandler, RefType processRef);
// A page job once every page job that arrived before it has run (see PageJobs): three log lines on the
// process-wide context and the handler under a timing interval, any failure taken as the result, which
// goes to deliver on the calling thread. A failure of deliver passes on, after the queue is run.
void runPageJob(PageJobs& jobs, const ProxyJob& job, const DeliverAnswer& deliver);
// A chat job, on the calling thread, at the same time as any other job; no log lines.
JobResult runChatJob(const RequestHandler& chatHandler, const ProxyJob& job);

}  // namespace tarnwick

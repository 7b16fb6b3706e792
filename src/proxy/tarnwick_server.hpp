// The proxy server: start-up (`runproxyserver`), the accept loop and the proxy's own pages, the request
// threads, the game sessions and the two job workers.
//
// `runproxyserver` makes every process-wide object once (log channels and their threads, the info logs,
// the shutdown key, the listening socket, the job channels and workers, the sessions and database maps,
// the data-loader thread) and then runs the accept loop on the calling (main) thread until a matching
// "/tarnwick-shutdown" request sets the shutdown flag. The accept loop reads each request on the main
// thread, answers the test and shutdown pages itself, and forks a request thread for every other path;
// the request thread queues a job for the page worker (one page at a time) or the chat dispatcher (a
// thread per chat job), waits for the answer and writes it.
//
// `ProxyServer` holds the shared handles of those objects; copies share them, and every thread it is
// handed to keeps them alive. Its cells are changed only as described at each function.
//
// Throws: start-up failures (info logs, socket, bind, listen) and any failure of the accept loop that is
// not an I/O failure of one connection pass out of runproxyserver. Request threads and workers never
// throw; their failures become answers or console lines.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/concurrency.hpp"
#include "core/http_types.hpp"
#include "core/util_types.hpp"
#include "http/http_lowlevel_socket.hpp"
#include "proxy/tarnwick_server_db.hpp"

namespace tarnwick {

// A page or chat handler: (request URI, form parameters, request context) -> answer.
using RequestHandler =
    std::function<HttpResponse(const Uri&, const std::optional<Params>&, const RefType&)>;

// What a job's answer cell receives: the failure that ended the handler, or its answer.
using JobResult = std::variant<std::exception_ptr, HttpResponse>;

struct ProxyJob {
  Uri uri;
  std::optional<Params> params;  // none when the request body is empty
  RefType ref;
  std::shared_ptr<BlockingCell<JobResult>> answerCell;
};
using JobChan = Channel<ProxyJob>;

// (session id of the request's PHPSESSID cookie, connection target).
using SessionKey = std::pair<std::optional<std::string>, std::string>;
using SessionsMap = Cell<std::map<SessionKey, ServerSessionType>>;

// Opens a game-server connection channel to a connection target (openConnChan in the program).
using ConnChanOpener = std::function<std::shared_ptr<RequestChan>(const std::string&)>;

struct ProxyServer {
  std::shared_ptr<LogChan> logActionChan;
  std::shared_ptr<LogChan> drainLogChan;
  GlobalRefStuff global;
  // The process-wide context: log channels and process-wide handles only.
  RefType processRef;
  std::shared_ptr<JobChan> proxyJobChan;
  std::shared_ptr<JobChan> chatJobChan;
  std::shared_ptr<SessionsMap> sessionsMap;
  std::shared_ptr<OpenDbs> openLogDbs;
  std::shared_ptr<OpenDbs> openStateDbs;
  std::shared_ptr<std::atomic<bool>> dataLoadedFlag;
  ConnChanOpener openChannel;
};

// ----- Start-up and accept loop (tarnwick_server.cpp) ---------------------------------------------------

// Starts the proxy on the port and serves until shut down; see the file comment.
void runproxyserver(RequestHandler pageHandler, RequestHandler chatHandler, int port);

// Forks the log writer thread (runLogWriter): runs the actions in batches; a failing one prints
// "writelog error: " + its text.
std::shared_ptr<LogChan> startLogWriter();
// Forks the drain: takes each action and drops it unrun.
std::shared_ptr<LogChan> startLogDrain();
// md5hex of the decimal text of a random signed 32-bit integer from the OS's CSPRNG.
std::string makeShutdownKey();
// A listening IPv4 TCP socket on all interfaces with SO_REUSEADDR (port 0: an ephemeral port).
Fd openListeningSocket(int port);
// The port a bound socket listens on.
int listeningPort(const Fd& listener);

// Until the shutdown flag is set: accepts a connection and answers it (503 while loading, else
// tarnwick_request_handler). A failure with one connection that is an I/O failure prints
// "proxyError IO: " + text and the loop goes on; any other prints "proxyError Some: " + text and passes
// on. Transient accept failures are retried (running out of descriptors sheds that connection).
void acceptLoop(const ProxyServer& server, const Fd& listener);

// Reads the request; answers "/tarnwick-shutdown" and "/tarnwick-test"; forks a request thread for every
// other path. A read failure prints "recverror " + its text form and closes the connection.
void tarnwick_request_handler(const ProxyServer& server, std::unique_ptr<ConnFunctionsBundle> stream);

// The proxy's own answers.
HttpResponse loadingAnswer();
HttpResponse testPageAnswer();
HttpResponse shutdownAnswer(bool closing);
// True when the URI's query has parameters and the first `secretkey` among them equals the key.
bool shutdownKeyMatches(const Uri& uri, std::string_view key);

// ----- Request threads, sessions and workers (tarnwick_server_request.cpp) ------------------------------

// tarnwick_user_agent + " (" + platform_name + ")" [+ " " + the browser's User-Agent], and the Safari
// workaround text when that holds "Safari" but not "Chrome".
std::string upstreamUserAgent(const HttpRequest& request);
// The request URI's text form with a leading "//" cut to "/", parsed again; InternalError when it does
// not parse.
Uri requestUri(const HttpRequest& request);
bool isChatPath(std::string_view path);
// The game server's base text, "proxy://" + proxy + "/" when an upstream proxy is set.
std::string connectionTargetOf(const std::string& serverBase, const std::optional<std::string>& proxy);
SessionKey sessionKey(const HttpRequest& request, const std::string& connectionTarget);

// The session of the key, created under the sessions lock when it is new: the page channel is opened
// first, then the chat channel, and both share one connection cell.
ServerSessionType findOrCreateSession(const ProxyServer& server, const SessionKey& key,
                                      const std::string& connectionTarget);

// The session database runners. Both fail in the caller's thread, queueing nothing, while the session
// has no character info or when the character name holds "/", "\" or a NUL byte.
DbRunner sessionLogDb(std::shared_ptr<OpenDbs> openLogDbs,
                      std::shared_ptr<Cell<std::optional<std::string>>> characterInfo);
DbRunner sessionStateDb(std::shared_ptr<OpenDbs> openStateDbs,
                        std::shared_ptr<Cell<std::optional<std::string>>> characterInfo);

// Steps of one request up to the answer: user agent, URI, target, session, context, job; waits for the
// worker. Any failure on the way is the result.
JobResult answerRequest(const ProxyServer& server, const HttpRequest& request);
// The 500 answer: "Error:\n\n" + the failure's text.
HttpResponse errorAnswer(const std::string& failureText);
// Answers the request (answerRequest, or the 500 answer), writes it and closes the connection.
void requestThread(const ProxyServer& server, std::unique_ptr<ConnFunctionsBundle> stream,
                   HttpRequest request);
// Forks requestThread; a failure to fork passes on and the stream is closed.
void forkRequestThread(const ProxyServer& server, std::unique_ptr<ConnFunctionsBundle> stream,
                       HttpRequest request);

// The form parameters as the files-downloaded log shows them: a "password" value (the login form's) is
// written as "...", so the player's password never reaches the disk.
std::optional<Params> paramsForLog(const std::optional<Params>& params);

// Forks the page worker: for each job, three log lines on the process-wide context and the handler
// under a timing interval; the answer or the failure goes to the job's cell. One job at a time.
void startProxyWorker(std::shared_ptr<JobChan> jobs, RequestHandler pageHandler, RefType processRef);
// Forks the chat dispatcher: a thread per job, which runs the handler and fills the job's cell.
void startChatDispatcher(std::shared_ptr<JobChan> jobs, RequestHandler chatHandler);

}  // namespace tarnwick

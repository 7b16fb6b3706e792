/*
 * Takes one browser request from raw form body to delivered answer. answerRequest decodes the
 * form, builds the upstream URI, finds or creates the session for the cookie and connection
 * target, and packs these into a job. Chat jobs run at once on the calling thread, while page jobs
 * go through runPageJob, which runs one at a time over the shared PageJobs queue. Requests of one
 * session share its data through shared pointers, and sessions left idle are retired from the map.
 * Failures travel as an exception_ptr to the deliver callback, which requestThread turns into an
 * error answer.
 */
#include <map>
#include <vector>

#include "core/console.hpp"
#include "core/logging.hpp"
#include "core/remote_addresses.hpp"
#include "core/show.hpp"
#include "core/util.hpp"
#include "game/api.hpp"
#include "http/http_lowlevel_headers.hpp"
#include "http/http_lowlevel_server.hpp"
#include "lua/data_file_globals.hpp"
#include "proxy/platform.hpp"
#include "proxy/tarnwick_server.hpp"

namespace tarnwick {

namespace {

// Callers test the pointer for null and copy the text at once, so nothing they keep depends on the
// request's lifetime.
const std::string* requestHeader(const HttpRequest& request, std::string_view name) {
  return findHeader(request.headers, name);
}

// The game server's base text as an absolute URI.
Uri parseBaseUri(const std::string& serverBase) {
  Uri base;
  // A parse failure leaves base empty, so unparsable text and a relative one such as "/main.php"
  // both end in the InternalError below.
  try {
    base = mkUri(serverBase);
  } catch (const UserError&) {
  }
  if (!base.has_scheme() || !base.has_authority())
    throw InternalError("TARNWICK_SERVER is not an absolute URI: " + serverBase);
  return base;
}

// The body's form parameters; the body itself goes once they are decoded, so a large form is held once
// while its job waits and runs.
std::optional<Params> takeFormParams(HttpRequest& request) {
  std::string body = std::move(request.body);
  request.body.clear();
  // An empty body gives nullopt rather than an empty list, which keeps a request without a form
  // apart from one with a form.
  if (body.empty()) return std::nullopt;
  return decodeFormParams(body);
}

// The character facts of the session's status text, when its name may name a file in a database
// directory (no path separator, no NUL).
ApiInfo checkedCharacter(const Cell<std::optional<std::string>>& characterInfo) {
  // A new session's cell starts empty, so a database job that runs before any status text is
  // stored fails here.
  std::optional<std::string> status = characterInfo.read();
  if (!status) throw InternalError("No character info for the session's database");
  ApiInfo info = parseApiInfo(*status);
  std::string name = info.charname();
  // The length 3 is spelled out because the set contains a NUL; a view made from the bare literal
  // would end after the backslash and lose the NUL check.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    throw UserError("Refusing a character name with a path separator: " + showString(name));
  return info;
}

// Builds the state that a session's requests share. characterInfo must be made before the two
// database runners, because both capture its pointer and read whatever status text it holds when a
// job runs.
SessionDataType newSessionData(const ProxyServer& server) {
  SessionDataType data;
  data.statusMVars = std::make_shared<Cell<std::shared_ptr<StatusCell>>>(
      std::make_shared<StatusCell>(std::optional<StatusPair>()));
  data.characterInfo = std::make_shared<Cell<std::optional<std::string>>>();
  data.itemDataCache = std::make_shared<ItemDataCache>();
  data.logDb = sessionLogDb(server.openLogDbs, data.characterInfo);
  data.stateDb = sessionStateDb(server.openStateDbs, data.characterInfo);
  data.stateRef = std::make_shared<Cell<std::optional<LoadedState>>>();
  data.luaCache = std::make_shared<Cell<LuaCacheMap>>();
  data.storedSettings = std::make_shared<Cell<std::optional<std::string>>>();
  return data;
}

// The target as the game server gets it: an absolute-form target ("http://host/x?y") keeps only its path
// and query, so every request goes to the game server and none to another host.
std::string pathAndQuery(const Uri& target) {
  // A target such as "/main.php?x=1" has no scheme and passes through as it stands.
  if (!target.has_scheme()) return showUri(target);
  std::string text(target.encoded_path());
  if (text.empty()) text = "/";
  if (target.has_query()) text.append("?").append(target.encoded_query());
  return text;
}

// Chat and page requests of one session use different request channels, so neither kind queues
// behind the other there; the tag "w" or "s" tells them apart.
ConnectionType sessionConnection(const ServerSessionType& session, std::optional<std::string> cookie,
                                 std::string userAgent, Uri baseUri, bool chat) {
  ConnectionType connection;
  connection.cookie = std::move(cookie);
  connection.userAgent = std::move(userAgent);
  connection.baseUri = std::move(baseUri);
  connection.connRef = chat ? session.chatConnRef : session.pageConnRef;
  connection.connTag = chat ? "w" : "s";
  connection.requestChan = chat ? session.chatRequestChan : session.pageRequestChan;
  return connection;
}

// For a chat request only the first log channel is the drain; the second stays logActionChan for
// both kinds. The context starts with stateValid false, so no state counts as valid before the job
// runs.
RefType requestContext(const ProxyServer& server, const ServerSessionType& session,
                       const HttpRequest& request, std::string userAgent, Uri baseUri, bool chat) {
  std::optional<std::string> cookie;
  if (const std::string* value = requestHeader(request, "Cookie")) cookie = *value;
  RefType ref;
  ref.logstuff = LogRefStuff{chat ? server.drainLogChan : server.logActionChan, server.logActionChan};
  ref.otherstuffSlot = OtherRefStuff{
      sessionConnection(session, std::move(cookie), std::move(userAgent), std::move(baseUri), chat),
      session.serverSessionData};
  ref.stateValid = false;
  ref.globalstuff = server.global;
  return ref;
}

ServerSessionType newSession(const ProxyServer& server, const std::string& connectionTarget) {
  ServerSessionType session;
  session.pageRequestChan = server.openChannel(connectionTarget);
  session.chatRequestChan = server.openChannel(connectionTarget);
  session.pageConnRef = std::make_shared<ConnRef>(WallClock::now());
  // Both members point to the same ConnRef at first, so a change made through one is seen through
  // the other, although the request channels are separate.
  session.chatConnRef = session.pageConnRef;
  session.serverSessionData = newSessionData(server);
  return session;
}

// Moves the sessions whose last request lies more than kSessionIdleLimit before now out of the map.
void retireIdleSessions(std::map<SessionKey, SessionEntry>& entries, TimePoint now,
                        std::vector<ServerSessionType>& retired) {
  std::erase_if(entries, [&](auto& entry) {
    if (now - entry.second.lastRequest <= kSessionIdleLimit) return false;
    // The session is moved out before its entry is erased, which leaves its cleanup to
    // closeRetiredSessions once the map is released.
    retired.push_back(std::move(entry.second.session));
    return true;
  });
}

// Empties the retired sessions' Lua caches: each instance is closed now, or when a script still running on
// it ends. Their channels have ended their threads and closed their sockets when they went idle; they go
// with the last request context that holds them.
void closeRetiredSessions(std::vector<ServerSessionType>& retired) {
  if (retired.empty()) return;
  for (ServerSessionType& session : retired) session.serverSessionData.luaCache->write({});
  // Dropping these references first lets releaseFreeMemory also cover what they were the last to
  // hold.
  retired.clear();
  releaseFreeMemory();
}

std::string serverBaseSetting() {
  return getEnvSetting("TARNWICK_SERVER").value_or(std::string(kDefaultGameServer));
}

std::string connectionTargetSetting(const std::string& serverBase) {
  return connectionTargetOf(serverBase, getEnvSetting("TARNWICK_USE_PROXY_SERVER"));
}

}  // namespace

std::string upstreamUserAgent(const HttpRequest& request) {
  std::string agent = std::string(tarnwick_user_agent) + " (" + std::string(platform_name()) + ")";
  if (const std::string* browser = requestHeader(request, "User-Agent")) agent += " " + *browser;
  // Chrome's own agent text also contains "Safari", so the suffix goes only to a text that has
  // "Safari" and lacks "Chrome".
  if (agent.find("Safari") != std::string::npos && agent.find("Chrome") == std::string::npos)
    agent += " NginxSafariBugWorkaround/1.0 (Faking Chrome/version)";
  return agent;
}

Uri requestUri(const HttpRequest& request) {
  std::string text = pathAndQuery(request.uri);
  // A leading "//" would be parsed as the start of an authority: "//a/b" would give host "a" and
  // path "/b". With one slash dropped it stays the path "/a/b".
  if (text.rfind("//", 0) == 0) text.erase(0, 1);
  try {
    return mkUri(text);
  } catch (const UserError&) {
    throw InternalError("Invalid request URI: " + text);
  }
}

// Compares the whole path, without the query. A match sends the request past the page queue, so it
// can be answered while a page job is running.
bool isChatPath(std::string_view path) {
  return path == "/favicon.ico" || path == "/newchatmessages.php" || path == "/submitnewchat.php";
}

std::string connectionTargetOf(const std::string& serverBase, const std::optional<std::string>& proxy) {
  return proxy ? "proxy://" + *proxy + "/" : serverBase;
}

// The target is part of the key because a session's channels are opened to one target: the same
// cookie with another target gets another session.
SessionKey sessionKey(const HttpRequest& request, const std::string& connectionTarget) {
  std::optional<std::string> cookie;
  if (const std::string* value = requestHeader(request, "Cookie")) cookie = *value;
  return {getSessionId(cookie), connectionTarget};
}

// Returns the key's session, creating it if needed, and marks it as used now. Retired sessions are
// only collected inside modify and closed after it, so closing Lua instances does not hold up
// other users of the map.
ServerSessionType findOrCreateSession(const ProxyServer& server, const SessionKey& key,
                                      const std::string& connectionTarget) {
  std::vector<ServerSessionType> retired;
  ServerSessionType session = server.sessionsMap->modify([&](Sessions& sessions) {
    TimePoint now = server.clock();
    if (now - sessions.lastSweep >= kSessionSweepInterval) {
      sessions.lastSweep = now;
      retireIdleSessions(sessions.entries, now, retired);
    }
    auto found = sessions.entries.find(key);
    // Between sweeps an expired session may still be in the map. Checking the requested one here
    // replaces it with a new session instead of reviving it.
    if (found != sessions.entries.end() && now - found->second.lastRequest > kSessionIdleLimit) {
      retired.push_back(std::move(found->second.session));
      sessions.entries.erase(found);
      found = sessions.entries.end();
    }
    if (found == sessions.entries.end())
      found = sessions.entries.emplace(key, SessionEntry{newSession(server, connectionTarget), now}).first;
    found->second.lastRequest = now;
    return found->second.session;
  });
  closeRetiredSessions(retired);
  return session;
}

// The file name is worked out when a job runs, not when the session is made. Character "abc" at
// ascension 12 uses "abc-12.ascension-log.sqlite3", and the next ascension goes to a new file.
DbRunner sessionLogDb(std::shared_ptr<OpenDbs> openLogDbs,
                      std::shared_ptr<Cell<std::optional<std::string>>> characterInfo) {
  return [openLogDbs, characterInfo](const RefType&, DbJob job) {
    ApiInfo info = checkedCharacter(*characterInfo);
    runOnLogDb(*openLogDbs,
               info.charname() + "-" + std::to_string(info.ascension()) + ".ascension-log.sqlite3",
               std::move(job));
  };
}

// The name leaves out the ascension, so a character keeps one state file, such as
// "character-abc.state.sqlite3", throughout.
DbRunner sessionStateDb(std::shared_ptr<OpenDbs> openStateDbs,
                        std::shared_ptr<Cell<std::optional<std::string>>> characterInfo) {
  return [openStateDbs, characterInfo](const RefType&, DbJob job) {
    runOnStateDb(*openStateDbs, "character-" + checkedCharacter(*characterInfo).charname() + ".state.sqlite3",
                 std::move(job));
  };
}

// Makes a page context for another cookie's session, keeping the user agent, base URI and global
// parts of the given one. The processing slot and state validity are reset because they belong to
// the old session.
RefType cookieRequestContext(const ProxyServer& server, const RefType& like, const std::string& cookie) {
  std::string target = connectionTargetSetting(serverBaseSetting());
  ServerSessionType session = findOrCreateSession(server, SessionKey{getSessionId(cookie), target}, target);
  const ConnectionType& connection = refConnection(like);
  RefType ref = like;
  ref.processingstuffSlot.reset();
  ref.stateValid = false;
  ref.otherstuffSlot =
      OtherRefStuff{sessionConnection(session, cookie, connection.userAgent, connection.baseUri, false),
                    session.serverSessionData};
  return ref;
}

// The returned function holds the session map only weakly, so storing it does not keep the
// sessions alive; a call after the map is gone raises InternalError.
SessionContextFn sessionContextOf(const ProxyServer& server) {
  ProxyServer handles = server;
  // Without this reset the captured copy would hold a strong reference beside the weak one.
  handles.sessionsMap.reset();
  std::weak_ptr<SessionsMap> sessions = server.sessionsMap;
  return [handles, sessions](const RefType& like, const std::string& cookie) {
    ProxyServer current = handles;
    current.sessionsMap = sessions.lock();
    if (!current.sessionsMap) throw InternalError("The game sessions are gone");
    return cookieRequestContext(current, like, cookie);
  };
}

// Calls deliver exactly once, with either an answer or an exception. It may return well after
// that, since a page request's thread can go on to run jobs queued by others.
void answerRequest(const ProxyServer& server, HttpRequest request, const DeliverAnswer& deliver) {
  std::optional<ProxyJob> job;
  bool chat = false;
  try {
    std::optional<Params> params = takeFormParams(request);
    std::string userAgent = upstreamUserAgent(request);
    Uri uri = requestUri(request);
    std::string serverBase = serverBaseSetting();
    std::string target = connectionTargetSetting(serverBase);
    ServerSessionType session = findOrCreateSession(server, sessionKey(request, target), target);
    // The path has to be read before uri is moved into the job below.
    chat = isChatPath(uri.encoded_path());
    RefType ref =
        requestContext(server, session, request, std::move(userAgent), parseBaseUri(serverBase), chat);
    job = ProxyJob{std::move(uri), std::move(params), std::move(ref)};
  } catch (...) {
    deliver(std::current_exception());
    return;
  }
  if (chat)
    deliver(runChatJob(*server.chatHandler, *job));
  else
    runPageJob(*server.pageJobs, *job, deliver);
}

HttpResponse errorAnswer(const std::string& failureText) {
  return HttpResponse{{5, 0, 0},
                      "",
                      {{"Content-Type", "text/plain; charset=UTF-8"}, {"Cache-Control", "no-cache"}},
                      "Error:\n\n" + failureText};
}

void requestThread(const ProxyServer& server, std::unique_ptr<ConnFunctionsBundle> stream,
                   HttpRequest request) {
  answerRequest(server, std::move(request), [&stream](JobResult result) {
    if (auto* answer = std::get_if<HttpResponse>(&result))
      respondHTTP(*stream, *answer);
    else
      respondHTTP(*stream, errorAnswer(exceptionText(std::get<std::exception_ptr>(result))));
    // Closing here, not after answerRequest returns, lets the client finish while this thread
    // still runs other requests' queued jobs.
    closeStream(*stream);
  });
}

std::shared_ptr<PageJobs> makePageJobs(RequestHandler pageHandler, RefType processRef) {
  auto jobs = std::make_shared<PageJobs>();
  jobs->handler = std::move(pageHandler);
  jobs->processRef = std::move(processRef);
  return jobs;
}

namespace {

// Logging sits inside the try as well, so a failure there becomes this job's result and does not
// stop the jobs behind it.
JobResult runOnePageJob(PageJobs& jobs, const ProxyJob& job) {
  try {
    std::string uriText = showUri(job.uri);
    log_retrieved_file(jobs.processRef, show("proxy:" + uriText), showParamsForLog(job.params));
    log_url_time(jobs.processRef, "request", job.uri);
    return log_time_interval(jobs.processRef, "creating response for: " + uriText,
                             [&] { return jobs.handler(job.uri, job.params, job.ref); });
  } catch (...) {
    return std::current_exception();
  }
}

// Runs the queued jobs in order, each answer to its waiting thread, until the queue is empty.
void runQueuedPageJobs(PageJobs& jobs) {
  std::unique_lock lock(jobs.mutex);
  while (!jobs.queue.empty()) {
    // The queue holds pointers to objects on the waiting threads' stacks. They stay valid because
    // a waiter does not leave until its result is set.
    PageJobs::Queued* next = jobs.queue.front();
    jobs.queue.pop_front();
    // The mutex is free while the job runs, so new requests can join the queue.
    lock.unlock();
    JobResult result = runOnePageJob(jobs, *next->job);
    lock.lock();
    next->result = std::move(result);
    // Under the mutex: the waiter, on its own stack, cannot leave before this call is done.
    next->done.notify_one();
  }
  // Cleared under the same lock that saw the queue empty: a newcomer has either queued in time to
  // be run or finds running false and runs its own job.
  jobs.running = false;
}

}  // namespace

// The first thread to arrive runs its own job and then those that queued meanwhile. If A is
// running when B and C arrive, A delivers its answer, runs B and then C, waking each with its
// result, and only then clears running.
void runPageJob(PageJobs& jobs, const ProxyJob& job, const DeliverAnswer& deliver) {
  {
    std::unique_lock lock(jobs.mutex);
    if (jobs.running) {
      PageJobs::Queued mine{&job, std::nullopt, {}};
      jobs.queue.push_back(&mine);
      // The predicate keeps a spurious wakeup from ending the wait without a result.
      mine.done.wait(lock, [&] { return mine.result.has_value(); });
      // Released before delivery, so a slow client does not block the queue.
      lock.unlock();
      deliver(std::move(*mine.result));
      return;
    }
    jobs.running = true;
  }
  std::exception_ptr undelivered;
  try {
    deliver(runOnePageJob(jobs, job));
  } catch (...) {
    undelivered = std::current_exception();  // the jobs behind still run
  }
  runQueuedPageJobs(jobs);
  // Rethrown only after the queue is served; leaving earlier would strand the waiters and keep
  // running true.
  if (undelivered) std::rethrow_exception(undelivered);
}

JobResult runChatJob(const RequestHandler& chatHandler, const ProxyJob& job) {
  try {
    return chatHandler(job.uri, job.params, job.ref);
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace tarnwick

// The page handler: what happens to one ordinary browser request in a page job.
//
// proxyHandler starts the data-file update check, runs the state check (makeRef: installs the standard
// page functions, waits for the last status retrieval and loads the character's state), offers the
// request to the custom pages and the forwarded login (customPageDispatch, each under the state guard and
// the custom pages under the pwd guard), and otherwise hands it to pathDispatch: the page from the
// intercept script (automation allowed) or a plain fetch, the automate script, then handlereq.
//
// The standard page functions (page_handler_stuff.cpp): processPage fetchAndProcessPage, getPage
// loggedGetPage, rawGetPage startPageRequest, statusGetter sessionStatusGetter.
//
// Runs in the page jobs, one job at a time; the page functions may be called from any thread. The
// state check never fails (a failure makes the state unreadable, "loadstate exception: "); other failures
// (getApiInfo in the pwd guard, getState, storeStateJSON, the script calls, handlereq) pass on to the
// page job, which answers 500.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_types.hpp"
#include "core/util_types.hpp"

namespace tarnwick {

// ----- Standard page functions (page_handler_stuff.cpp) --------------------------------------------------

ProcessingRefStuff standardProcessingStuff();
// Logs the fetch in the files-downloaded log, starts it with the status retrieval on, and forks a thread
// that waits for it (a failed fetch is reported as that thread's failure).
PageRequest loggedGetPage(const RefType& ref, const Uri& uri, const std::optional<Params>& params);
// loggedGetPage whose waiting thread, once the fetch has ended, runs `then` (the page load's next step, as
// a completion of the wait on the same thread) before it reports a failed fetch.
PageRequest loggedGetPageThen(const RefType& ref, const Uri& uri, const std::optional<Params>& params,
                              std::function<void()> then);
// True when the context's getPage is loggedGetPage.
bool usesLoggedGetPage(const RefType& ref);
// Takes the session's current status cell now; the action gives its pair, fetching the status (and storing
// it as the session's character info) when the cell holds none. Concurrent actions on one cell wait.
std::function<StatusPair()> sessionStatusGetter(const RefType& ref, const std::string& label);
// The work of that action on a given status cell: its pair, or the fetched status put in with the label.
// A failure of the fetch leaves the cell as it was and passes on.
StatusPair fillStatusCell(const RefType& ref, StatusCell& cell, const std::string& label);

// ----- The page handler (page_handler.cpp) ----------------------------------------------------------------

// The query parameters of the URI followed by the form parameters, nothing merged.
Params allParams(const Uri& uri, const std::optional<Params>& params);
// The value of the first parameter of that name.
std::optional<std::string> firstParam(const Params& params, std::string_view name);

// A page job as the dispatch steps see it.
struct PageJob {
  Uri uri;
  const std::optional<Params>& params;  // the job's, alive for the whole job (a form may be large)
  RefType ref;     // the job's own context
  RefType newRef;  // after the state check
  Params allParams;
};

HttpResponse proxyHandler(const Uri& uri, const std::optional<Params>& params, const RefType& ref);

// The state check; never fails.
RefType makeRef(const RefType& ref);

using PageAnswerAction = std::function<HttpResponse()>;

// The action's answer when the first "pwd" parameter equals the character's form token, otherwise
// "Invalid pwd field".
HttpResponse pwdGuard(const PageJob& job, const PageAnswerAction& action);
// The action's answer while the state is readable (or for "/login.php"); otherwise the requested path is
// fetched like an ordinary page, with the red box on a fight or choice page.
HttpResponse stateGuard(const PageJob& job, const PageAnswerAction& action);
// The custom pages in their order, then pathDispatch.
HttpResponse customPageDispatch(const PageJob& job);
HttpResponse pathDispatch(const PageJob& job);

// The request's page fetched and processed the ordinary way.
PageOutcome defaultPageAction(const RefType& newRef, const Uri& uri, const std::optional<Params>& params);

}  // namespace tarnwick

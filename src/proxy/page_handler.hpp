// The page handler: what happens to one ordinary browser request in a page job.
//
// proxyHandler starts the data-file update check, runs the state check (makeRef: installs the standard
// page functions, waits for the last status retrieval and loads the character's state), offers the
// request to the custom pages and the forwarded login (customPageDispatch, each under the state guard and
// the custom pages under the pwd guard), and otherwise hands it to pathDispatch: the page from the
// intercept script (automation allowed) or a plain fetch, the automate script, then handlereq. The
// standard page functions are in standard_page_functions.hpp.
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

// The query parameters of the URI followed by the form parameters, nothing merged.
Params allParams(const Uri& uri, const std::optional<Params>& params);
// The value of the first parameter of that name.
std::optional<std::string> firstParam(const Params& params, std::string_view name);

// A page job as the dispatch steps see it.
struct PageJob {
  Uri uri;
  const std::optional<Params>& params;  // the job's, alive for the whole job (a form may be large)
  RefType ref;                          // the job's own context
  RefType newRef;                       // after the state check
  const Params& allParams;  // the form itself when the URI has no query parameters, else a joined list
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

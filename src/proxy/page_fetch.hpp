// Fetching and processing a page, and printing it into the browser's answer.
//
// fetchAndProcessPage is the processPage function of the standard page functions: it starts the page
// request through the context's getPage and returns at once with an action that waits for the outcome.
// The processing waits for the page, runs "scripts/process-page.lua" on it and fills the outcome
// (a script error keeps the fetched page under the red box; any failure gives the
// "{ Tarnwick page processing. }" page with the URI "/error"); it runs on the first caller of the outcome
// action, or else on the thread that waits for the fetch, once the fetch has ended. After a successful
// fetch and script call, and once the outcome is out, a logging thread writes the page-load row with the
// statuses and state snapshots before and after.
// handlereq runs "scripts/printer.lua" on the page and builds the 200 answer.
//
// Any thread may call these. fetchAndProcessPage throws only when a thread cannot be started; its
// outcome action never fails and never waits for ever. handlereq passes on failures of the printer call
// itself (not script errors, which are shown in the page). getStateSnapshot throws InternalError when the
// state is readable but no state is loaded.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/http_types.hpp"
#include "core/thread_cache.hpp"  // forkThread, for the threads of a page load
#include "core/util_types.hpp"
#include "lua/lua_instance.hpp"
#include "lua/run_script.hpp"  // ParamsText

namespace tarnwick {

// Starts a detached thread running body. A failure that ends the body is reported on standard error as
// an uncaught thread failure ("tarnwick: " + its text form); nothing else sees it.
void forkThread(std::function<void()> body);

// The two texts of a script failure joined by a line break.
std::string scriptErrorText(const ScriptFailure& failure);

// The text form of the parameters given to the process and printer scripts: the request URI's query
// parameters, the page URI's query parameters, then the form parameters, written without joining them.
ParamsText pageScriptParams(const Uri& requestUri, const Uri& pageUri, const std::optional<Params>& params);

// The loaded state maps when the context's state is readable, otherwise none.
std::optional<StateMaps> getStateSnapshot(const RefType& ref);

// The headers of a fetched page without those that frame the game server's answer (Content-Length,
// Transfer-Encoding, Connection, Keep-Alive): the browser's answer has a body of its own.
Headers answerableHeaders(Headers headers);

// Requires: the context has its processing functions and session.
OutcomeAction fetchAndProcessPage(const RefType& ref, const Uri& uri, std::optional<Params> params);

// The printer script on the page (its error shown in the red box "printer.lua error: ..."), then the
// answer with the extra headers first. A page that the printer hands back unchanged becomes the body as it
// is, without a copy.
HttpResponse handlereq(const RefType& ref, const Uri& uri, const Uri& pageUri, Headers headers,
                       const std::optional<Params>& params, std::string page);

}  // namespace tarnwick

// The standard page functions: the ProcessingRefStuff that the state check installs in the context of
// every page job (the chat handler's set reuses sessionStatusGetter).
//
// processPage is fetchAndProcessPage (page_fetch.hpp), getPage loggedGetPage, rawGetPage startPageRequest
// (http.hpp), statusGetter sessionStatusGetter and statusRetrieval sessionStatusRetrieval. A status
// retrieval fills the session's current status cell and stores the status as the session's character info.
//
// Any thread may call these. A failed fetch reaches the caller through the request's actions; the status
// action passes on a failure of the status fetch (getStatus), leaving the cell as it was.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/util_types.hpp"

namespace tarnwick {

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
// Queues the status request on the session's channel and fills the new, empty cell from the connection's
// reader: with the status (stored as the session's character info, as above) and the label, or with none
// when the retrieval fails ("status retrieval connection error: " for a ConnectionException).
void sessionStatusRetrieval(const RefType& ref, const std::shared_ptr<StatusCell>& cell,
                            const std::string& label);

}  // namespace tarnwick

/*
 * Supplies the page functions a context uses to fetch pages and read the character's status. Page
 * fetches go out with a log entry and a waiting thread, while status readers share a cell, so one
 * that finds it empty fetches for those that follow.
 */
#include <memory>
#include <utility>

#include "core/logging.hpp"
#include "core/show.hpp"
#include "core/util.hpp"
#include "game/api.hpp"
#include "http/http.hpp"
#include "proxy/page_fetch.hpp"
#include "proxy/page_handler.hpp"

namespace tarnwick {

ProcessingRefStuff standardProcessingStuff() {
  static const ProcessingRefStuff stuff{fetchAndProcessPage, loggedGetPage, startPageRequest,
                                        sessionStatusGetter};
  return stuff;
}

PageRequest loggedGetPage(const RefType& ref, const Uri& uri, const std::optional<Params>& params) {
  log_retrieved_file(ref, showUri(uri), showParamsForLog(params));
  PageRequest request = refRawGetPage(ref)(ref, uri, params, true);
  // The status action waits on the same result as the page action and raises the same failure, without
  // copying the page.
  forkThread([wait = request.second] { wait(); });
  return request;
}

std::function<StatusPair()> sessionStatusGetter(const RefType& ref, const std::string& label) {
  // The cell is taken here, not when the action runs, so a later change of the session's cell does
  // not affect this action.
  std::shared_ptr<StatusCell> cell = refSessionData(ref).statusMVars->read();
  return [ref, label, cell] { return fillStatusCell(ref, *cell, label); };
}

StatusPair fillStatusCell(const RefType& ref, StatusCell& cell, const std::string& label) {
  return cell.modify([&](const std::optional<StatusPair>& content) {
    if (content) return std::pair<std::optional<StatusPair>, StatusPair>(content, *content);
    // Fetched before anything is written, so a failure here leaves the character info untouched.
    std::string status = getStatus(ref);
    refSessionData(ref).characterInfo->write(status);
    StatusPair pair{std::move(status), label};
    return std::pair<std::optional<StatusPair>, StatusPair>(pair, pair);
  });
}

}  // namespace tarnwick

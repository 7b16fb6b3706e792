/*
 * Implements the functions through which a page job fetches pages and learns the character's
 * status. A fetch is logged, started and then watched by a forked thread that can run a follow-up
 * step. Status travels through a shared cell: sessionStatusRetrieval fills it from a callback, and
 * fillStatusCell returns what is there or fetches it, both storing the character info through
 * storedStatus.
 */
#include "proxy/standard_page_functions.hpp"

#include <exception>
#include <memory>
#include <utility>
#include <variant>

#include "core/console.hpp"
#include "core/logging.hpp"
#include "core/show.hpp"
#include "core/util.hpp"
#include "game/api.hpp"
#include "http/http.hpp"
#include "proxy/page_fetch.hpp"

namespace tarnwick {

ProcessingRefStuff standardProcessingStuff() {
  static const ProcessingRefStuff stuff{fetchAndProcessPage, loggedGetPage, startPageRequest,
                                        sessionStatusGetter, sessionStatusRetrieval};
  return stuff;
}

PageRequest loggedGetPage(const RefType& ref, const Uri& uri, const std::optional<Params>& params) {
  return loggedGetPageThen(ref, uri, params, nullptr);
}

PageRequest loggedGetPageThen(const RefType& ref, const Uri& uri, const std::optional<Params>& params,
                              std::function<void()> then) {
  log_retrieved_file(ref, showUri(uri), showParamsForLog(params));
  PageRequest request = refRawGetPage(ref)(ref, uri, params, true);
  // The status action waits on the same result as the page action and raises the same failure, without
  // copying the page. The failure escapes the thread, which reports it.
  forkThread([wait = request.second, then = std::move(then)] {
    // The failure is held back so that the follow-up step runs after a failed fetch as well as a
    // good one; letting it escape at once would skip that step.
    std::exception_ptr failure;
    try {
      wait();
    } catch (...) {
      failure = std::current_exception();
    }
    if (then) then();
    if (failure) std::rethrow_exception(failure);
  });
  return request;
}

bool usesLoggedGetPage(const RefType& ref) {
  using GetPageFn = PageRequest (*)(const RefType&, const Uri&, const std::optional<Params>&);
  // target gives a pointer only when the std::function holds exactly this function pointer type,
  // so a lambda that wraps loggedGetPage yields null and counts as false.
  const GetPageFn* target = refGetPage(ref).target<GetPageFn>();
  return target != nullptr && *target == &loggedGetPage;
}

std::function<StatusPair()> sessionStatusGetter(const RefType& ref, const std::string& label) {
  std::shared_ptr<StatusCell> cell = refSessionData(ref).statusMVars->read();
  return [ref, label, cell] { return fillStatusCell(ref, *cell, label); };
}

namespace {

// A retrieved status becomes the session's character info and, with its label, the cell's pair.
StatusPair storedStatus(const RefType& ref, std::string status, const std::string& label) {
  // Has to precede the move in the next statement, which takes the text out of status.
  refSessionData(ref).characterInfo->write(status);
  return {std::move(status), label};
}

}  // namespace

StatusPair fillStatusCell(const RefType& ref, StatusCell& cell, const std::string& label) {
  return cell.modify([&](const std::optional<StatusPair>& content) {
    // A filled cell keeps the label it was filled with: content {s, "a"} asked for with label "b"
    // still gives {s, "a"}.
    if (content) return std::pair<std::optional<StatusPair>, StatusPair>(content, *content);
    StatusPair pair = storedStatus(ref, getStatus(ref), label);
    return std::pair<std::optional<StatusPair>, StatusPair>(pair, pair);
  });
}

void sessionStatusRetrieval(const RefType& ref, const std::shared_ptr<StatusCell>& cell,
                            const std::string& label) {
  requestStatus(ref, [ref, cell, label](std::variant<std::exception_ptr, std::string>&& r) {
    if (auto* status = std::get_if<std::string>(&r)) {
      cell->put(storedStatus(ref, std::move(*status), label));
      return;
    }
    try {
      std::rethrow_exception(std::get<std::exception_ptr>(r));
    } catch (const ConnectionException& e) {
      consoleLine("status retrieval connection error: " + e.textForm());
    } catch (...) {
      // Any other failure only leaves the cell without a status.
    }
    // Puts an empty optional, so a later fillStatusCell on this cell finds no content and fetches
    // the status itself.
    cell->put(std::nullopt);
  });
}

}  // namespace tarnwick

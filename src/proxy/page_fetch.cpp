#include "proxy/page_fetch.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <memory>
#include <utility>
#include <variant>

#include "core/console.hpp"
#include "core/logging.hpp"
#include "core/show.hpp"
#include "core/thread_cache.hpp"
#include "core/util.hpp"
#include "game/page_log.hpp"
#include "lua/run_script.hpp"
#include "proxy/answers.hpp"
#include "proxy/standard_page_functions.hpp"

namespace tarnwick {

namespace {

// What the logging thread needs of one page load.
struct PageLoad {
  RefType ref;
  std::function<StatusPair()> statusBefore;
  StatusAction statusAction;
  TimePoint time;
  std::optional<StateMaps> stateBefore;
  Uri uri;
  std::optional<Params> params;
};

// The status text after the load: the status cell of this page load once its retrieval has filled it.
// The retrieval thread of the page request may not have taken the cell yet (or may have taken a later
// page's cell); then the status is retrieved into the cell here, so the row is not lost.
std::string statusAfterLoad(const PageLoad& load) {
  std::shared_ptr<StatusCell> cell = load.statusAction();
  std::optional<StatusPair> after = cell->read();
  if (!after) after = fillStatusCell(load.ref, *cell, "dl:" + showUri(load.uri));
  return std::move(after->first);
}

// What the logging thread gets of a fetched and processed page.
struct PendingRow {
  Uri pageUri;
  std::string pageText;
  std::optional<StateMaps> stateAfter;
};

void startLoggingThread(std::shared_ptr<const PageLoad> load, PendingRow row) {
  forkThread([load = std::move(load), row = std::move(row)]() mutable {
    try {
      std::string before = load->statusBefore().first;
      std::string after = statusAfterLoad(*load);
      log_page_result(load->ref, std::move(before), load->time, load->stateBefore, load->uri, load->params,
                      row.pageUri, std::move(row.pageText), std::move(after), std::move(row.stateAfter));
    } catch (const ConnectionException& e) {
      consoleLine("processpage logging error: " + e.textForm());
    }
  });
}

PageOutcome exceptionOutcome(const std::string& uriText, const std::string& failure) {
  consoleLine("Exception while processing page[" + uriText + "]: " + failure);
  return PageOutcome{
      PageOutcome::Kind::errorPage,
      add_error_message_to_page("process-page.lua exception: " + failure, "{ Tarnwick page processing. }"),
      mkUri("/error"),
      {}};
}

// The processing's outcome, and the page-load row to write once the outcome is out (none after a failure).
struct Processed {
  PageOutcome outcome;
  std::optional<PendingRow> row;
};

// The processing thread's work up to the outcome.
Processed processPage(const std::shared_ptr<const PageLoad>& load, const PageAction& pageAction) {
  const RefType& ref = load->ref;
  std::string uriText = showUri(load->uri);
  try {
    PageTriple fetched = log_time_interval(ref, "fetchpage: " + uriText, pageAction);
    ParamsText scriptParams = pageScriptParams(load->uri, fetched.uri, load->params);
    ScriptResult<std::string> result = log_time_interval(ref, "processing: " + uriText, [&] {
      return run_process_script(ref, load->uri, fetched.uri, fetched.body, std::move(scriptParams));
    });
    std::optional<StateMaps> stateAfter = getStateSnapshot(ref);
    // The outcome is made before the fetched page moves on to the logging thread.
    PageOutcome outcome;
    std::optional<std::string> errorText;
    if (auto* failure = std::get_if<ScriptFailure>(&result)) {
      errorText = scriptErrorText(*failure);
      outcome = PageOutcome{PageOutcome::Kind::errorPage,
                            add_error_message_to_page("process-page.lua error: " + *errorText, fetched.body),
                            fetched.uri, fetched.headers};
    } else {
      outcome = PageOutcome{PageOutcome::Kind::okPage, std::move(std::get<std::string>(result)), fetched.uri,
                            std::move(fetched.headers)};
    }
    if (errorText) consoleLine("Error processing page[" + uriText + "]: " + *errorText);
    return {std::move(outcome),
            PendingRow{std::move(fetched.uri), std::move(fetched.body), std::move(stateAfter)}};
  } catch (...) {
    return {exceptionOutcome(uriText, currentExceptionText()), std::nullopt};
  }
}

// The processing of one page load, run exactly once: by the thread that waits for the fetch, or by the
// first caller of the outcome action that comes before it. A caller that waits for the outcome anyway so
// runs the processing itself, and the page needs one hand-over between threads less on its way. The
// logging thread is started only once the outcome is out, so the waiter does not wait for the fork.
struct Processing {
  Processing(std::shared_ptr<const PageLoad> l, PageAction a)
      : load(std::move(l)), pageAction(std::move(a)) {}

  void runOnce() {
    if (taken.exchange(true)) return;
    Processed done = processPage(load, pageAction);
    outcome.put(std::move(done.outcome));
    if (!done.row) return;
    try {
      startLoggingThread(load, std::move(*done.row));
    } catch (...) {
      // No thread for the row: reported as the logging thread's own failure would be.
      std::string line = "tarnwick: " + currentExceptionText() + "\n";
      std::fputs(line.c_str(), stderr);
    }
  }

  const std::shared_ptr<const PageLoad> load;
  const PageAction pageAction;
  std::atomic<bool> taken{false};
  BlockingCell<PageOutcome> outcome;
};

}  // namespace

Headers answerableHeaders(Headers headers) {
  std::erase_if(headers, [](const Header& h) {
    for (std::string_view framing : {"Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive"}) {
      if (h.first.size() == framing.size() &&
          std::equal(framing.begin(), framing.end(), h.first.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        return true;
    }
    return false;
  });
  return headers;
}

std::string scriptErrorText(const ScriptFailure& failure) {
  return failure.message + "\n" + failure.traceback;
}

ParamsText pageScriptParams(const Uri& requestUri, const Uri& pageUri, const std::optional<Params>& params) {
  static const Params none;
  Params requestQuery = decodeQueryParams(requestUri).value_or(Params{});
  Params pageQuery = decodeQueryParams(pageUri).value_or(Params{});
  return ParamsText(showPairLists({&requestQuery, &pageQuery, params ? &*params : &none}));
}

std::optional<StateMaps> getStateSnapshot(const RefType& ref) {
  if (!canReadState(ref)) return std::nullopt;
  std::optional<LoadedState> loaded = getStateRef(ref).read();
  if (!loaded) throw InternalError("No state loaded while the state is readable");
  return std::move(loaded->second);
}

OutcomeAction fetchAndProcessPage(const RefType& ref, const Uri& uri, std::optional<Params> params) {
  std::function<StatusPair()> statusBefore = runStatusGetter(ref, "process");
  TimePoint time = WallClock::now();
  std::optional<StateMaps> stateBefore = getStateSnapshot(ref);
  // With the standard getPage, its waiting thread runs the processing once the fetch has ended (unless a
  // caller of the outcome action has taken it first): one thread per page load waits, not two.
  bool completes = usesLoggedGetPage(ref);
  auto slot = std::make_shared<BlockingCell<std::shared_ptr<Processing>>>();
  PageRequest request = completes ? loggedGetPageThen(ref, uri, params,
                                                      [slot] {
                                                        if (std::shared_ptr<Processing> p = slot->read())
                                                          p->runOnce();
                                                      })
                                  : refGetPage(ref)(ref, uri, params);
  std::shared_ptr<Processing> processing;
  try {
    auto load =
        std::make_shared<const PageLoad>(PageLoad{ref, std::move(statusBefore), std::move(request.second),
                                                  time, std::move(stateBefore), uri, std::move(params)});
    processing = std::make_shared<Processing>(std::move(load), std::move(request.first));
  } catch (...) {
    slot->put(nullptr);
    throw;
  }
  slot->put(processing);
  if (!completes) {
    forkThread([processing] {
      try {
        processing->load->statusAction();  // waits for the fetch like the page action, without a page copy
      } catch (...) {
        // the failure reaches the outcome through the page action
      }
      processing->runOnce();
    });
  }
  return [processing] {
    processing->runOnce();
    return processing->outcome.read();
  };
}

HttpResponse handlereq(const RefType& ref, const Uri& uri, const Uri& pageUri, Headers headers,
                       const std::optional<Params>& params, std::string page) {
  std::string uriText = showUri(uri);
  ParamsText scriptParams = pageScriptParams(uri, pageUri, params);
  ScriptResult<std::string> result = log_time_interval(ref, "printing: " + uriText, [&] {
    return run_printer_script(ref, uri, pageUri, page, std::move(scriptParams));
  });
  std::string body =
      std::holds_alternative<std::string>(result)
          ? std::move(std::get<std::string>(result))
          : add_error_message_to_page(
                "printer.lua error: " + scriptErrorText(std::get<ScriptFailure>(result)), page);
  return log_time_interval(ref, "making response",
                           [&] { return make_html_response(std::move(body), std::move(headers)); });
}

}  // namespace tarnwick

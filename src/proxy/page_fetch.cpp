#include "proxy/page_fetch.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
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

void startLoggingThread(std::shared_ptr<const PageLoad> load, Uri pageUri, std::string pageText,
                        std::optional<StateMaps> stateAfter) {
  forkThread([load = std::move(load), pageUri = std::move(pageUri), pageText = std::move(pageText),
              stateAfter = std::move(stateAfter)]() mutable {
    try {
      std::string before = load->statusBefore().first;
      std::string after = statusAfterLoad(*load);
      log_page_result(load->ref, std::move(before), load->time, load->stateBefore, load->uri, load->params,
                      pageUri, std::move(pageText), std::move(after), std::move(stateAfter));
    } catch (const ConnectionException& e) {
      consoleLine("processpage logging error: " + e.textForm());
    }
  });
}

PageOutcome exceptionOutcome(const std::string& uriText, const std::string& failure) {
  consoleLine("Exception while processing page[" + uriText + "]: " + failure);
  return PageOutcome{PageOutcome::Kind::errorPage,
                     add_error_message_to_page("process-page.lua exception: " + failure,
                                               "{ Tarnwick page processing. }"),
                     mkUri("/error"),
                     {}};
}

// The processing thread's work up to the outcome.
PageOutcome processPage(const std::shared_ptr<const PageLoad>& load, const PageAction& pageAction) {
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
    startLoggingThread(load, std::move(fetched.uri), std::move(fetched.body), std::move(stateAfter));
    if (errorText) consoleLine("Error processing page[" + uriText + "]: " + *errorText);
    return outcome;
  } catch (...) {
    return exceptionOutcome(uriText, currentExceptionText());
  }
}

// The processing of one page load, run exactly once: by the processing thread, or by the first caller
// of the outcome action that comes before it. A caller that waits for the outcome anyway so runs the
// processing itself, and the page needs one hand-over between threads less on its way.
struct Processing {
  Processing(std::shared_ptr<const PageLoad> l, PageAction a) : load(std::move(l)), pageAction(std::move(a)) {}

  void runOnce() {
    if (taken.exchange(true)) return;
    outcome.put(processPage(load, pageAction));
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
          std::equal(framing.begin(), framing.end(), h.first.begin(),
                     [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                 std::tolower(static_cast<unsigned char>(b)); }))
        return true;
    }
    return false;
  });
  return headers;
}

std::string scriptErrorText(const ScriptFailure& failure) { return failure.message + "\n" + failure.traceback; }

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
  auto [pageAction, statusAction] = refGetPage(ref)(ref, uri, params);
  auto load =
      std::make_shared<const PageLoad>(PageLoad{ref, std::move(statusBefore), std::move(statusAction), time,
                                                std::move(stateBefore), uri, std::move(params)});
  auto processing = std::make_shared<Processing>(std::move(load), std::move(pageAction));
  // The processing thread takes the work once the fetch has ended, unless a waiter has taken it first.
  forkThread([processing] {
    try {
      processing->load->statusAction();  // waits for the fetch like the page action, without a page copy
    } catch (...) {
      // the failure reaches the outcome through the page action
    }
    processing->runOnce();
  });
  return [processing] {
    processing->runOnce();
    return processing->outcome.read();
  };
}

HttpResponse handlereq(const RefType& ref, const Uri& uri, const Uri& pageUri, Headers headers,
                       const std::optional<Params>& params, const std::string& page) {
  std::string uriText = showUri(uri);
  ParamsText scriptParams = pageScriptParams(uri, pageUri, params);
  ScriptResult<std::string> result = log_time_interval(ref, "printing: " + uriText, [&] {
    return run_printer_script(ref, uri, pageUri, page, std::move(scriptParams));
  });
  std::string body = std::holds_alternative<std::string>(result)
                         ? std::move(std::get<std::string>(result))
                         : add_error_message_to_page(
                               "printer.lua error: " + scriptErrorText(std::get<ScriptFailure>(result)), page);
  return log_time_interval(ref, "making response",
                           [&] { return make_html_response(std::move(body), std::move(headers)); });
}

}  // namespace tarnwick

#include "proxy/page_fetch.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <memory>
#include <thread>
#include <utility>
#include <variant>

#include "core/console.hpp"
#include "core/logging.hpp"
#include "core/show.hpp"
#include "core/util.hpp"
#include "game/page_log.hpp"
#include "lua/run_script.hpp"
#include "proxy/answers.hpp"
#include "proxy/page_handler.hpp"

namespace tarnwick {

namespace {

void appendQueryParams(Params& out, const Uri& uri) {
  if (std::optional<Params> query = decodeQueryParams(uri))
    out.insert(out.end(), std::make_move_iterator(query->begin()), std::make_move_iterator(query->end()));
}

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
    Params scriptParams = pageScriptParams(load->uri, fetched.uri, load->params);
    ScriptResult<std::string> result = log_time_interval(ref, "processing: " + uriText, [&] {
      return run_process_script(ref, load->uri, fetched.uri, fetched.body, scriptParams);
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

// Forked bodies run on threads of a cache: a body goes to a thread that has finished its last body and
// waits for another, or to a new thread when none waits, so every body starts at once on a thread of its
// own, as with a new thread, without the cost of making one for each of the many short bodies of a page.
// A thread left without work for kIdleLimit ends.
class ThreadCache : public std::enable_shared_from_this<ThreadCache> {
 public:
  // Every thread of the cache shares it, so it outlives the program's static objects while they run.
  static ThreadCache& instance() {
    static const std::shared_ptr<ThreadCache> cache = std::make_shared<ThreadCache>();
    return *cache;
  }

  void fork(std::function<void()> body) {
    if (claimIdle()) {
      tasks_.put(std::move(body));
      return;
    }
    std::thread([self = shared_from_this(), first = std::move(body)]() mutable { self->work(std::move(first)); })
        .detach();
  }

 private:
  static constexpr std::chrono::seconds kIdleLimit{30};

  // Takes one waiting thread for a body about to be put on the channel.
  bool claimIdle() {
    int n = idle_.load();
    while (n > 0) {
      if (idle_.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
  }

  static void run(const std::function<void()>& body) {
    try {
      body();
    } catch (...) {
      std::string line = "tarnwick: " + currentExceptionText() + "\n";
      std::fputs(line.c_str(), stderr);
    }
  }

  // Each claim is followed by exactly one put. A thread whose wait ran out ends only by taking itself out of
  // the idle count; when a claim got there first, a body is on its way, so it waits on.
  void work(std::function<void()> body) {
    run(body);
    idle_.fetch_add(1);
    for (;;) {
      std::optional<std::function<void()>> next = tasks_.takeFor(kIdleLimit);
      if (next) {
        run(*next);
        idle_.fetch_add(1);
      } else if (claimIdle()) {
        return;
      }
    }
  }

  Channel<std::function<void()>> tasks_;
  std::atomic<int> idle_{0};
};

}  // namespace

void forkThread(std::function<void()> body) { ThreadCache::instance().fork(std::move(body)); }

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

Params pageScriptParams(const Uri& requestUri, const Uri& pageUri, const std::optional<Params>& params) {
  Params out;
  appendQueryParams(out, requestUri);
  appendQueryParams(out, pageUri);
  if (params) out.insert(out.end(), params->begin(), params->end());
  return out;
}

std::optional<StateMaps> getStateSnapshot(const RefType& ref) {
  if (!canReadState(ref)) return std::nullopt;
  std::optional<LoadedState> loaded = getStateRef(ref).read();
  if (!loaded) throw InternalError("No state loaded while the state is readable");
  return std::move(loaded->second);
}

OutcomeAction fetchAndProcessPage(const RefType& ref, const Uri& uri, const std::optional<Params>& params) {
  std::function<StatusPair()> statusBefore = runStatusGetter(ref, "process");
  TimePoint time = WallClock::now();
  std::optional<StateMaps> stateBefore = getStateSnapshot(ref);
  auto [pageAction, statusAction] = refGetPage(ref)(ref, uri, params);
  auto load = std::make_shared<const PageLoad>(PageLoad{ref, std::move(statusBefore), std::move(statusAction), time,
                                                        std::move(stateBefore), uri, params});
  auto outcomeCell = std::make_shared<BlockingCell<PageOutcome>>();
  forkThread([load, pageAction = std::move(pageAction), outcomeCell] {
    outcomeCell->put(processPage(load, pageAction));
  });
  return [outcomeCell] { return outcomeCell->read(); };
}

HttpResponse handlereq(const RefType& ref, const Uri& uri, const Uri& pageUri, Headers headers,
                       const std::optional<Params>& params, const std::string& page) {
  std::string uriText = showUri(uri);
  Params scriptParams = pageScriptParams(uri, pageUri, params);
  ScriptResult<std::string> result = log_time_interval(
      ref, "printing: " + uriText, [&] { return run_printer_script(ref, uri, pageUri, page, scriptParams); });
  std::string body = std::holds_alternative<std::string>(result)
                         ? std::move(std::get<std::string>(result))
                         : add_error_message_to_page(
                               "printer.lua error: " + scriptErrorText(std::get<ScriptFailure>(result)), page);
  return log_time_interval(ref, "making response",
                           [&] { return make_html_response(std::move(body), std::move(headers)); });
}

}  // namespace tarnwick

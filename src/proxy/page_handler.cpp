/*
 * Takes one browser request from the state check to the finished answer. proxyHandler gathers the
 * request, its original context and the checked context into a PageJob, and customPageDispatch
 * then runs a table entry behind its guards or falls through to pathDispatch. There the page is
 * fetched, passed to the automate step and printed by handlereq, while an error page from either
 * step ends the path early. The job holds references to proxyHandler's parameters and locals, so
 * it must not outlive that call.
 */
#include "proxy/page_handler.hpp"

#include <utility>

#include "core/console.hpp"
#include "core/logging.hpp"
#include "core/show.hpp"
#include "core/util.hpp"
#include "game/api.hpp"
#include "game/command.hpp"
#include "game/settings_copy.hpp"
#include "proxy/answers.hpp"
#include "proxy/custom_pages.hpp"
#include "proxy/hardcoded_game_stuff.hpp"
#include "proxy/intercept_automate.hpp"
#include "proxy/login.hpp"
#include "proxy/page_fetch.hpp"
#include "proxy/standard_page_functions.hpp"

namespace tarnwick {

namespace {

bool pathIs(const Uri& uri, std::string_view path) { return uri.encoded_path() == path; }

HttpResponse clearScriptCacheAction(const PageJob& job) {
  return clearScriptCache(job.newRef, job.uri, job.allParams, job.params);
}

HttpResponse logListAction(const PageJob& job) {
  return logListEntry(job.newRef, job.uri, job.allParams, job.params);
}

HttpResponse customSettingsPageAction(const PageJob& job) {
  return customSettingsPage(job.newRef, job.uri, job.allParams, job.params);
}

HttpResponse automationScriptAction(const PageJob& job) {
  return automationScriptPage(job.newRef, job.uri, job.allParams, job.params);
}

// Only offered for a request with form parameters.
HttpResponse loginAction(const PageJob& job) {
  // The table marks this entry onlyWithForm, so customPageDispatch passes over it when params is
  // none and the dereference here has a value.
  return loginHandler(job.uri, *job.params, job.ref, job.newRef, job.params);
}

// One entry of the custom-page table.
struct CustomPage {
  std::string_view path;
  bool pwdGuarded;
  bool onlyWithForm;
  HttpResponse (*action)(const PageJob&);
};

// Compared in this order; the first entry whose path matches decides.
constexpr CustomPage kCustomPages[] = {
    {"/custom-clear-lua-script-cache", true, false, clearScriptCacheAction},
    {"/custom-logs", true, false, logListAction},
    {"/custom-settings", true, false, customSettingsPageAction},
    {"/tarnwick-automation-script", true, false, automationScriptAction},
    {"/login.php", false, true, loginAction},
};

// allParams(uri, params) without a copy of the form when the query adds nothing to it: a large form is
// then held once while its job runs. `joined` holds the list when one has to be made.
const Params& jobParams(const Uri& uri, const std::optional<Params>& params, std::optional<Params>& joined) {
  static const Params none;
  std::optional<Params> query = decodeQueryParams(uri);
  // An undecodable query counts as none. Query a=1 with form b=2 gives the joined list a=1, b=2;
  // without a query the result refers to the caller's form itself, so params and joined must both
  // outlive it.
  if (!query || query->empty()) return params ? *params : none;
  joined = std::move(*query);
  if (params) joined->insert(joined->end(), params->begin(), params->end());
  return *joined;
}

}  // namespace

Params allParams(const Uri& uri, const std::optional<Params>& params) {
  std::optional<Params> joined;
  return jobParams(uri, params, joined);
}

std::optional<std::string> firstParam(const Params& params, std::string_view name) {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return std::nullopt;
}

HttpResponse proxyHandler(const Uri& uri, const std::optional<Params>& params, const RefType& ref) {
  forkThread([] { update_data_files(); });
  std::string uriText = showUri(uri);
  RefType newRef = log_time_interval(ref, "make ref for: " + uriText, [&] { return makeRef(ref); });
  // Declared before job because job.allParams may refer to the list inside it.
  std::optional<Params> joined;
  PageJob job{uri, params, ref, std::move(newRef), jobParams(uri, params, joined)};
  return log_time_interval(ref, "run handler for: " + uriText, [&] { return customPageDispatch(job); });
}

RefType makeRef(const RefType& ref) {
  RefType r = ref;
  r.processingstuffSlot = standardProcessingStuff();
  bool valid = false;
  try {
    waitForStatus(r, "proxy:statecheck");
    ensureStateLoaded(r);
    // Reached only when both calls return; an exception from either leaves valid false, and the
    // context is still returned with its page functions installed.
    valid = true;
  } catch (...) {
    consoleLine("loadstate exception: " + currentExceptionText());
  }
  r.stateValid = valid;
  return r;
}

HttpResponse pwdGuard(const PageJob& job, const PageAnswerAction& action) {
  std::string token = getApiInfo(job.newRef).pwd();
  // A request without a pwd parameter gives nullopt, which equals no string, so it is refused
  // whatever the token is.
  if (firstParam(job.allParams, "pwd") == token) return action();
  return make_html_response("Invalid pwd field", {});
}

HttpResponse stateGuard(const PageJob& job, const PageAnswerAction& action) {
  if (canReadState(job.newRef) || pathIs(job.uri, "/login.php")) return action();
  consoleLine(
      "Error: Can't read state! Don't log in for the first time in a day while in a fight or choice "
      "noncombat, "
      "and don't log in while in valhalla!");
  PageOutcome page = defaultPageAction(job.newRef, job.uri, job.params);
  if (page.kind == PageOutcome::Kind::errorPage) return make_html_response(std::move(page.page), {});
  // Tests the URI of the outcome, not the requested one. These two pages are answered without the
  // printer script and without the fetched headers.
  if (pathIs(page.uri, "/choice.php") || pathIs(page.uri, "/fight.php"))
    return make_html_response(add_error_message_to_page("Error: tarnwick can't read state!", page.page), {});
  return handlereq(job.newRef, job.uri, page.uri, answerableHeaders(std::move(page.headers)), job.params,
                   std::move(page.page));
}

HttpResponse customPageDispatch(const PageJob& job) {
  for (const CustomPage& custom : kCustomPages) {
    if (!pathIs(job.uri, custom.path) || (custom.onlyWithForm && !job.params)) continue;
    // pwdGuard is nested inside stateGuard so that the token is looked up only after the state was
    // found readable; otherwise the guarded action does not run and the path is fetched instead.
    return stateGuard(job, [&] {
      if (!custom.pwdGuarded) return custom.action(job);
      return pwdGuard(job, [&] { return custom.action(job); });
    });
  }
  return pathDispatch(job);
}

PageOutcome defaultPageAction(const RefType& newRef, const Uri& uri, const std::optional<Params>& params) {
  // The first call starts the request and gives back the outcome action; the trailing () runs that
  // action, which waits for the page.
  return refProcessPage(newRef)(newRef, uri, params)();
}

HttpResponse pathDispatch(const PageJob& job) {
  const RefType& newRef = job.newRef;
  std::string uriText = showUri(job.uri);
  bool readable = canReadState(newRef);
  // Must come before the fetch below, which sends the logout itself.
  if (readable && pathIs(job.uri, "/logout.php")) storeStateJSON(newRef);
  PageOutcome page = automationAllowed(newRef)
                         ? interceptStep(newRef, job.uri, job.allParams, job.params)
                         : log_time_interval(newRef, "run getpage for: " + uriText,
                                             [&] { return defaultPageAction(newRef, job.uri, job.params); });
  if (page.kind == PageOutcome::Kind::errorPage) return make_html_response(std::move(page.page), {});

  // The first context is kept only if the state was readable before the fetch and the page is not
  // /afterlife.php. Otherwise the check is repeated from the original context, so a login that
  // began without a readable state gets another attempt at loading it before the automate and
  // printer steps.
  RefType ref2 =
      readable && !pathIs(page.uri, "/afterlife.php")
          ? newRef
          : log_time_interval(newRef, "make ref-2 for: " + uriText, [&] { return makeRef(job.ref); });
  PageOutcome automated = automateStep(ref2, job.uri, job.allParams, std::move(page));
  if (automated.kind == PageOutcome::Kind::errorPage)
    return make_html_response(std::move(automated.page), {});
  return log_time_interval(ref2, "run handle request for: " + uriText, [&] {
    return handlereq(ref2, job.uri, automated.uri, {}, job.params, std::move(automated.page));
  });
}

}  // namespace tarnwick

/*
 * Runs the player's Lua scripts around a page request and turns either result of a script, text or
 * failure, into something that can be shown. interceptStep produces a page in place of a fetch,
 * automateStep rewrites a page already fetched, and automationScriptPage runs the intercept script
 * and goes straight on to printing. A script failure becomes page text here, while exceptions from
 * the calls pass through.
 */
#include "proxy/intercept_automate.hpp"

#include <utility>
#include <variant>

#include "core/console.hpp"
#include "core/logging.hpp"
#include "core/show.hpp"
#include "core/util.hpp"
#include "game/state.hpp"
#include "lua/run_script.hpp"
#include "proxy/answers.hpp"
#include "proxy/page_fetch.hpp"

namespace tarnwick {

namespace {

// A setting that was never stored compares unequal to "no", so automation is on by default; "No"
// or an empty text leaves it on too.
bool automationSettingIsNo(const RefType& ref) {
  return getState(ref, "character", kAutomationSetting) == std::optional<std::string>("no");
}

// Prints the intercept script's error and gives the red-boxed page.
std::string interceptErrorPage(const ScriptFailure& failure, std::string_view page) {
  std::string text = "intercept.lua error: " + scriptErrorText(failure);
  consoleLine(text);
  return add_error_message_to_page(text, page);
}

}  // namespace

std::string requestMethod(const std::optional<Params>& params) { return params ? "POST" : "GET"; }

// The order matters: the short circuit keeps getState from being asked while the state is
// unreadable.
bool automationAllowed(const RefType& ref) { return canReadState(ref) && !automationSettingIsNo(ref); }

PageOutcome interceptStep(const RefType& newRef, const Uri& uri, const Params& allParams,
                          const std::optional<Params>& params) {
  auto result = log_time_interval(newRef, "intercepting: " + showUri(uri), [&] {
    return run_intercept_script(newRef, uri, allParams, requestMethod(params));
  });
  if (auto* page = std::get_if<std::pair<std::string, Uri>>(&result))
    return PageOutcome{PageOutcome::Kind::okPage, std::move(page->first), std::move(page->second), {}};
  // No page exists to carry the message, so a placeholder text and the address "/error" stand in
  // for it.
  return PageOutcome{PageOutcome::Kind::errorPage,
                     interceptErrorPage(std::get<ScriptFailure>(result), "{ No page loaded. }"),
                     mkUri("/error"),
                     {}};
}

PageOutcome automateStep(const RefType& ref2, const Uri& uri, const Params& allParams, PageOutcome fetched) {
  // Overwrites the kind the caller passed in, even when automation is off; only a failing script
  // below sets errorPage again.
  fetched.kind = PageOutcome::Kind::okPage;
  if (!automationAllowed(ref2)) return fetched;
  ScriptResult<std::string> result = log_time_interval(ref2, "automating: " + showUri(uri), [&] {
    return run_automate_script(ref2, uri, fetched.uri, fetched.page, allParams);
  });
  if (auto* text = std::get_if<std::string>(&result)) {
    fetched.page = std::move(*text);
    return fetched;
  }
  std::string message = "automate.lua error: " + scriptErrorText(std::get<ScriptFailure>(result));
  consoleLine(message);
  // The fetched page stays under the error box, and its address and headers are kept, so a broken
  // script does not cost the player the page.
  fetched.kind = PageOutcome::Kind::errorPage;
  fetched.page = add_error_message_to_page(message, fetched.page);
  return fetched;
}

HttpResponse automationScriptPage(const RefType& newRef, const Uri& uri, const Params& allParams,
                                  const std::optional<Params>& params) {
  if (automationSettingIsNo(newRef)) {
    return make_html_response(
        "Automation is currently disabled (scripts are not allowed to download pages). Go to the tarnwick "
        "settings to change it.",
        {});
  }
  // The script's page goes to the printer with its own address and no headers; a failure takes the
  // same route with "/error".
  auto result = run_intercept_script(newRef, uri, allParams, requestMethod(params));
  if (auto* page = std::get_if<std::pair<std::string, Uri>>(&result))
    return handlereq(newRef, uri, page->second, {}, params, std::move(page->first));
  std::string errorPage =
      interceptErrorPage(std::get<ScriptFailure>(result), "{ Tarnwick automation script. }");
  return handlereq(newRef, uri, mkUri("/error"), {}, params, std::move(errorPage));
}

}  // namespace tarnwick

// The intercept and automate steps of an ordinary page request, and the page "/tarnwick-automation-script".
//
// With automation allowed (readable state, and the character setting "setting: run automation scripts"
// not exactly "no"), "scripts/intercept.lua" gives the page instead of a plain fetch (the script fetches
// pages itself with submit_page), and "scripts/automate.lua" runs on every fetched page before printing.
// Script errors are printed on the console with the script's label and shown in the red box; the page is
// still answered 200.
//
// Called in a page job. Failures of the script calls themselves, of getState and of handlereq pass
// on (the page job is then answered 500).
#pragma once

#include <optional>
#include <string>

#include "core/http_types.hpp"
#include "core/util_types.hpp"

namespace tarnwick {

inline constexpr const char* kAutomationSetting = "setting: run automation scripts";

// "POST" when the job has form parameters, otherwise "GET".
std::string requestMethod(const std::optional<Params>& params);

// False while the state is unreadable; otherwise true unless the setting is exactly "no".
bool automationAllowed(const RefType& ref);

// The intercept script's page as an ok page (no headers); its error as the "{ No page loaded. }" page.
PageOutcome interceptStep(const RefType& newRef, const Uri& uri, const Params& allParams,
                          const std::optional<Params>& params);

// The automate script on the fetched page when automation is allowed for ref2; the page unchanged when not.
PageOutcome automateStep(const RefType& ref2, const Uri& uri, const Params& allParams, PageOutcome fetched);

// The intercept script run directly, its page (or its error page) printed through handlereq; the
// "Automation is currently disabled ..." text when the setting is "no".
HttpResponse automationScriptPage(const RefType& newRef, const Uri& uri, const Params& allParams,
                                  const std::optional<Params>& params);

}  // namespace tarnwick

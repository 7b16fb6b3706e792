// The proxy's own pages inside the page pipeline: "/custom-clear-lua-script-cache" (forget the session's
// Lua instances, lift the block on scripted page downloads), "/custom-logs" (the ascension-log listing,
// or the parse and upload of a chosen log) and "/custom-settings" (change one state value, then show the
// settings page, which the printer script builds on the text "Empty page.").
//
// Each action takes the context of the state check, the request URI, allParams (query parameters, then
// form parameters; a look-up takes the first of a name) and the job's form parameters. The page handler
// runs them only behind the pwd guard and the state guard, in a page job.
//
// Throws: customSettingsAction InternalError "Custom settings action not recognized: " + action for an
// unknown action, and what setState/unsetState raise (an unknown state set among them); logListEntry
// what the log listing or parse raises; the settings page what handlereq raises. The page job is then
// answered 500.
#pragma once

#include <optional>
#include <string>

#include "core/http_types.hpp"
#include "core/util_types.hpp"

namespace tarnwick {

inline constexpr const char* kSettingsPlaceholderPage = "Empty page.";

// Empties the session's Lua instance cache (instances no call holds any more are closed, outside the
// cache's lock) and clears the process-wide Lua-blocked flag; answers "Cleared Lua script cache.".
HttpResponse clearScriptCache(const RefType& newRef, const Uri& uri, const Params& allParams,
                              const std::optional<Params>& params);

// The page of list_logs_page for the "which" and "pwd" parameters.
HttpResponse logListEntry(const RefType& newRef, const Uri& uri, const Params& allParams,
                          const std::optional<Params>& params);

// "action" absent: nothing. "set state": with "stateset", "name" and "value" all present, unsetState
// for an empty value, setState otherwise; nothing when one is missing.
void customSettingsAction(const RefType& newRef, const Uri& uri, const Params& allParams,
                          const std::optional<Params>& params);

// customSettingsAction, then the printer script's page on "Empty page." for the request URI.
HttpResponse customSettingsPage(const RefType& newRef, const Uri& uri, const Params& allParams,
                                const std::optional<Params>& params);

}  // namespace tarnwick

/*
 * Answers requests for the proxy's own pages without fetching a page here. The cache and log
 * handlers wrap their text in an HTML response directly, while the settings page applies its
 * change first and then sends a fixed text through handlereq.
 */
#include "proxy/custom_pages.hpp"

#include <utility>

#include "game/state.hpp"
#include "proxy/answers.hpp"
#include "proxy/ascension_logs.hpp"
#include "proxy/page_fetch.hpp"
#include "proxy/page_handler.hpp"

namespace tarnwick {

HttpResponse clearScriptCache(const RefType& newRef, const Uri&, const Params&,
                              const std::optional<Params>&) {
  // The old map is swapped out under the cache's lock and let go after it: closing an instance runs its
  // script's finalizers, which must be free to reach the cache again.
  LuaCacheMap dropped;
  refSessionData(newRef).luaCache->modify([&](LuaCacheMap& cache) { dropped.swap(cache); });
  // Clearing explicitly lets the instances go at this point, before the blocked flag is reset,
  // instead of at the end of the function.
  dropped.clear();
  refLuaScriptingBlocked(newRef) = false;
  return make_html_response("Cleared Lua script cache.", {});
}

HttpResponse logListEntry(const RefType&, const Uri&, const Params& allParams, const std::optional<Params>&) {
  // A missing "which" is handed on as an absent optional, whereas a missing "pwd" turns into an
  // empty text.
  std::string page =
      list_logs_page(firstParam(allParams, "which"), firstParam(allParams, "pwd").value_or(""));
  return make_html_response(std::move(page), {});
}

void customSettingsAction(const RefType& newRef, const Uri&, const Params& allParams,
                          const std::optional<Params>&) {
  std::optional<std::string> action = firstParam(allParams, "action");
  if (!action) return;
  // Thrown before any state is touched, so an unknown action changes nothing.
  if (*action != "set state") throw InternalError("Custom settings action not recognized: " + *action);
  std::optional<std::string> stateset = firstParam(allParams, "stateset");
  std::optional<std::string> name = firstParam(allParams, "name");
  std::optional<std::string> value = firstParam(allParams, "value");
  if (!stateset || !name || !value) return;
  // An empty value means removal: "value=" unsets the name, while "value=0" stores the text "0".
  if (value->empty())
    unsetState(newRef, *stateset, *name);
  else
    setState(newRef, *stateset, *name, *value);
}

HttpResponse customSettingsPage(const RefType& newRef, const Uri& uri, const Params& allParams,
                                const std::optional<Params>& params) {
  // The change has to come first so that the page built below is made after it; if it throws, no
  // page is built.
  customSettingsAction(newRef, uri, allParams, params);
  return handlereq(newRef, uri, uri, {}, params, kSettingsPlaceholderPage);
}

}  // namespace tarnwick

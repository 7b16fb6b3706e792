// Page submission from scripts: the globals submit_page and async_submit_page (automate and intercept
// levels) and make_href (every level), and the steps behind them.
//
// A submitted page goes through the request context's processPage function, so it is fetched through
// the game session, run through the process-page script and written to the page-load log like a page the
// browser asked for; the script gets the page text and the text form of the page's URI, from an ok page
// and an error page alike. make_href only builds a link.
//
// Parameter tables are arrays of entry tables {key = "name", value = "text"}; their reading runs in a
// protected step, so a table whose metamethods raise never unwinds host frames.
//
// Threads: everything runs on the script's thread inside its instance lock; submit_page blocks that
// thread until the page is processed; async_submit_page returns once the request has started.
// Throws: UserError with the messages of the checks (the guard of the globals turns them into the
// script's Lua error "user error (...)"); what starting a request throws passes on.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/util_types.hpp"
#include "lua/lua_modded.hpp"

namespace tarnwick {

// The parameter table at the stack index (left in place) as a parameter list, in element order.
// Requires: the value at index is a table.
Params read_params_table(lua_State* L, int index);

// path + "?" + the form-encoded pairs, with every "[" and "]" escaped; the text the URI is parsed from.
std::string paramsUrlText(const std::string& path, const Params& params);
// paramsUrlText parsed as a URI reference; none when it does not parse.
std::optional<Uri> url_with_params(const std::string& path, const Params& params);

// A relative URL and the form parameters of a POST (none for a GET). Only a POST with parameters may
// name a URL with a query; the query is kept in the relative URL.
struct PreparedRequest {
  std::string url;
  std::optional<Params> params;
};
PreparedRequest prepare_page_request(const std::string& method, const std::string& url,
                                     std::optional<Params> params);

// Starts the page through refProcessPage and waits for it: (page bytes, page URI).
std::pair<std::string, Uri> submit_page_request(const RefType& ref, const std::string& method,
                                                const std::string& url, std::optional<Params> params);
// Starts the page and gives the action that waits for its outcome (re-runnable, one request).
OutcomeAction async_submit_page_request(const RefType& ref, const std::string& method, const std::string& url,
                                        std::optional<Params> params);

// The link text of make_href.
std::string build_href(const std::string& path, const std::optional<Params>& params);

// The raw globals (registered through guardRawFunction under their Lua names submit_page,
// async_submit_page and make_href).
int submit_page_func(const RefType& ref, lua_State* L);
int async_submit_page_func(const RefType& ref, lua_State* L);
int make_href(const RefType& ref, lua_State* L);

}  // namespace tarnwick

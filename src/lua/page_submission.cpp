/*
 * Turns a script's page request into one made through its request context, and the outcome back
 * into Lua values. The two submitting globals share their argument checks, prepare_page_request
 * settles the relative URL and form parameters, and refProcessPage starts the page and gives an
 * action that waits for it. submit_page runs that action at once, while async_submit_page hands it
 * to the script inside a callback. Link building uses the same URL checks and parameter encoding
 * but starts nothing. Failed checks leave as C++ exceptions, which guardRawFunction turns into Lua
 * errors.
 */
#include "lua/page_submission.hpp"

#include <boost/url/parse.hpp>
#include <cstring>
#include <lua.hpp>
#include <memory>
#include <string_view>

#include "core/logging.hpp"
#include "core/show.hpp"
#include "core/util.hpp"
#include "http/http_lowlevel_client.hpp"
#include "lua/host_function.hpp"
#include "lua/lua_modded_protect.hpp"
#include "lua/run_levels.hpp"

namespace tarnwick {

namespace {

// ----- Parameter tables ----------------------------------------------------------------------------------

std::string_view stackBytes(lua_State* L, int index) {
  // The view points into Lua's own string and holds only while that value stays reachable. Callers
  // check for a string first: lua_tolstring would rewrite a number in place and give a null
  // pointer for most other types.
  size_t length = 0;
  const char* bytes = lua_tolstring(L, index, &length);
  return {bytes, length};
}

// Reads the entry table at index h into slot. Raising Lua calls happen only while this frame owns
// nothing: the texts go straight into the caller's list, and a failure is thrown after the traversal.
void readEntry(lua_State* S, int h, std::pair<std::string, std::string>& slot) {
  bool haveKey = false;
  bool haveValue = false;
  lua_pushnil(S);
  while (lua_next(S, h) != 0) {
    int keyType = lua_type(S, -2);
    int valueType = lua_type(S, -1);
    // Numbers are refused too, before any lua_tostring: converting a numeric key in place would
    // confuse lua_next. The throw may leave key and value on the stack, since the end of the
    // protected step clears them.
    if (keyType != LUA_TSTRING || valueType != LUA_TSTRING) {
      throw UserError("Table keys/values are not strings: (" + show(luaTypeFromCode(keyType)) + "," +
                      show(luaTypeFromCode(valueType)) + ")");
    }
    // The name is compared as a narrow text, up to its first NUL.
    std::string_view name = lua_tostring(S, -2);
    if (name == "key") {
      slot.first.assign(stackBytes(S, -1));
      haveKey = true;
    } else if (name == "value") {
      slot.second.assign(stackBytes(S, -1));
      haveValue = true;
    }
    // Drops the value but leaves the key, from which lua_next goes on.
    lua_pop(S, 1);
  }
  // Flags decide, not empty texts, so {key = "a", value = ""} is a valid entry. Other string keys
  // were passed over.
  if (!haveKey || !haveValue) throw UserError("key or value missing from param table");
}

// The table is at index 1 of the protected step.
int readParamsStep(lua_State* S, Params& list) {
  // Reading an entry takes three slots at once: its table, the current key and the value.
  if (lua_checkstack(S, 4) == 0) throw UserError("Lua stack overflow while reading a params table");
  for (int i = 1;; ++i) {
    lua_pushinteger(S, i);
    // Honours __index, so this can run script code and raise, which is why the loop belongs in a
    // protected step.
    lua_gettable(S, 1);
    int type = lua_type(S, -1);
    // The first nil ends the list: in a plain table {e1, nil, e3} only e1 is read.
    if (type == LUA_TNIL) return 0;
    if (type != LUA_TTABLE) throw UserError("Wrong types for params table");
    // The slot is made in the caller's list before it is filled, so its strings have an owner
    // outside the frames a Lua error may jump over.
    list.emplace_back();
    readEntry(S, lua_gettop(S), list.back());
    lua_pop(S, 1);
  }
}

// ----- URLs ----------------------------------------------------------------------------------------------

// Bytes that stand for themselves in the form encoding: RFC 3986's unreserved and reserved characters,
// except the separators of the encoding itself ("&", "=", "+") and "#", which would start a fragment and
// cut the value off.
bool keptInForm(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also matches the terminating NUL, so zero is ruled out first. Brackets pass here and
  // are escaped later by paramsUrlText.
  return c != 0 && std::strchr("-._~:/?[]@!$'()*,;", c) != nullptr;
}

// Gives none on a syntax error instead of throwing, so that callers can word the failure
// themselves.
std::optional<Uri> parseReference(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return std::nullopt;
  return Uri(*parsed);
}

// The URL checks of submit_page and make_href: a URI reference whose path begins with "/" and that has
// no query, unless `queryAllowed`. `label` begins the failure message ("submit page error", "make_href
// error").
Uri checkedPageUrl(const std::string& url, const std::string& label, bool queryAllowed = false) {
  std::optional<Uri> uri = parseReference(url);
  if (!uri) throw UserError(label + ": unknown url " + showString(url));
  std::string_view path = uri->encoded_path();
  // "inv.php" fails for want of the leading slash; "/inv.php?which=2" fails unless queryAllowed is
  // set.
  if (path.empty() || path.front() != '/' || (uri->has_query() && !queryAllowed))
    throw UserError(label + ": unknown url " + showUri(*uri));
  return *uri;
}

// Builds the text itself instead of calling url_with_params, so that the failure can quote what
// did not parse.
Uri urlWithParamsOrFail(const std::string& path, const Params& params, const std::string& label) {
  std::string text = paramsUrlText(path, params);
  std::optional<Uri> uri = parseReference(text);
  if (!uri) throw UserError(label + ": uri " + showString(text) + " not recognized.");
  return *uri;
}

// ----- The globals ---------------------------------------------------------------------------------------

void logLine(const RefType& ref, std::string message) {
  log_timed(ref, std::move(message), [] {});
}

struct SubmitArguments {
  std::string method;
  std::string url;
  // None when the script passed nothing or nil. An empty table gives an empty list, which differs:
  // a POST accepts it, and a GET gets a bare "?" after its path.
  std::optional<Params> params;
};

// The checks shared by submit_page and async_submit_page; `name` is the global's name.
SubmitArguments readSubmitArguments(const RefType& ref, lua_State* L, const std::string& name) {
  logLine(ref, "> " + name + "_func");
  // The flag that block_lua_scripting sets is read on each call, so a block applies without
  // registering the globals again.
  if (refLuaScriptingBlocked(ref).load()) throw UserError("Scripted file downloads blocked.");
  int height = lua_gettop(L);
  if (height < 2) throw UserError("Not enough parameters to " + name);
  std::optional<std::string> method = peekText(L, 1);
  std::optional<std::string> url = peekText(L, 2);
  if (!method || !url) throw UserError("Wrong parameters to " + name);
  SubmitArguments args{std::move(*method), std::move(*url), std::nullopt};
  if (height < 3 || lua_isnil(L, 3)) return args;
  if (!lua_istable(L, 3)) throw UserError(name + " parameter 3 is not a table");
  args.params = read_params_table(L, 3);
  return args;
}

int pushPage(lua_State* L, const std::string& page, const std::string& uriText) {
  // The order is the script's result order: page first, URI text second.
  safePushBytes(L, page);
  safePushBytes(L, uriText);
  return 2;
}

}  // namespace

Params read_params_table(lua_State* L, int index) {
  // With three values on the stack, -1 becomes 3 + -1 + 1 = 3.
  int absolute = index > 0 ? index : lua_gettop(L) + index + 1;
  if (lua_checkstack(L, 1) == 0) throw UserError("Lua stack overflow while reading a params table");
  // The protected step consumes its argument, so it gets a copy and the caller's table stays in
  // place.
  lua_pushvalue(L, absolute);
  // Lives outside the step, so a Lua error cannot skip its destructor; on failure the entries read
  // so far are discarded.
  Params list;
  protectedOrThrow(L, 1, 0, [&list](lua_State* S) { return readParamsStep(S, list); });
  return list;
}

// For "/a.php" with (a, 1) and (b, x[2]) the first pass gives "/a.php?a=1&b=x[2]" and the second
// "/a.php?a=1&b=x%5B2%5D".
std::string paramsUrlText(const std::string& path, const Params& params) {
  std::string text = path;
  text += '?';
  bool first = true;
  for (const auto& [name, value] : params) {
    if (!first) text += '&';
    first = false;
    appendFormEncoded(text, name, keptInForm);
    text += '=';
    appendFormEncoded(text, value, keptInForm);
  }
  // This pass covers the path as well as the pairs. The reserved size is a lower bound, as each
  // bracket grows from one byte to three.
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '[')
      escaped += "%5B";
    else if (c == ']')
      escaped += "%5D";
    else
      escaped += c;
  }
  return escaped;
}

std::optional<Uri> url_with_params(const std::string& path, const Params& params) {
  return parseReference(paramsUrlText(path, params));
}

// GET "/a.php" with (x, 1) gives "/a.php?x=1" and no form parameters; POST "/inv.php?which=2" with
// parameters keeps that URL and passes the list on.
PreparedRequest prepare_page_request(const std::string& method, const std::string& url,
                                     std::optional<Params> params) {
  const std::string label = "submit page error";
  // A form post keeps the query of its URL, as a browser's post to "/inv.php?which=2" does.
  bool formPost = method == "POST" && params;
  // The URL is checked before the method, so when both are bad the message is about the URL.
  Uri uri = checkedPageUrl(url, label, formPost);
  // Only the path goes on, with its percent escapes intact; a scheme, host or fragment is dropped.
  std::string path(uri.encoded_path());
  if (method == "GET") {
    if (!params) return {std::move(path), std::nullopt};
    return {showUri(urlWithParamsOrFail(path, *params, label)), std::nullopt};
  }
  if (method == "POST") {
    if (!params) throw UserError("submit page error: parameters Nothing not recognized.");
    if (uri.has_query()) path += "?" + std::string(uri.encoded_query());
    return {std::move(path), std::move(params)};
  }
  // Methods are compared exactly, so "get" ends here.
  throw UserError("submit page error: unknown method " + showString(method) + ", should be GET or POST");
}

OutcomeAction async_submit_page_request(const RefType& ref, const std::string& method, const std::string& url,
                                        std::optional<Params> params) {
  return log_timed(ref, "async_submit_page", [&] {
    // A refused URL or method throws before anything is started. The timed action covers the
    // start, not the wait for the outcome.
    PreparedRequest prepared = prepare_page_request(method, url, std::move(params));
    return refProcessPage(ref)(ref, mkUri(prepared.url), std::move(prepared.params));
  });
}

std::pair<std::string, Uri> submit_page_request(const RefType& ref, const std::string& method,
                                                const std::string& url, std::optional<Params> params) {
  return log_timed(ref, "submit_page", [&] {
    PreparedRequest prepared = prepare_page_request(method, url, std::move(params));
    OutcomeAction pending = refProcessPage(ref)(ref, mkUri(prepared.url), std::move(prepared.params));
    // Blocks until the page is done, inside the timed action, so the wait is part of it.
    PageOutcome outcome = pending();
    return std::pair<std::string, Uri>(std::move(outcome.page), std::move(outcome.uri));
  });
}

std::string build_href(const std::string& path, const std::optional<Params>& params) {
  const std::string label = "make_href error";
  // The query ban holds with or without params: "/a.php?x=1" is refused, and a query has to come
  // in as a table.
  Uri uri = checkedPageUrl(path, label);
  if (!params) return showUri(uri);
  return showUri(urlWithParamsOrFail(std::string(uri.encoded_path()), *params, label));
}

int submit_page_func(const RefType& ref, lua_State* L) {
  SubmitArguments args = readSubmitArguments(ref, L, "submit_page");
  auto [page, uri] = submit_page_request(ref, args.method, args.url, std::move(args.params));
  std::string uriText = showUri(uri);
  pushPage(L, page, uriText);
  logLine(ref, "< submit_page_func " + uriText);
  return 2;
}

int async_submit_page_func(const RefType& ref, lua_State* L) {
  SubmitArguments args = readSubmitArguments(ref, L, "async_submit_page");
  OutcomeAction pending = async_submit_page_request(ref, args.method, args.url, std::move(args.params));
  logLine(ref, "< async_submit_page_func requested");
  // Owns copies of the context and the action, because the script may call it long after this
  // function has returned. Each call runs the action again and pushes onto the state it is called
  // with.
  auto callback = [ref, pending = std::move(pending)](lua_State* S) -> int {
    PageOutcome outcome = pending();
    std::string uriText = showUri(outcome.uri);
    logLine(ref, "< async_submit_page_func result " + uriText);
    return pushPage(S, outcome.page, uriText);
  };
  // The callback does not pass through registerRawGlobal, so it is guarded here; a failure during
  // the wait is reported under this name.
  pushHostFunction(L, guardRawFunction("async_submit_page_callback", std::move(callback)));
  return 1;
}

int make_href(const RefType&, lua_State* L) {
  int height = lua_gettop(L);
  if (height < 1) throw UserError("Not enough parameters to make_href");
  std::optional<std::string> path = peekText(L, 1);
  if (!path) throw UserError("Wrong parameters to make_href");
  std::optional<Params> params;
  // An explicit nil counts as no table, as in the submitting globals.
  if (height >= 2 && !lua_isnil(L, 2)) {
    if (!lua_istable(L, 2)) throw UserError("make_href parameter 2 is not a table");
    params = read_params_table(L, 2);
  }
  safePushBytes(L, build_href(*path, params));
  return 1;
}

}  // namespace tarnwick

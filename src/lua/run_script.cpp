/*
 * Runs one Lua script per call on a shared interpreter instance and turns what it leaves on the
 * stack into C++ results. The entry points turn URIs and parameters into name/value pairs;
 * run_lua_code then pushes the call, runs it and reads the outcome, all inside withLuaInstance.
 * Throughout, slot 1 of the stack holds the error handler and everything above it belongs to the
 * current call, so each path out has to cut the stack back to height 1. Script errors and results
 * of the wrong shape come back as ScriptFailure values, while exceptions from the instance set-up
 * pass through.
 */
#include "lua/run_script.hpp"

#include <lua.hpp>
#include <string_view>

#include "core/console.hpp"
#include "core/logging.hpp"
#include "core/show.hpp"
#include "core/util.hpp"
#include "lua/conversions.hpp"
#include "lua/lua_modded_protect.hpp"

namespace tarnwick {

namespace LM = LuaModded;

namespace {

// The first pair with the name wins. The pointer leads into params itself, so it is good only
// until the list is changed or cleared.
const std::string* lookupParam(const Params& params, std::string_view name) {
  for (const auto& [key, value] : params) {
    if (key == name) return &value;
  }
  return nullptr;
}

// The Lua-log line of a call; a failure here is printed and the call goes on.
void logCall(const RefType& ref, const std::string& scriptFile, const Params& params) {
  try {
    const std::string* path = lookupParam(params, "path");
    const std::string* raw = lookupParam(params, "raw_input_params");
    // An absent path stays an empty optional, so the log line can tell it from a path that is the
    // empty string.
    std::optional<std::string> shownPath = path ? std::optional<std::string>(*path) : std::nullopt;
    // Only the size of raw_input_params is logged, not its content; a call without that pair
    // counts as 0.
    log_timed(ref,
              "run_lua_code:" + scriptFile + " [" + show(shownPath) + ", param length " +
                  std::to_string(raw ? raw->size() : 0) + ", no text]",
              [] {});
  } catch (...) {
    consoleLine("run_lua_code error: " + currentExceptionText());
  }
}

// Leaves the handler at 1, then the stored function and its argument table. Gives where the state keeps
// the bytes of its "text" string.
const char* prepareCall(lua_State* L, const Params& params, const std::string& text) {
  // Anything above the handler is left over from earlier use and would shift the slots that the
  // result readers count from. At height 4, for example, three values are dropped and slot 1
  // stays.
  int height = LM::gettop(L);
  if (height > 1) {
    consoleLine("Warning: Lua top is " + std::to_string(height));
    LM::pop(L, height - 1);
  }
  // The function has to go on the stack before its table: the Lua call convention wants the
  // arguments above the function.
  safeGetGlobal(L, "tarnwick_stored_wrapped_function");
  pushTextPairTable(L, params);
  std::string_view bytes = text;
  const char* kept = nullptr;
  // Pushing strings and setting a field can raise a Lua error, so this runs as a protected call.
  // The argument table goes in as slot 1 of the inner function's own stack and comes back as its
  // one result.
  protectedOrThrow(L, 1, 1, [bytes, &kept](lua_State* S) {
    lua_pushliteral(S, "text");
    lua_pushlstring(S, bytes.data(), bytes.size());
    // The address is taken while the string is on the stack. The table keeps the string alive
    // afterwards, but the script may drop it, so the pointer serves for comparison and must not be
    // read through by itself.
    kept = lua_tostring(S, -1);
    lua_settable(S, 1);
    return 1;
  });
  return kept;
}

// A call with inputs this large (a big form, a big page) leaves as much garbage in the instance: its
// argument strings. It is collected right after the call rather than held until the collector's next
// cycle, so a large form is not kept once in every instance it passed through.
constexpr size_t kLargeCallInput = 1 << 20;

size_t callInputBytes(const Params& params, const std::string& text) {
  size_t bytes = text.size();
  for (const auto& [name, value] : params) bytes += name.size() + value.size();
  return bytes;
}

// A full collection, protected: a script's __gc metamethod may raise. Its failure is only printed.
void collectGarbage(lua_State* L) {
  try {
    // No arguments and no results, so the stack height is the same before and after.
    protectedOrThrow(L, 0, 0, [](lua_State* S) {
      lua_gc(S, LUA_GCCOLLECT, 0);
      return 0;
    });
  } catch (...) {
    consoleLine("lua garbage collection error: " + currentExceptionText());
  }
}

// A call's only result is its "text" argument itself (a script that hands the page on unchanged): the very
// string the state made of that argument. The bytes are compared too, since a script that dropped the
// argument could get a new string at the same place.
bool onlyResultIsText(lua_State* L, const char* textBytes, std::string_view text) {
  // Height 2 means the handler plus exactly one result. The type is tested before lua_tolstring
  // because that call would turn a number on the stack into a string in place.
  if (textBytes == nullptr || LM::gettop(L) != 2 || lua_type(L, 2) != LUA_TSTRING) return false;
  size_t size = 0;
  const char* result = lua_tolstring(L, 2, &size);
  // The address is compared first, so the full byte comparison, which costs time on a large page,
  // runs only when the addresses agree.
  return result == textBytes && std::string_view(result, size) == text;
}

// Takes the results off the stack, leaving the handler. *textBack is set to true or not touched at
// all, so the caller must start it at false.
LuaResults collectResults(lua_State* L, const char* textBytes, std::string_view text, bool* textBack) {
  if (textBack != nullptr && onlyResultIsText(L, textBytes, text)) {
    *textBack = true;
    LM::pop(L, 1);
    // The placeholder keeps the result count at one; the caller has to look at *textBack before it
    // uses the empty string.
    return LuaResults{std::string()};
  }
  // Results lie in slots 2 to height. At height 3 two are read and two popped; at height 1 the
  // script returned nothing, the loop does not run and the list is empty.
  int height = LM::gettop(L);
  LuaResults results;
  results.reserve(static_cast<size_t>(height > 1 ? height - 1 : 0));
  for (int i = 2; i <= height; ++i) results.push_back(peekText(L, i));
  LM::pop(L, height - 1);
  return results;
}

ScriptFailure callFailure(lua_State* L, const std::string& scriptFile) {
  std::string message = reportLuaError(L, "lua-call");
  std::string traceback = readDebugTraceback(L);
  consoleLine("call-traceback: " + traceback);
  // Cutting to an absolute height, not popping a count, leaves just the handler whatever the two
  // reads above did to the stack. It has to come after them, since they work on the failed call's
  // state.
  lua_settop(L, 1);
  return {"error running code (" + scriptFile + "):\n" + message, traceback};
}

std::string uriPath(const Uri& uri) { return std::string(uri.encoded_path()); }
// has_query decides on the question mark, so a query that is present but empty gives "?" and an
// absent one gives "".
std::string uriQuery(const Uri& uri) { return uri.has_query() ? "?" + std::string(uri.encoded_query()) : ""; }

// Ends the recursion of the overload below once all pairs are used up.
void addArgs(Params&) {}

// Takes one name and value off the front and recurses on the rest. An odd number of items leaves a
// name without a value, which matches no overload and so does not compile.
template <typename... Rest>
void addArgs(Params& args, const char* name, std::string value, Rest&&... rest) {
  args.emplace_back(name, std::move(value));
  addArgs(args, std::forward<Rest>(rest)...);
}

// A call's argument pairs (name, value, name, value, ...), each value moved in: a braced list would copy
// every value once more, the parameters' text form of a large form included.
template <typename... Items>
Params callArgs(Items&&... items) {
  Params args;
  // Two items make one pair, so the ten items of a page call reserve five places and no pair is
  // moved by a reallocation.
  args.reserve(sizeof...(items) / 2);
  addArgs(args, std::forward<Items>(items)...);
  return args;
}

Params pageCallParams(const Uri& requestUri, const Uri& pageUri, ParamsText params) {
  return callArgs("path", uriPath(pageUri), "query", uriQuery(pageUri), "raw_input_params",
                  std::move(params.text), "requestpath", uriPath(requestUri), "requestquery",
                  uriQuery(requestUri));
}

ScriptFailure wrongResult(std::string_view prefix, const LuaResults& results) {
  return {std::string(prefix) + show(results), ""};
}

// Exactly one present string.
ScriptResult<std::string> oneString(LuaCallResult result, std::string_view prefix) {
  if (auto* failure = std::get_if<ScriptFailure>(&result)) return std::move(*failure);
  LuaResults& values = std::get<LuaResults>(result);
  // The size test comes first, so an empty result list is rejected without reading values[0]. A
  // single result with no text form is rejected as well.
  if (values.size() != 1 || !values[0]) return wrongResult(prefix, values);
  return std::move(*values[0]);
}

// With `handBack`, a page that the script returns unchanged is moved out of it into the result.
ScriptResult<std::string> runPageScript(const char* level, const char* file, const char* prefix,
                                        const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                        const std::string& text, ParamsText params,
                                        std::string* handBack = nullptr) {
  bool unchanged = false;
  LuaCallResult result =
      run_lua_code(level, file, ref, pageCallParams(requestUri, pageUri, std::move(params)), text,
                   handBack != nullptr ? &unchanged : nullptr);
  // In the overloads that pass handBack, text and *handBack are the same string, so it may be
  // moved from only now that run_lua_code has finished reading it. After a failure or a changed
  // page this line is skipped and the caller's string is intact.
  if (unchanged) return std::move(*handBack);
  return oneString(std::move(result), prefix);
}

}  // namespace

LuaCallResult run_lua_code(const std::string& runLevel, const std::string& scriptFile, const RefType& ref,
                           Params params, const std::string& text, bool* textBack) {
  logCall(ref, scriptFile, params);
  // Must be worked out here, since params is emptied before the script runs. A text of 600000
  // bytes with 500000 bytes of pairs makes 1100000, above the limit of 1048576, so that call is
  // followed by a collection.
  bool largeCall = callInputBytes(params, text) > kLargeCallInput;
  return withLuaInstance(runLevel, scriptFile, ref, [&](lua_State* L) -> LuaCallResult {
    const char* textBytes = log_time_interval(ref, "prepare for lua code", [&] {
      const char* bytes = prepareCall(L, params, text);
      params = Params();
      return bytes;
    });
    // One argument, all results wanted, handler in slot 1. The call replaces the function and its
    // table by the results, or by a single error value, starting at slot 2.
    int status = log_time_interval(ref, "run lua code: " + scriptFile,
                                   [&] { return LM::pcall(L, 1, LM::multret, 1); });
    LuaCallResult result = log_time_interval(ref, "retrieving results", [&]() -> LuaCallResult {
      if (status != 0) return callFailure(L, scriptFile);
      return collectResults(L, textBytes, text, textBack);
    });
    // Comes after the results are copied out and popped, because values still on the stack would
    // count as in use and survive. It also runs after a failed call, and still inside the instance
    // lock.
    if (largeCall) collectGarbage(L);
    return result;
  });
}

ScriptResult<std::string> run_process_script(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                             const std::string& pageText, ParamsText params) {
  return runPageScript("process", "scripts/process-page.lua", "Lua process call error, return values = ", ref,
                       requestUri, pageUri, pageText, std::move(params));
}

ScriptResult<std::string> run_printer_script(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                             const std::string& pageText, ParamsText params) {
  return runPageScript("printer", "scripts/printer.lua", "Lua printer call error, return values = ", ref,
                       requestUri, pageUri, pageText, std::move(params));
}

// Overload resolution picks this version for a non-const string variable; a const string or a
// temporary goes to the one above, which copies even an unchanged page out of Lua.
ScriptResult<std::string> run_printer_script(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                             std::string& pageText, ParamsText params) {
  return runPageScript("printer", "scripts/printer.lua", "Lua printer call error, return values = ", ref,
                       requestUri, pageUri, pageText, std::move(params), &pageText);
}

// Shares the level "whenever" with the sendchat and sentchat scripts, but the file differs, so it
// does not share their instance.
ScriptResult<std::string> run_chat_script(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                          const std::string& chatText, ParamsText params) {
  return runPageScript("whenever", "scripts/chat.lua", "Lua chat call error, return values = ", ref,
                       requestUri, pageUri, chatText, std::move(params));
}

ScriptResult<std::string> run_automate_script(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                              const std::string& pageText, ParamsText params) {
  return runPageScript("automate", "scripts/automate.lua", "Lua automate call error, return values = ", ref,
                       requestUri, pageUri, pageText, std::move(params));
}

ScriptResult<std::string> run_automate_script(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                              std::string& pageText, ParamsText params) {
  return runPageScript("automate", "scripts/automate.lua", "Lua automate call error, return values = ", ref,
                       requestUri, pageUri, pageText, std::move(params), &pageText);
}

// The script gets no page: the text is empty and the message is found in raw_input_params. There
// is no "path" pair either.
ScriptResult<std::string> run_sendchat_script(const RefType& ref, const Uri& requestUri,
                                              const Params& params) {
  Params args = callArgs("raw_input_params", show(params), "requestpath", uriPath(requestUri), "requestquery",
                         uriQuery(requestUri));
  return oneString(run_lua_code("whenever", "scripts/sendchat.lua", ref, std::move(args), std::string()),
                   "Lua chat call error, return values = ");
}

// A Lua error is still printed on the console by callFailure before the result is dropped;
// exceptions from the set-up reach the caller.
void run_sentchat_script(const RefType& ref, const std::string& text) {
  run_lua_code("whenever", "scripts/sentchat.lua", ref, {}, text);
}

ScriptResult<std::pair<std::string, Uri>> run_intercept_script(const RefType& ref, const Uri& requestUri,
                                                               const Params& params,
                                                               const std::string& requestType) {
  constexpr std::string_view prefix = "Lua intercept call error, return values = ";
  Params args = callArgs("requestpath", uriPath(requestUri), "requestquery", uriQuery(requestUri),
                         "raw_input_params", show(params), "request_type", requestType);
  LuaCallResult result =
      run_lua_code("intercept", "scripts/intercept.lua", ref, std::move(args), std::string());
  if (auto* failure = std::get_if<ScriptFailure>(&result)) return std::move(*failure);
  LuaResults& values = std::get<LuaResults>(result);
  if (values.size() != 2 || !values[0] || !values[1]) return wrongResult(prefix, values);
  try {
    // Any exception while the pair is built, not just one from parsing, ends up as the invalid URL
    // failure. The handler can still show values[1] because it is not moved from.
    return std::pair<std::string, Uri>(std::move(*values[0]), mkUri(*values[1]));
  } catch (...) {
    return ScriptFailure{"Lua intercept call error, invalid URL: " + showString(*values[1]), ""};
  }
}

}  // namespace tarnwick

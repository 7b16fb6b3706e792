// Running scripts: run_lua_code calls the function a script's main chunk returned with one argument
// table (the pairs, then "text" set last) on the instance for (script file, run level), and the seven
// entry points build that table from a request and check the shape of the results.
//
// Every call leaves the instance's stack holding only the error handler, success or not. A script error
// prints "lua-call error!" and its three detail lines and gives ScriptFailure("error running code (" +
// file + "):\n" + message, traceback); a wrong result gives ScriptFailure(prefix + the text form of the
// result list, ""), for example "Lua process call error, return values = [Just \"a\",Just \"b\"]".
//
// Any thread may call these (the instance lock serialises calls on one instance). Throws what the
// instance set-up throws (unreadable script file, unknown run level) and host failures of the call.
#pragma once

#include <string>
#include <utility>

#include "core/show.hpp"
#include "core/util_types.hpp"
#include "lua/lua_instance.hpp"

namespace tarnwick {

// `text` is a byte string (a page); it is passed to Lua without a copy of its own. The pairs are let go
// once they are in the argument table, before the script runs: a large form is then held by Lua alone.
// With `textBack`, a call whose only result is `text` itself gives an empty string in its place, not a
// copy, and sets *textBack.
LuaCallResult run_lua_code(const std::string& runLevel, const std::string& scriptFile, const RefType& ref,
                           Params params, const std::string& text, bool* textBack = nullptr);

// The parameters' text form as the page scripts get it ("raw_input_params"): shown from a list, or made
// by the caller (for instance from several lists written one after another, without joining them).
struct ParamsText {
  ParamsText() : text("[]") {}
  ParamsText(const Params& params) : text(show(params)) {}  // NOLINT(google-explicit-constructor)
  explicit ParamsText(std::string shown) : text(std::move(shown)) {}
  std::string text;
};

// "scripts/process-page.lua" at "process", "scripts/printer.lua" at "printer", "scripts/chat.lua" at
// "whenever": (request URI, page URI, page or chat text, params) -> the new text.
ScriptResult<std::string> run_process_script(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                             const std::string& pageText, ParamsText params);
ScriptResult<std::string> run_printer_script(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                             const std::string& pageText, ParamsText params);
ScriptResult<std::string> run_chat_script(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                          const std::string& chatText, ParamsText params);
// "scripts/sendchat.lua" at "whenever": the answer text ("" to send the message on).
ScriptResult<std::string> run_sendchat_script(const RefType& ref, const Uri& requestUri,
                                              const Params& params);
// "scripts/sentchat.lua" at "whenever"; its results and failures are not looked at.
void run_sentchat_script(const RefType& ref, const std::string& text);
// "scripts/automate.lua" at "automate".
ScriptResult<std::string> run_automate_script(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                              const std::string& pageText, ParamsText params);
// The printer and automate scripts on a page the caller may give up: when the script hands the page back
// unchanged, the result is pageText moved out (no copy out of Lua); otherwise pageText is left as it was.
ScriptResult<std::string> run_printer_script(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                             std::string& pageText, ParamsText params);
ScriptResult<std::string> run_automate_script(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                              std::string& pageText, ParamsText params);
// "scripts/intercept.lua" at "intercept": (page text, URI of the page). A URL that does not parse is a
// failure of the call.
ScriptResult<std::pair<std::string, Uri>> run_intercept_script(const RefType& ref, const Uri& requestUri,
                                                               const Params& params,
                                                               const std::string& requestType);

}  // namespace tarnwick

/*
 * Answers a chat job on a copy of its context whose page functions fetch without running a page
 * script. chatHandler picks submitChat or relay by the requested path, and afterwards decides on
 * the chat script by the path the outcome carries. One PageOutcome travels through these steps,
 * and its page text is moved out at the end, so a step that reads the text has to come before
 * that.
 */
#include "proxy/chat.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/console.hpp"
#include "http/http.hpp"
#include "lua/run_script.hpp"
#include "proxy/answers.hpp"
#include "proxy/page_fetch.hpp"
#include "proxy/page_handler.hpp"
#include "proxy/standard_page_functions.hpp"

namespace tarnwick {

namespace {

bool pathIs(const Uri& uri, std::string_view path) { return uri.encoded_path() == path; }

PageRequest chatGetPage(const RefType& ref, const Uri& uri, const std::optional<Params>& params) {
  return startPageRequest(ref, uri, params, false);
}

// The request sent on unchanged (same path, query and form parameters) over the session's chat
// connection, through the context's processPage.
PageOutcome relay(const RefType& chatRef, const Uri& uri, const std::optional<Params>& params) {
  // The first call starts the request and gives back an action; the trailing () runs that action,
  // which waits for the page.
  return refProcessPage(chatRef)(chatRef, uri, params)();
}

// "/submitnewchat.php": the send script's own answer, or the message relayed and the sent-chat script
// run on the game server's answer.
PageOutcome submitChat(const RefType& chatRef, const Uri& uri, const std::optional<Params>& params) {
  ScriptResult<std::string> sent = run_sendchat_script(chatRef, uri, allParams(uri, params));
  if (auto* text = std::get_if<std::string>(&sent)) {
    // An empty text is no error: it falls through to the relay without a console line. A script
    // failure is printed and falls through too, so a failing script does not swallow the player's
    // message.
    if (!text->empty()) return PageOutcome{PageOutcome::Kind::okPage, std::move(*text), uri, {}};
  } else {
    consoleLine("sendchat error: " + scriptErrorText(std::get<ScriptFailure>(sent)));
  }
  PageOutcome relayed = relay(chatRef, uri, params);
  // What the call returns is dropped; the relayed outcome is what goes back to the caller.
  run_sentchat_script(chatRef, relayed.page);
  return relayed;
}

// The chat script's text for the new messages, or the fetched text when the script fails.
std::string chatMessagesBody(const RefType& chatRef, const Uri& uri, const std::optional<Params>& params,
                             PageOutcome& outcome) {
  ScriptResult<std::string> result =
      run_chat_script(chatRef, uri, outcome.uri, outcome.page, pageScriptParams(uri, outcome.uri, params));
  if (auto* text = std::get_if<std::string>(&result)) return std::move(*text);
  consoleLine("chat error: " + scriptErrorText(std::get<ScriptFailure>(result)));
  // Empties the caller's outcome, hence the non-const reference; outcome.page must not be read
  // after this function.
  return std::move(outcome.page);
}

}  // namespace

const Headers& chatAnswerHeaders() {
  static const Headers headers{{"Content-Type", "application/json; charset=UTF-8"},
                               {"Cache-Control", "no-cache"}};
  return headers;
}

const ProcessingRefStuff& chatProcessingStuff() {
  // The initializers are positional, so their order has to follow the members of
  // ProcessingRefStuff.
  static const ProcessingRefStuff stuff{fetchPageOnly, chatGetPage, startPageRequest, sessionStatusGetter,
                                        sessionStatusRetrieval};
  return stuff;
}

OutcomeAction fetchPageOnly(const RefType& ref, const Uri& uri, const std::optional<Params>& params) {
  // The request starts here, not when the action runs. Only the page action of the pair is kept.
  PageAction pageAction = refGetPage(ref)(ref, uri, params).first;
  // The closure owns the page action and holds no reference to ref, uri or params, so it may
  // outlive this call.
  return [pageAction = std::move(pageAction)] {
    PageTriple page = pageAction();
    return PageOutcome{PageOutcome::Kind::okPage, std::move(page.body), std::move(page.uri),
                       std::move(page.headers)};
  };
}

RefType chatContext(const RefType& ref) {
  RefType chatRef = ref;
  chatRef.processingstuffSlot = chatProcessingStuff();
  return chatRef;
}

HttpResponse chatHandler(const Uri& uri, const std::optional<Params>& params, const RefType& ref) {
  RefType chatRef = chatContext(ref);
  PageOutcome outcome =
      pathIs(uri, "/submitnewchat.php") ? submitChat(chatRef, uri, params) : relay(chatRef, uri, params);
  // Just one branch runs, so the page is moved out once, either here or inside chatMessagesBody.
  std::string body = pathIs(outcome.uri, "/newchatmessages.php")
                         ? chatMessagesBody(chatRef, uri, params, outcome)
                         : std::move(outcome.page);
  return make_response_with_headers(std::move(body), chatAnswerHeaders());
}

}  // namespace tarnwick

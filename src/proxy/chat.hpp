// Chat relaying: the handler of the chat paths "/favicon.ico", "/newchatmessages.php" and
// "/submitnewchat.php".
//
// chatHandler relays the request over the session's chat connection and lets three scripts take part, all
// at run level "whenever": "scripts/sendchat.lua" sees a message the player sends and may answer it
// itself (a non-empty text: nothing is sent to the game server); otherwise the message is relayed and
// "scripts/sentchat.lua" sees the game server's answer. "scripts/chat.lua" rewrites the answer of a page
// that ends on "/newchatmessages.php". Every answer is 200 with exactly the chat answer headers; the game
// server's headers are not passed on. Script errors are printed ("sendchat error: ", "chat error: ") and
// never reach the browser.
//
// Chat jobs run no state check: the context keeps the stateValid it came with (false from the request
// thread), its page functions are the chat set (no script, no page-load row), and its log lines go to the
// request's log channel (drained for chat paths) except the HTTP timing line.
//
// Called on the request thread of each chat job; several may run at once, also for one session.
// Throws: failures of the relay (ConnectionException, the page request's own failures) and of a script
// call itself (an unreadable script file, an instance set-up that throws) pass on; the request thread
// answers 500.
#pragma once

#include <optional>

#include "core/http_types.hpp"
#include "core/util_types.hpp"

namespace tarnwick {

// ("Content-Type", "application/json; charset=UTF-8"), ("Cache-Control", "no-cache").
const Headers& chatAnswerHeaders();

// The chat set of page functions: processPage fetchPageOnly, getPage startPageRequest without status
// retrieval, rawGetPage startPageRequest, statusGetter sessionStatusGetter, statusRetrieval
// sessionStatusRetrieval.
const ProcessingRefStuff& chatProcessingStuff();

// Starts the request through the context's getPage; the action waits for the page and gives it as an
// okPage (page, page URI, headers). Runs no script and writes no row.
// Requires: the context has its processing functions and session.
OutcomeAction fetchPageOnly(const RefType& ref, const Uri& uri, const std::optional<Params>& params);

// A copy of the job's context with the chat set as its page functions; nothing else changed.
RefType chatContext(const RefType& ref);

// The chat job's answer; see the file comment. Requires: the context has its session (otherstuff).
HttpResponse chatHandler(const Uri& uri, const std::optional<Params>& params, const RefType& ref);

}  // namespace tarnwick

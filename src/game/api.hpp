// The game's JSON interface "/api.php": the character's status and inventory, the character facts parsed
// from them (ApiInfo), and one item's description.
//
// Every request goes through the session's checked raw getters (http/http_checked.hpp), so a logged-out
// or maintenance answer raises NotLoggedInException and an answer from another path UrlMismatchException;
// a network failure raises HttpRequestException. A status or item answer that is not JSON prints the
// framed answer text and raises ApiPageException.
//
// ApiInfo is an immutable value and may be shared between threads; its fields are read from the status
// object when they are used, so a field that cannot be read raises InternalError at that use, not when
// the ApiInfo is made. The context functions may be called from any request thread.
//
// This header also offers the player and character-pane look-ups of game/info.hpp.
#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util_types.hpp"
#include "game/info.hpp"
#include "http/http_checked.hpp"

namespace tarnwick {

// The character facts of the status object of a status+inventory answer.
class ApiInfo {
 public:
  // "name"
  std::string charname() const;
  // "turnsplayed"
  long long turnsplayed() const;
  // "ascensions" + 1: the number of the current ascension.
  long long ascension() const;
  // "daysthisrun"
  long long daysthisrun() const;
  // "pwd": the session's form token.
  std::string pwd() const;

 private:
  friend ApiInfo parseApiInfo(std::string_view statusText);
  struct Parsed;
  explicit ApiInfo(std::shared_ptr<const Parsed> parsed) : parsed_(std::move(parsed)) {}
  long long number(const char* key) const;
  std::string text(const char* key) const;

  std::shared_ptr<const Parsed> parsed_;
};

// Fetches the status+inventory answer with the checked raw getter and gives it unchanged when it is JSON.
std::string getStatus(const RefType& ref);
// Requests the same answer without waiting for it: done gets the status text, or the failure getStatus
// would raise, on the thread that completes the request (the connection's reader for a plain answer, so
// done must not block). Uses the session's channel itself, not the context's rawGetPage.
void requestStatus(const RefType& ref, CheckedPageDone done);

// Pure; never throws. A text that is not a JSON object with a "status" object fails at the first use of
// a field. Numbers: a JSON number rounds to the nearest integer (ties to even), a JSON string reads as a
// decimal integer, null is 0; anything else is InternalError "Error parsing API number " + key. Texts: a
// JSON string, otherwise InternalError "Error parsing API text " + key.
ApiInfo parseApiInfo(std::string_view statusText);

// parseApiInfo of the session's current status text (waits for the last status retrieval).
ApiInfo getApiInfo(const RefType& ref);

// The "status" / "inventory" member of the session's status text. UserError when the text is not a JSON
// object; InternalError when the member is missing.
boost::json::value getCharStatusObj(const RefType& ref);
boost::json::value getInventoryObj(const RefType& ref);

// (item id, count) of every inventory member in the answer's order; names and values (JSON strings) read
// with read_e, whose UserError passes on. A value that is not a JSON string is InternalError.
std::vector<std::pair<long long, long long>> getInventoryCounts(const RefType& ref);

// Starts the item request at once; the action waits for it and gives the item's JSON text.
std::function<std::string()> getApiItemInfo(const RefType& ref, long long itemId);

}  // namespace tarnwick

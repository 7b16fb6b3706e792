// The checked page getters: fetch a path of the game through the context's page functions and give the
// page body only when the page came from the path asked for.
//
// After the fetch the path of the page's final URI is compared with the path of the requested text (query
// strings are not compared). A final path "/maint.php" or "/login.php" raises NotLoggedInException; any
// other path prints "got uri: " + final URI + " when raw-getting " + requested text and raises
// UrlMismatchException. Failures of the fetch itself pass on unchanged. Nothing is retried.
//
// May be called from any request thread. Requires: the context's processingstuff is set.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <variant>

#include "core/util_types.hpp"

namespace tarnwick {

// The requested text must parse as a URI reference (mkUri's UserError otherwise).

// getPage of the context (logged, status retrieval on), no parameters.
std::string getPageChecked(const RefType& ref, const std::string& path);
// getPage of the context with the pairs as a POST body.
std::string postPageChecked(const RefType& ref, const std::string& path, const Params& params);
// rawGetPage of the context without status retrieval, no parameters.
std::string rawGetPageChecked(const RefType& ref, const std::string& path);
// Starts rawGetPage as rawGetPageChecked does and returns at once an action that waits for the page,
// checks it and gives its body. The action may be run more than once.
std::function<std::string()> startRawGetPageChecked(const RefType& ref, const std::string& path);

// The checked body, or the failure.
using CheckedPageDone = std::function<void(std::variant<std::exception_ptr, std::string>&&)>;
// Requests the path on the session's channel itself (requestPage: no status retrieval; not through the
// context's rawGetPage) and hands the checked body, or the failure, to done on the thread that completes
// the request (the connection's reader for a plain answer, so done must not block).
void requestPageChecked(const RefType& ref, const std::string& path, CheckedPageDone done);

}  // namespace tarnwick

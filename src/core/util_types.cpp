/*
 * Gives checked access to the parts of a RefType and builds the exceptions and their texts. The
 * slots and the state are tested before use, and a missing one throws InternalError. Status calls
 * go through runStatusGetter, which returns an action that its callers then run. The connection
 * exception functions return a value and leave the throwing to the caller. Both exception text
 * functions end in currentExceptionText, which sorts by type.
 */
#include "core/util_types.hpp"

#include "core/show.hpp"

namespace tarnwick {

const ProcessingRefStuff& RefType::processingstuff() const {
  if (!processingstuffSlot) throw InternalError("processingstuff read before it was set");
  return *processingstuffSlot;
}

const OtherRefStuff& RefType::otherstuff() const {
  if (!otherstuffSlot) throw InternalError("otherstuff read in a context without a session");
  return *otherstuffSlot;
}

std::function<StatusPair()> runStatusGetter(const RefType& ref, const std::string& label) {
  return ref.processingstuff().statusGetter(ref, label);
}

// The second pair of parentheses runs the action; without it the status would not be fetched.
std::string readstatus(const RefType& ref) { return runStatusGetter(ref, "readstatus")().first; }

void waitForStatus(const RefType& ref, const std::string& label) { runStatusGetter(ref, label)(); }

Cell<std::optional<LoadedState>>& getStateRef(const RefType& ref) {
  // Tested before the session data is touched, so an invalid state is reported as such.
  if (!ref.stateValid) throw InternalError("Invalid state while trying to read");
  return *refSessionData(ref).stateRef;
}

// The base is built before message_, so showString reads the message before it is moved away.
InternalError::InternalError(std::string message)
    : TarnwickError("InternalError " + showString(message)), message_(std::move(message)) {}

UserError::UserError(std::string message)
    : TarnwickError("user error (" + message + ")"), message_(std::move(message)) {}

ConnectionException UrlMismatchException(const std::string& requested, const Uri& received) {
  return {ConnectionException::Kind::UrlMismatch,
          "Error loading URL: " + requested + ", received: " + showUri(received)};
}

ConnectionException NotLoggedInException() {
  return {ConnectionException::Kind::NotLoggedIn, "Not logged in"};
}

ConnectionException ApiPageException(const std::string& page) {
  return {ConnectionException::Kind::ApiPage, "Error loading API, page returned: " + page};
}

// Only the path enters the text: for "/p?x=1" it shows "/p", without host or query.
ConnectionException HttpRequestException(const Uri& uri, std::exception_ptr caught) {
  return {ConnectionException::Kind::HttpRequest, "Network connection error while loading " +
                                                      std::string(uri.encoded_path()) +
                                                      " (exception: " + exceptionText(caught) + ")"};
}

ConnectionException StateException() { return {ConnectionException::Kind::State, "Error loading state"}; }

// An exception_ptr does not show its type, so it is rethrown and examined in the handler.
std::string exceptionText(const std::exception_ptr& e) {
  if (!e) return "no exception";
  try {
    std::rethrow_exception(e);
  } catch (...) {
    return currentExceptionText();
  }
}

// Call only while an exception is being handled: a bare throw with none active ends the program.
// TarnwickError is caught first so that its textForm() is preferred to a plain what().
std::string currentExceptionText() {
  try {
    throw;
  } catch (const TarnwickError& e) {
    return e.textForm();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace tarnwick

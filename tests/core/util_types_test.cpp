#include "core/util_types.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/util.hpp"

namespace tarnwick {
namespace {

TEST(Exceptions, TextForms) {
  EXPECT_STREQ(NotLoggedInException().what(), "Not logged in");
  EXPECT_EQ(StateException().textForm(), "Error loading state");
  EXPECT_EQ(ApiPageException("<html>").textForm(), "Error loading API, page returned: <html>");
  EXPECT_EQ(UserError("bad").textForm(), "user error (bad)");
  EXPECT_EQ(UrlMismatchException("/main.php", mkUri("http://u:pw@h/login.php?x=1")).textForm(),
            "Error loading URL: /main.php, received: http://u:...@h/login.php?x=1");
  auto caught = std::make_exception_ptr(std::runtime_error("connection reset"));
  EXPECT_EQ(HttpRequestException(mkUri("http://h/api.php?what=status"), caught).textForm(),
            "Network connection error while loading /api.php (exception: connection reset)");
}

TEST(Exceptions, TextOfAnyCaughtException) {
  EXPECT_EQ(exceptionText(std::make_exception_ptr(InternalError("x"))), "InternalError \"x\"");
  EXPECT_EQ(exceptionText(std::make_exception_ptr(std::out_of_range("range"))), "range");
  EXPECT_EQ(exceptionText(std::make_exception_ptr(42)), "unknown exception");
  try {
    throw UserError("m");
  } catch (...) {
    EXPECT_EQ(currentExceptionText(), "user error (m)");
  }
}

TEST(RefType, UnsetProcessingStuffFails) {
  RefType ref;
  EXPECT_THROW(ref.processingstuff(), InternalError);
  EXPECT_THROW(getStateRef(ref), InternalError);
  EXPECT_THROW(readstatus(ref), InternalError);
}

TEST(RefType, CopiesShareCellsButNotFields) {
  RefType ref;
  OtherRefStuff other;
  other.sessionData.stateRef = std::make_shared<Cell<std::optional<LoadedState>>>();
  ref.otherstuffSlot = other;
  try {
    getStateRef(ref);
    FAIL() << "state read before the state check";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "InternalError \"Invalid state while trying to read\"");
  }
  RefType checked = ref;
  checked.stateValid = true;
  EXPECT_FALSE(canReadState(ref));
  EXPECT_TRUE(canReadState(checked));
  LoadedState state{StateKey{"char", 3, 5, "id"}, StateMaps{}};
  state.second.day["x"] = "1";
  getStateRef(checked).write(state);
  EXPECT_EQ(refSessionData(ref).stateRef->read(), state);  // seen through the earlier copy
}

}  // namespace
}  // namespace tarnwick

#include "core/util_types.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(Exceptions, TextForms) {
  EXPECT_STREQ(NotLoggedInException().what(), "Not logged in");
  EXPECT_EQ(StateException().textForm(), "Error loading state");
  EXPECT_EQ(ApiPageException("<html>").textForm(), "Error loading API, page returned: <html>");
  EXPECT_EQ(UserError("bad").textForm(), "user error (bad)");
}

TEST(RefType, UnsetProcessingStuffFails) {
  RefType ref;
  EXPECT_THROW(ref.processingstuff(), InternalError);
  EXPECT_THROW(getStateRef(ref), InternalError);
}

}  // namespace
}  // namespace tarnwick

// What an action prints on standard output, for tests of console lines. A failure of the action ends the
// capture and passes on. Not for actions that print from other threads after they return.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::test {

template <typename F>
std::string printedBy(F&& action) {
  testing::internal::CaptureStdout();
  try {
    action();
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

}  // namespace tarnwick::test

// What a program's main does with an exception nothing else caught.
#include "link/main_guard.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace velmar {
namespace {

// Code 3 differs from both 0 and 70, so a fixed result could not pass; stderr must stay empty.
TEST(MainGuard, PassesTheBodysExitCodeThrough) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(GuardMain("prog", [] { return 3; }), 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(MainGuard, EndsAnUncaughtExceptionWithOneLineAndExitSoftware) {
  // The runtime_error has a what() text to print, while the thrown int has none and so gets the
  // line without a detail. Both end with 70, the EX_SOFTWARE value of sysexits.h.
  const struct {
    int (*body)();
    const char* line;
  } cases[] = {
      {[]() -> int { throw std::runtime_error("disk on fire"); },
       "prog: unexpected error: disk on fire\n"},
      {[]() -> int { throw 42; }, "prog: unexpected error\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(GuardMain("prog", c.body), 70);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
}

}  // namespace
}  // namespace velmar

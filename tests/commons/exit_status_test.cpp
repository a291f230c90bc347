/*
 * Runs invariant_failure in a death test and checks that it prints exactly one line, "internal
 * error: " and then the reason, and exits with kExitInvariant, which is pinned at 101.
 */
#include <gtest/gtest.h>

#include "commons/exit_status.hpp"

namespace trovane::commons {
namespace {

TEST(ExitStatusDeathTest, BrokenInvariantIsReportedAndEndsWithTheFaultStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(invariant_failure("entered unreachable code: handled before runtime startup"),
              ::testing::ExitedWithCode(kExitInvariant),
              "^internal error: entered unreachable code: handled before runtime startup\n$");
  EXPECT_EQ(kExitInvariant, 101);
}

}  // namespace
}  // namespace trovane::commons

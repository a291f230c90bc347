/*
 * Checks that `trovane version` exits with status 0 and prints exactly one name-and-version line.
 */
#include <gtest/gtest.h>

#include "support/binary.hpp"

namespace trovane::testing {
namespace {

TEST(Version, PrintsProgramAndVersion) {
  auto r = run_trovane({"version"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "trovane 1.0.1+04bd3641\n");
}

}  // namespace
}  // namespace trovane::testing

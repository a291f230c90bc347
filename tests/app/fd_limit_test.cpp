#include <gtest/gtest.h>

#include <sys/resource.h>

#include "app/fd_limit.hpp"

namespace trovane::app {
namespace {

TEST(RaiseFdLimit, LiftsTheSoftLimitToTheHardLimit) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered{lim.rlim_max / 2, lim.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  auto raised = raise_fd_limit();
  EXPECT_EQ(raised.soft, lim.rlim_max);
  EXPECT_EQ(raised.hard, lim.rlim_max);
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(lim.rlim_cur, lim.rlim_max);

  auto again = raise_fd_limit();  // already at the maximum: nothing changes
  EXPECT_EQ(again.soft, raised.soft);
  EXPECT_EQ(again.hard, raised.hard);
}

}  // namespace
}  // namespace trovane::app

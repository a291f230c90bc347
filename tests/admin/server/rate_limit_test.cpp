/*
 * Tests the admin rate limiter: fixed one-minute windows per key, in which refused calls still
 * count, and the pruning of stale keys once many are held.
 */
#include "admin/server/rate_limit.hpp"

#include <gtest/gtest.h>

namespace trovane::admin::server {
namespace {

using namespace std::chrono_literals;
// Every check is made at an offset from one fixed time point, so window edges fall at exact, known
// seconds.
const AdminRateLimiter::TimePoint t0{std::chrono::hours(1)};

TEST(AdminRateLimiter, FourthRequestInAWindowIsRefusedAndTheNextWindowStartsAtOne) {
  AdminRateLimiter limiter;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.check("peer:127.0.0.1", t0 + 1s * i, 3));
  // Still inside the window opened at t0, so with a limit of 3 this fourth call is refused.
  EXPECT_FALSE(limiter.check("peer:127.0.0.1", t0 + 59s, 3));
  // Refused requests count and do not move the window.
  EXPECT_FALSE(limiter.check("peer:127.0.0.1", t0 + 59s, 3));
  // At 60s the window from t0 has ended; this call opens a new one and counts as its first, so
  // 60s, 61s and 62s pass and 63s is refused.
  EXPECT_TRUE(limiter.check("peer:127.0.0.1", t0 + 60s, 3));
  EXPECT_TRUE(limiter.check("peer:127.0.0.1", t0 + 61s, 3));
  EXPECT_TRUE(limiter.check("peer:127.0.0.1", t0 + 62s, 3));
  EXPECT_FALSE(limiter.check("peer:127.0.0.1", t0 + 63s, 3));
  // Keys are independent.
  EXPECT_TRUE(limiter.check(peer_rate_key("::1"), t0 + 63s, 3));
}

TEST(AdminRateLimiter, StaleWindowsArePrunedOnceTheMapIsLarge) {
  AdminRateLimiter limiter;
  // 1100 keys, each with one call at t0.
  for (int i = 0; i < 1100; ++i) limiter.check("peer:" + std::to_string(i), t0, 5);
  EXPECT_EQ(limiter.key_count(), 1100u);
  // At 61s every one of the 1100 windows is stale, so this check prunes them all and only
  // "peer:new" remains.
  limiter.check("peer:new", t0 + 61s, 5);
  EXPECT_EQ(limiter.key_count(), 1u);
}

}  // namespace
}  // namespace trovane::admin::server

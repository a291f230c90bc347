/*
 * Tests TokenBucket with explicit time points: each call first refills the bucket by the elapsed
 * time times the rate, capped at capacity, and only then takes or reserves a token.
 */
#include "runtime/token_bucket.hpp"

#include <gtest/gtest.h>

namespace trovane::runtime {
namespace {

using namespace std::chrono_literals;

TEST(TokenBucket, RefillsByElapsedTimeUpToCapacityAndRefusesBelowOneToken) {
  const runtime::TokenBucket::TimePoint t0{};
  // Capacity 3 and 0.2 tokens per second; 4s later the refill adds 4 × 0.2 = 0.8.
  runtime::TokenBucket bucket(3, 0.2, t0);  // a control session's bucket
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.try_take(t0)) << i;
  EXPECT_FALSE(bucket.try_take(t0));
  EXPECT_DOUBLE_EQ(bucket.tokens(), 0.0) << "a refused take subtracts nothing";

  EXPECT_FALSE(bucket.try_take(t0 + 4s)) << "0.8 tokens are not one";
  EXPECT_DOUBLE_EQ(bucket.tokens(), 0.8);
  EXPECT_EQ(bucket.last_refill(), t0 + 4s) << "the refill happens even when the take fails";
  EXPECT_TRUE(bucket.try_take(t0 + 5s));
  EXPECT_NEAR(bucket.tokens(), 0.0, 1e-9);

  // An hour refills far past 3 tokens but stops at 3, and the take leaves 2.
  EXPECT_TRUE(bucket.try_take(t0 + 1h));
  EXPECT_DOUBLE_EQ(bucket.tokens(), 2.0) << "refill stops at capacity";
}

TEST(TokenBucket, AnInstantBeforeTheLastRefillAddsNothing) {
  const runtime::TokenBucket::TimePoint t0 = runtime::TokenBucket::TimePoint{} + 10s;
  runtime::TokenBucket bucket(1, 50, t0);
  EXPECT_TRUE(bucket.try_take(t0));
  // An earlier instant adds no tokens and does not move last_refill back.
  EXPECT_FALSE(bucket.try_take(t0 - 5s));
  EXPECT_EQ(bucket.last_refill(), t0);
  // At 50 tokens per second, 20ms refills exactly one token.
  EXPECT_TRUE(bucket.try_take(t0 + 20ms));
}

TEST(TokenBucket, ReservationsQueueBehindEachOtherAndHoldOffTakes) {
  const runtime::TokenBucket::TimePoint t0 = runtime::TokenBucket::TimePoint{} + 10s;
  // Paid at `at`, give or take the rounding of the refill arithmetic.
  const auto paid_at = [](runtime::TokenBucket::TimePoint got, runtime::TokenBucket::TimePoint at) {
    return got >= at - 1us && got <= at + 1us;
  };
  // It starts with 2 tokens; the reservation and the take at t0 use both.
  runtime::TokenBucket bucket(2, 50, t0);
  EXPECT_EQ(bucket.reserve(t0), t0) << "a whole token is there";
  EXPECT_TRUE(bucket.try_take(t0));
  // The bucket is empty, so the next token arrives 1/50 s = 20ms later.
  EXPECT_TRUE(paid_at(bucket.reserve(t0), t0 + 20ms));
  // The first reservation already claims the token due at 20ms, so this one is paid at 40ms, not
  // 30ms.
  EXPECT_TRUE(paid_at(bucket.reserve(t0 + 10ms), t0 + 40ms)) << "the second reservation comes after the first";
  EXPECT_FALSE(bucket.try_take(t0 + 39ms)) << "nothing is left for others before the reservations are paid";
  // After a second the refill reaches the capacity of 2; the reservation takes one at once and
  // leaves 1.0.
  EXPECT_EQ(bucket.reserve(t0 + 1s), t0 + 1s) << "a full bucket again";
  EXPECT_DOUBLE_EQ(bucket.tokens(), 1.0);
}

}  // namespace
}  // namespace trovane::runtime

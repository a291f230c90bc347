/*
 * Tests ManualClock and the system clock from coroutines on a Runtime's executor. Since the
 * sleepers resume elsewhere than the test's thread, wait_for spins until the expected state
 * appears. The cases check that a manual sleep wakes only once advanced time reaches its deadline,
 * that wall time follows advances and can be set alone, that cancelling a sleep removes its
 * sleeper, and that a past deadline completes at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <thread>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace trovane::runtime {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;

// Polls (without measuring time) until `pred` holds; ctest's timeout guards a hang.
template <typename Pred>
void wait_for(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

TEST(ManualClock, SleepersWakeOnlyWhenTimeReachesTheirDeadline) {
  Runtime rt{2, 2};
  auto clock = std::make_shared<ManualClock>();
  std::atomic<int> woke_short{0}, woke_long{0};
  auto ex = rt.executor();
  asio::co_spawn(ex, [&, clock]() -> asio::awaitable<void> {
    co_await clock->sleep_for(90s);
    woke_short = 1;
  }, asio::detached);
  asio::co_spawn(ex, [&, clock]() -> asio::awaitable<void> {
    co_await clock->sleep_for(600s);
    woke_long = 1;
  }, asio::detached);
  // Both sleeps must be registered before the first advance, or time advanced earlier would not
  // count toward their deadlines.
  wait_for([&] { return clock->sleepers() == 2; });

  clock->advance(89s);
  EXPECT_EQ(clock->sleepers(), 2u) << "89 s is short of the 90 s deadline";
  clock->advance(1s);
  wait_for([&] { return woke_short.load() == 1; });
  EXPECT_EQ(woke_long.load(), 0);
  // The long sleeper started with 600s to go. 89 + 1 + 510 = 600 brings it to its deadline.
  clock->advance(510s);
  wait_for([&] { return woke_long.load() == 1; });
  EXPECT_EQ(clock->sleepers(), 0u);
}

TEST(ManualClock, WallTimeFollowsAdvancesAndCanBeSetAlone) {
  // Wall time starts at 1000 seconds.
  ManualClock clock(Clock::WallTime(std::chrono::seconds(1'000)));
  auto steady = clock.steady_now();
  EXPECT_EQ(clock.unix_seconds(), 1'000u);
  clock.advance(600s);
  EXPECT_EQ(clock.unix_seconds(), 1'600u);
  EXPECT_EQ(clock.steady_now() - steady, 600s);
  clock.set_wall(Clock::WallTime(std::chrono::seconds(5)));
  EXPECT_EQ(clock.unix_seconds(), 5u);
  EXPECT_EQ(clock.steady_now() - steady, 600s) << "a wall step never moves steady time";
}

TEST(ManualClock, ACancelledSleepLeavesNoSleeperBehind) {
  Runtime rt{2, 2};
  auto clock = std::make_shared<ManualClock>();
  // The clock is passed as a coroutine parameter, which is copied into the frame. A capture would
  // stay in the temporary lambda object, which is gone once the call returns.
  bool first_won = rt.block_on([](std::shared_ptr<ManualClock> clock) -> asio::awaitable<bool> {
    // The real timer wins; the manual sleep is cancelled by the operator.
    auto r = co_await (sleep_for(1ms) || clock->sleep_for(3600s));
    co_return r.index() == 0;
  }(clock));
  EXPECT_TRUE(first_won);
  // The `||` operator cancelled the hour-long manual sleep, and that cancellation removed its
  // sleeper.
  EXPECT_EQ(clock->sleepers(), 0u);
}

TEST(SystemClock, ADeadlineInThePastCompletesAtOnce) {
  Runtime rt{1, 1};
  auto clock = system_clock();
  rt.block_on([](std::shared_ptr<Clock> clock) -> asio::awaitable<void> {
    // The deadline lies a second before the current steady time, so the sleep must complete
    // without waiting.
    co_await clock->sleep_until(clock->steady_now() - 1s);
  }(clock));
  EXPECT_GT(clock->unix_seconds(), 1'600'000'000u);
}

}  // namespace
}  // namespace trovane::runtime

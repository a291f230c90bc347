/*
 * Tests wait_any, which suspends a coroutine until one of its wake sources (a channel receiver, a
 * shutdown token) is ready or the clock reaches a deadline. Each ending must leave no alarm
 * behind, and ManualClock::sleepers() counts the alarms still parked. The WaitAny fixture runs one
 * wait at a time on a single-threaded io_context that settle() drives until nothing more can run,
 * so every step is deterministic. The outcome string records whether the wait woke or threw. Other
 * tests cover WaitQueue watches, a clock with only sleep_until, the system clock, and items sent
 * from another thread while two threads run a strand.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/shutdown_token.hpp"
#include "runtime/wait_any.hpp"

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace trovane::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A clock that has only sleep_until, as a clock written for a test would: its alarms are
// coroutines asleep in it.
class SleepOnlyClock final : public Clock {
 public:
  // Time readings and sleeps all go to the inner ManualClock, so tests move this clock with
  // inner.advance() and count its alarms with inner.sleepers().
  SteadyTime steady_now() const override { return inner.steady_now(); }
  WallTime wall_now() const override { return inner.wall_now(); }
  asio::awaitable<void> sleep_until(SteadyTime deadline) override { co_await inner.sleep_until(deadline); }
  ManualClock inner;
};

// One thread, driven step by step: after `settle()` every task has run as far as it can.
class WaitAny : public ::testing::Test {
 public:
  // poll() runs every ready handler without blocking and returns once none is left, which leaves
  // the context stopped; restart() must come first or a second settle() would run nothing.
  void settle() {
    ctx.restart();
    ctx.poll();
  }

  // Starts one wait on the queue, the token and `deadline`; `outcome` says how it ended.
  void start_wait(Clock& clock, Clock::SteadyTime deadline) {
    // The coroutine captures the fixture and the clock by reference and the deadline by value, so
    // both must outlive it; binding cancel's slot lets cancel.emit() reach the suspended wait.
    asio::co_spawn(
        ctx,
        [&, deadline]() -> asio::awaitable<void> {
          try {
            auto wait = wait_any(clock, deadline, rx.wake_source(), token.wake_source());
            co_await std::move(wait);
            outcome = "woke";
          } catch (const boost::system::system_error& e) {
            // An aborted wait gives "aborted"; any other error keeps its text so that a failing
            // expectation shows it.
            outcome = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
          }
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  }

  asio::io_context ctx;
  Sender<int> tx;
  Receiver<int> rx;
  ShutdownToken token;
  asio::cancellation_signal cancel;
  std::optional<std::string> outcome;

  void SetUp() override { std::tie(tx, rx) = make_channel<int>(2); }
};

TEST_F(WaitAny, EndsOnWhicheverSourceComesFirstAndTakesBackTheAlarm) {
  struct Case {
    std::string name;
    std::function<void(WaitAny&, ManualClock&)> fire;
  };
  const Case cases[] = {
      {"an item queued", [](WaitAny& t, ManualClock&) { (void)t.tx.try_send(1); }},
      {"the channel closing", [](WaitAny& t, ManualClock&) { t.tx = Sender<int>(); }},
      {"the token cancelled", [](WaitAny& t, ManualClock&) { t.token.cancel(); }},
      {"the deadline", [](WaitAny&, ManualClock& clock) { clock.advance(90s); }},
  };
  // Each case gets a fresh clock, channel and token, so a channel closed or a token cancelled by
  // one case cannot end the next case's wait at once.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    outcome.reset();
    std::tie(tx, rx) = make_channel<int>(2);
    token = ShutdownToken();
    // The deadline is 90 s away: after 89 s, 1 s remains, and fire() must end the wait from there;
    // the deadline case advances 90 s more, 179 s in all.
    start_wait(clock, clock.steady_now() + 90s);
    settle();
    ASSERT_FALSE(outcome) << "nothing is ready yet";
    EXPECT_EQ(clock.sleepers(), 1u) << "the wait keeps one alarm";
    clock.advance(89s);
    settle();
    ASSERT_FALSE(outcome) << "89 s is short of the deadline";
    c.fire(*this, clock);
    settle();
    EXPECT_EQ(outcome, "woke");
    EXPECT_EQ(clock.sleepers(), 0u) << "the alarm is dropped once the wait ended";
  }
}

TEST_F(WaitAny, ASourceReadyAtTheStartEndsTheWaitWithoutAnAlarm) {
  ManualClock clock;
  (void)tx.try_send(7);
  // The item is queued before the wait starts, so the wait ends on its first check and never parks
  // an alarm.
  start_wait(clock, clock.steady_now() + 90s);
  settle();
  EXPECT_EQ(outcome, "woke");
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_EQ(rx.try_recv(), 7) << "waiting takes nothing";

  outcome.reset();
  // A deadline equal to now counts as already reached.
  start_wait(clock, clock.steady_now());
  settle();
  EXPECT_EQ(outcome, "woke") << "a deadline already reached ends it too";
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(WaitAny, CancelledByTheAwaitingSideItThrowsAndLeavesNothingParked) {
  ManualClock clock;
  start_wait(clock, clock.steady_now() + 90s);
  settle();
  ASSERT_EQ(clock.sleepers(), 1u);
  // Terminal cancellation through the slot bound in start_wait makes the wait throw
  // operation_aborted, which start_wait records as "aborted".
  cancel.emit(asio::cancellation_type::terminal);
  settle();
  EXPECT_EQ(outcome, "aborted");
  EXPECT_EQ(clock.sleepers(), 0u);
  // What fires later finds no waiter from the ended wait.
  (void)tx.try_send(1);
  token.cancel();
  clock.advance(90s);
  settle();
  EXPECT_EQ(outcome, "aborted");
}

TEST_F(WaitAny, ADeferrableItemWakesOnlyAReceiverThatDoesNotDeferIt) {
  // A merge function that always refuses makes try_merge_or_send queue each item as its own.
  const auto never_merges = [](int&, int&) { return false; };
  struct Case {
    std::string name;
    bool deferred;
    SendWake wake;
    bool wakes;
  };
  // Only a deferrable item sent to a receiver that defers its wakes leaves the wait asleep; an
  // ordinary item, or a receiver that does not defer, wakes it.
  const Case cases[] = {
      {"deferrable item, receiver defers", true, SendWake::Deferrable, false},
      {"ordinary item, receiver defers", true, SendWake::Now, true},
      {"deferrable item, receiver does not defer", false, SendWake::Deferrable, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    outcome.reset();
    std::tie(tx, rx) = make_channel<int>(2);
    rx.defer_wakes(c.deferred);
    start_wait(clock, clock.steady_now() + 90s);
    settle();
    ASSERT_FALSE(outcome);
    ASSERT_EQ(tx.try_merge_or_send(1, never_merges, c.wake), TrySendResult::Sent);
    settle();
    EXPECT_EQ(outcome.has_value(), c.wakes);
    // A deferred item is taken with whatever wakes the receiver next: here its deadline.
    clock.advance(90s);
    settle();
    EXPECT_EQ(outcome, "woke");
    EXPECT_EQ(rx.try_recv(), 1);
  }
}

TEST_F(WaitAny, ADeferredItemAlreadyQueuedEndsTheWaitAtOnce) {
  ManualClock clock;
  rx.defer_wakes(true);
  ASSERT_EQ(tx.try_merge_or_send(4, [](int&, int&) { return false; }, SendWake::Deferrable), TrySendResult::Sent);
  // The deferrable item is already queued when the wait starts, so the wait's first check finds
  // it.
  start_wait(clock, clock.steady_now() + 90s);
  settle();
  EXPECT_EQ(outcome, "woke") << "deferring holds back the wake-up, not the item";
  EXPECT_EQ(clock.sleepers(), 0u);

  // Deferring ends: the next deferrable item wakes the receiver again.
  EXPECT_EQ(rx.try_recv(), 4);
  rx.defer_wakes(false);
  outcome.reset();
  start_wait(clock, clock.steady_now() + 90s);
  settle();
  ASSERT_FALSE(outcome);
  ASSERT_EQ(tx.try_merge_or_send(5, [](int&, int&) { return false; }, SendWake::Deferrable), TrySendResult::Sent);
  settle();
  EXPECT_EQ(outcome, "woke");
}

TEST(WaitQueueWatch, ADroppedWatchIsNeverCalledAndAReadyQueueParksNone) {
  WaitQueue queue;
  int calls = 0;
  // watch() takes a readiness check and a callback; when the check already holds, it returns an
  // empty handle and parks nothing.
  EXPECT_FALSE(queue.watch([] { return true; }, [&] { ++calls; })) << "ready now: nothing parked";
  auto kept = queue.watch([] { return false; }, [&] { ++calls; });
  auto dropped = queue.watch([] { return false; }, [&] { calls += 100; });
  ASSERT_TRUE(kept && dropped);
  // Resetting the handle withdraws its watch, leaving only kept; the second notify_all finds that
  // one already used, so calls ends at 1, not 2 or 101.
  dropped.reset();
  queue.notify_all();
  queue.notify_all();
  EXPECT_EQ(calls, 1) << "a watch is called by one notify, once; a dropped one never";
}

TEST(WaitAnyClocks, AClockWithOnlySleepUntilAndTheSystemClockWakeAtTheirDeadline) {
  asio::io_context ctx;
  SleepOnlyClock sleepy;
  std::optional<std::string> sleepy_outcome, system_outcome;
  ShutdownToken token;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto wait = wait_any(sleepy, sleepy.steady_now() + 480s, token.wake_source());
        co_await std::move(wait);
        sleepy_outcome = "woke";
      },
      asio::detached);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        // A deadline of now on the system clock ends this wait in the first poll, while the other
        // wait sleeps until 480 s pass on the manual clock.
        auto wait = wait_any(*system_clock(), system_clock()->steady_now(), token.wake_source());
        co_await std::move(wait);
        system_outcome = "woke";
      },
      asio::detached);
  ctx.poll();
  // The restart lets the later poll run the handlers that advance() makes ready.
  ctx.restart();
  EXPECT_EQ(system_outcome, "woke");
  EXPECT_FALSE(sleepy_outcome);
  EXPECT_EQ(sleepy.inner.sleepers(), 1u);
  sleepy.inner.advance(480s);
  ctx.poll();
  EXPECT_EQ(sleepy_outcome, "woke");
  EXPECT_EQ(sleepy.inner.sleepers(), 0u);
}

TEST(WaitAnyClocks, AWaitWokenFirstByAQueueCancelsTheSleepingAlarm) {
  asio::io_context ctx;
  SleepOnlyClock sleepy;
  ShutdownToken token;
  bool woke = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto wait = wait_any(sleepy, sleepy.steady_now() + 480s, token.wake_source());
        co_await std::move(wait);
        woke = true;
      },
      asio::detached);
  ctx.poll();
  ctx.restart();
  ASSERT_EQ(sleepy.inner.sleepers(), 1u);
  // The token ends the wait before its 480 s, so the coroutine sleeping in sleep_until must be
  // cancelled rather than left parked.
  token.cancel();
  ctx.poll();
  EXPECT_TRUE(woke);
  EXPECT_EQ(sleepy.inner.sleepers(), 0u) << "the alarm's sleeping coroutine was cancelled";
}

// Items sent from other threads while the receiver waits on a strand: every item is seen, whatever
// the interleaving of a wake-up with the wait's own setup and takedown.
TEST(WaitAnyThreads, ItemsFromOtherThreadsAreNeverMissed) {
  constexpr int kItems = 2000;
  asio::io_context ctx;
  auto [tx, rx] = make_channel<int>(4);
  ShutdownToken token;
  ManualClock clock;
  int received = 0;
  // The receiver drains everything queued before each wait, so one wake-up that covers several
  // items loses none of them; the strand keeps the coroutine on one thread at a time.
  asio::co_spawn(
      asio::make_strand(ctx),
      [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        while (received < kItems) {
          while (rx.try_recv()) ++received;
          // Leaving here once every item is counted avoids a final wait that no further send would
          // end.
          if (received == kItems) break;
          auto wait = wait_any(clock, clock.steady_now() + 3600s, rx.wake_source(), token.wake_source());
          co_await std::move(wait);
        }
      },
      asio::detached);
  std::thread sender([&, tx = std::move(tx)]() mutable {
    for (int i = 0; i < kItems;) {
      if (tx.try_send(i) == TrySendResult::Sent) ++i;
      else std::this_thread::yield();
      // The clock moves 1 ms whenever i is a multiple of 97 after a try (at 0, 97, 194, ..., and
      // again on each failed retry there), so alarms are set and taken back while items flow.
      if (i % 97 == 0) clock.advance(1ms);
    }
  });
  // With two threads running the context, handlers that a wake-up makes ready may run on either
  // thread; each run() returns once the coroutine has ended and no work is left.
  std::thread runner([&] { ctx.run(); });
  std::thread second([&] { ctx.run(); });
  sender.join();
  runner.join();
  second.join();
  EXPECT_EQ(received, kItems);
}

}  // namespace
}  // namespace trovane::runtime

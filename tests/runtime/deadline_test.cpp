#include "runtime/deadline.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace trovane::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One thread, driven step by step. The operation under the deadline is a timer the test ends
// itself (or never): what the deadline and a cancellation from the caller do to it shows.
class DeadlineTest : public ::testing::Test {
 public:
  void settle() {
    ctx.restart();
    ctx.poll();
  }

  // Waits on `operation` under a deadline 10 s ahead; `outcome` says how the wait ended.
  void start(asio::cancellation_slot caller = {}) {
    // The test is a parameter, not a capture: the coroutine outlives the lambda object.
    auto body = [](DeadlineTest* test) -> asio::awaitable<void> {
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      // What the operation's state is when the deadline's own action runs.
      auto on_expiry = [test] { test->expiry_saw = test->outcome.value_or("pending"); };
      Deadline deadline(test->clock, test->clock.steady_now() + 10s, co_await asio::this_coro::executor,
                        state.slot(), on_expiry);
      auto [error] = co_await test->operation.async_wait(
          asio::bind_cancellation_slot(deadline.slot(), asio::as_tuple(asio::use_awaitable)));
      test->outcome = !error ? "done" : deadline.expired() ? "expired" : error.message();
    };
    asio::co_spawn(ctx, body(this), asio::bind_cancellation_slot(caller, [](std::exception_ptr) {}));
    settle();
  }

  asio::io_context ctx;
  ManualClock clock;
  asio::steady_timer operation{ctx, asio::steady_timer::time_point::max()};
  std::optional<std::string> outcome;
  std::optional<std::string> expiry_saw;
};

TEST_F(DeadlineTest, CancelsTheOperationWhenTheClockReachesIt) {
  start();
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(9'999ms);
  settle();
  EXPECT_FALSE(outcome);
  clock.advance(1ms);
  settle();
  EXPECT_EQ(outcome, "expired");
  EXPECT_EQ(expiry_saw, "pending");  // its action ran first, while the operation still waited
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(DeadlineTest, AnOperationDoneInTimeTakesTheAlarmBack) {
  operation.expires_at(asio::steady_timer::time_point::min());
  start();
  EXPECT_EQ(outcome, "done");
  EXPECT_EQ(clock.sleepers(), 0u);
  clock.advance(20s);
  settle();
  EXPECT_EQ(outcome, "done");
  EXPECT_FALSE(expiry_saw);
}

TEST_F(DeadlineTest, PassesTheCallersCancellationOn) {
  asio::cancellation_signal caller;
  start(caller.slot());
  caller.emit(asio::cancellation_type::terminal);
  settle();
  EXPECT_EQ(outcome, asio::error::make_error_code(asio::error::operation_aborted).message());
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_FALSE(expiry_saw);
}

// A coroutine of several waits under one deadline: the first wait ends on its own (when
// `first_done`), the second never does.
class RunWithDeadlineTest : public DeadlineTest {
 public:
  asio::awaitable<int> two_waits() {
    auto [first] = co_await operation.async_wait(asio::as_tuple(asio::use_awaitable));
    if (first) co_return -1;
    asio::steady_timer forever(ctx, asio::steady_timer::time_point::max());
    auto [second] = co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return second ? -2 : 2;
  }

  // Runs two_waits (or, with `void_op`, a void coroutine awaiting `operation`) under a deadline 10 s
  // ahead; `outcome` says how it ended.
  void start_run(bool void_op, asio::cancellation_slot caller = {}) {
    auto body = [](RunWithDeadlineTest* test, bool void_op) -> asio::awaitable<void> {
      const auto at = test->clock.steady_now() + 10s;
      if (void_op) {
        auto op = [](asio::steady_timer& t) -> asio::awaitable<void> { co_await t.async_wait(asio::use_awaitable); };
        auto run = run_with_deadline(test->clock, at, op(test->operation));
        test->outcome = co_await std::move(run) ? "done" : "expired";
        co_return;
      }
      auto run = run_with_deadline(test->clock, at, test->two_waits());
      const std::optional<int> r = co_await std::move(run);
      test->outcome = r ? std::to_string(*r) : "expired";
    };
    asio::co_spawn(ctx, body(this, void_op), asio::bind_cancellation_slot(caller, [this](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const boost::system::system_error& error) {
        outcome = "threw " + error.code().message();
      }
    }));
    settle();
  }
};

TEST_F(RunWithDeadlineTest, EndsTheWholeCoroutineWhenTheClockReachesTheDeadline) {
  struct Case {
    const char* name;
    bool first_done;
    bool void_op;
  };
  for (const Case c : {Case{"stuck in its first wait", false, false}, Case{"stuck in its second wait", true, false},
                       Case{"a coroutine without a result", false, true}}) {
    SCOPED_TRACE(c.name);
    outcome.reset();
    operation.expires_at(c.first_done ? asio::steady_timer::time_point::min() : asio::steady_timer::time_point::max());
    start_run(c.void_op);
    EXPECT_EQ(clock.sleepers(), 1u);
    clock.advance(9'999ms);
    settle();
    EXPECT_FALSE(outcome);
    clock.advance(1ms);
    settle();
    EXPECT_EQ(outcome, "expired");
    EXPECT_EQ(clock.sleepers(), 0u);
  }
}

TEST_F(RunWithDeadlineTest, ACoroutineDoneInTimeCompletes) {
  operation.expires_at(asio::steady_timer::time_point::min());
  start_run(true);
  EXPECT_EQ(outcome, "done");
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(RunWithDeadlineTest, PassesTheCallersCancellationOn) {
  asio::cancellation_signal caller;
  start_run(false, caller.slot());
  caller.emit(asio::cancellation_type::terminal);
  settle();
  EXPECT_EQ(outcome, "-1");  // the wait was cancelled, and the deadline had nothing to do with it
  EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
}  // namespace trovane::runtime

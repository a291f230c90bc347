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
      Deadline deadline(test->clock, test->clock.steady_now() + 10s, co_await asio::this_coro::executor,
                        state.slot());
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
}

TEST_F(DeadlineTest, PassesTheCallersCancellationOn) {
  asio::cancellation_signal caller;
  start(caller.slot());
  caller.emit(asio::cancellation_type::terminal);
  settle();
  EXPECT_EQ(outcome, asio::error::make_error_code(asio::error::operation_aborted).message());
  EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
}  // namespace trovane::runtime

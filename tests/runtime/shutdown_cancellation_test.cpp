#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <string>
#include <thread>

#include "runtime/shutdown_token.hpp"

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace trovane::runtime {
namespace {

namespace asio = boost::asio;

const std::string kAborted = asio::error::make_error_code(asio::error::operation_aborted).message();

// One thread, driven step by step. The coroutine first awaits an operation that completes at once
// on its own cancellation slot (as a loop's other waits do), then `operation`, a timer that only a
// cancellation ends, bound to the ShutdownCancellation's slot.
class ShutdownCancellationTest : public ::testing::Test {
 public:
  void settle() {
    ctx.restart();
    ctx.poll();
  }

  void start(asio::cancellation_slot caller = {}) {
    auto body = [](ShutdownCancellationTest* test) -> asio::awaitable<void> {
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      ShutdownCancellation stop(test->token, co_await asio::this_coro::executor, state.slot());
      asio::steady_timer other(test->ctx, asio::steady_timer::time_point::min());
      co_await other.async_wait(asio::as_tuple(asio::use_awaitable));
      auto [error] = co_await test->operation.async_wait(
          asio::bind_cancellation_slot(stop.slot(), asio::as_tuple(asio::use_awaitable)));
      test->outcome = error ? error.message() : "done";
    };
    asio::co_spawn(ctx, body(this), asio::bind_cancellation_slot(caller, [](std::exception_ptr) {}));
    settle();
  }

  asio::io_context ctx;
  ShutdownToken root;
  ShutdownToken token = root.child();
  asio::steady_timer operation{ctx, asio::steady_timer::time_point::max()};
  std::optional<std::string> outcome;
};

TEST_F(ShutdownCancellationTest, CancellingTheTokenOnAnotherThreadEndsTheOperation) {
  start();
  EXPECT_FALSE(outcome);
  std::thread([&] { root.cancel(); }).join();
  settle();
  EXPECT_EQ(outcome, kAborted);
}

TEST_F(ShutdownCancellationTest, PassesTheCallersCancellationOnAfterOtherWaits) {
  asio::cancellation_signal caller;
  start(caller.slot());
  EXPECT_FALSE(outcome);
  caller.emit(asio::cancellation_type::terminal);
  settle();
  EXPECT_EQ(outcome, kAborted);
}

TEST_F(ShutdownCancellationTest, AnOperationDoneFirstIsNotDisturbedByALaterCancel) {
  operation.expires_at(asio::steady_timer::time_point::min());
  start();
  EXPECT_EQ(outcome, "done");
  token.cancel();
  settle();
  EXPECT_EQ(outcome, "done");
}

}  // namespace
}  // namespace trovane::runtime

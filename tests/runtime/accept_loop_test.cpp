/*
 * Tests accept_loop by feeding it a scripted fake accept and a ManualClock, all on one io_context
 * that the test polls by hand. Each accept call takes the next Step from the script and falls back
 * to Wait once the script is used up. pause() measures a backoff by moving the clock one
 * millisecond at a time until the loop calls accept again. Log events are read back from the
 * captured log, filtered by target and message. The tests cover the backoff pauses, which failures
 * and recoveries are logged and with what fields, and how the loop exits on its shutdown token or
 * on its own cancellation.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "runtime/accept_loop.hpp"
#include "support/log_capture.hpp"

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace trovane::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Level = log::Level;

// What the fake accept does on its next call.
enum class Step { Fail, Connect, Wait, CancelTokenAndConnect };

constexpr std::string_view kTarget = "test.accept";

// Owner and kinds are set and the levels are left unset. With these settings the first test
// expects the failure at WARN, the recovery at INFO and no failed_attempts field.
AcceptLoopEvents classified_events() {
  AcceptLoopEvents events;
  events.target = kTarget;
  events.failure_message = "accept became unavailable";
  events.repeat_message = "accept retry still failing";
  events.recovered_message = "accept recovered";
  events.owner = "test_accept_loop";
  events.failure_kind = "test_accept_failure";
  events.recovered_kind = "test_accept_recovered";
  events.stopped_message = "accept loop exiting (shutdown)";
  events.cancelled_message = "accept loop exiting (cancelled)";
  return events;
}

// No owner or kinds, explicit levels and an error formatter. The repeat message equals the failure
// message, so a single events() query returns the first failure and its repeats together.
AcceptLoopEvents plain_events() {
  AcceptLoopEvents events;
  events.target = kTarget;
  events.failure_level = Level::Error;
  events.failure_message = "accept failed";
  events.repeat_message = "accept failed";
  events.recovered_level = Level::Warn;
  events.recovered_message = "accept recovered";
  events.error_text = [](const boost::system::error_code& error) { return "text: " + error.message(); };
  return events;
}

// One loop on a context the test runs itself, so that every step is taken before the test looks.
class AcceptLoopFixture {
 public:
  AcceptLoopFixture(std::vector<Step> script, AcceptLoopSettings settings) : script_(std::move(script)) {
    AcceptOnce accept = [this](asio::cancellation_slot cancel)
        -> asio::awaitable<std::expected<AcceptedSocket, boost::system::error_code>> {
      // Past the end of the script every call waits, so the loop parks in an accept and stops
      // calling. pause() relies on this to see the call count settle.
      const Step step = calls < script_.size() ? script_[calls] : Step::Wait;
      ++calls;
      // EMFILE is the error that the first test expects to be classed as "io_error".
      if (step == Step::Fail) co_return std::unexpected(boost::system::error_code(EMFILE, boost::system::system_category()));
      // The token is cancelled and a socket is still returned, which models a connection that
      // arrives just as shutdown begins.
      if (step == Step::CancelTokenAndConnect) token.cancel();
      if (step == Step::Wait) {
        // This is a real timer on ctx, not the manual clock, so clock advances never end it. Only
        // the loop's cancellation slot can, and the aborted wait's error code becomes the failure.
        asio::steady_timer never(ctx, std::chrono::hours(24));
        auto [error] = co_await never.async_wait(asio::bind_cancellation_slot(cancel, asio::as_tuple(asio::use_awaitable)));
        co_return std::unexpected(error);
      }
      co_return AcceptedSocket{asio::ip::tcp::socket(ctx), {}};
    };
    // The handler only counts calls, so `handled` is the number of sockets the loop passed on.
    ConnectionHandler handle = [this](AcceptedSocket) { ++handled; };
    auto loop = accept_loop(std::move(accept), std::move(handle), std::move(settings), clock, token);
    // The outer slot lets a test cancel the whole coroutine. The completion sets `ended` whether
    // the loop returned or threw.
    asio::co_spawn(ctx, std::move(loop), asio::bind_cancellation_slot(outer.slot(), [this](std::exception_ptr) {
                     ended = true;
                   }));
    // The loop runs until its first wait before the constructor returns, so a script that starts
    // with Connect steps has already run through them.
    settle();
  }

  void settle() {
    // poll() leaves the context stopped once it runs out of ready work, and a later poll would do
    // nothing without restart().
    ctx.restart();
    ctx.poll();
  }

  // How long the loop pauses before it accepts again: the clock moves a millisecond at a time.
  std::chrono::milliseconds pause() {
    const std::size_t before = calls;
    // With a 50ms fixed backoff this returns on the 50th step. If no call comes within 10s it
    // returns -1ms, which matches no expected pause. Each measurement starts from the current
    // clock, so a failure in the call that ended one pause begins the next backoff here.
    for (std::chrono::milliseconds waited{1}; waited <= 10s; ++waited) {
      clock.advance(1ms);
      settle();
      if (calls != before) return waited;
    }
    return std::chrono::milliseconds{-1};
  }

  std::vector<nlohmann::json> events(std::string_view message) const {
    std::vector<nlohmann::json> found;
    for (auto& line : log.lines()) {
      if (line["target"] == kTarget && line["fields"]["message"] == message) found.push_back(line);
    }
    return found;
  }

  // The log is captured at Debug so that DEBUG-level repeats are counted too.
  trovane::testing::CapturedLog log{Level::Debug};
  ManualClock clock;
  ShutdownToken token;
  asio::cancellation_signal outer;
  // After what the loop's frame refers to: dropping the context drops a frame still parked in it.
  asio::io_context ctx;
  std::vector<Step> script_;
  // Counts every accept call, including those past the end of the script.
  std::size_t calls = 0;
  int handled = 0;
  bool ended = false;
};

// Each pause is the delay before the next accept after a failure. A Connect is followed by the
// next accept within the same poll, without a pause. That makes the number of pauses equal the
// number of Fail steps, and repeats are pauses minus episodes: in the fixed case 4 - 2 = 2.
TEST(AcceptLoop, LogsEachFailureEpisodeOnceAndPausesByItsBackoff) {
  using S = Step;
  struct Case {
    std::string_view name;
    std::vector<Step> script;
    AcceptBackoff backoff;
    std::vector<std::chrono::milliseconds> pauses;
    int episodes;
    int handled;
  };
  // Doubling goes 50, 100, 200, 400, 800, and then 1600 is capped to 1000. In the third case, the
  // Connect after two failures resets the delay to 50.
  const Case cases[] = {
      {"fixed, two episodes", {S::Fail, S::Fail, S::Fail, S::Connect, S::Fail, S::Connect}, AcceptBackoff::fixed(50ms),
       {50ms, 50ms, 50ms, 50ms}, 2, 2},
      {"doubling up to its cap",
       {S::Fail, S::Fail, S::Fail, S::Fail, S::Fail, S::Fail, S::Connect},
       AcceptBackoff::doubling(50ms, 1000ms),
       {50ms, 100ms, 200ms, 400ms, 800ms, 1000ms},
       1,
       1},
      {"doubling starts over after a success",
       {S::Fail, S::Fail, S::Connect, S::Fail, S::Connect},
       AcceptBackoff::doubling(50ms, 1000ms),
       {50ms, 100ms, 50ms},
       2,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AcceptLoopFixture f(c.script, {classified_events(), c.backoff});
    for (std::size_t i = 0; i < c.pauses.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(f.pause(), c.pauses[i]);
    }
    // After the last pause the script moves past its final Connect into Wait, so nothing is
    // sleeping on the manual clock.
    EXPECT_EQ(f.clock.sleepers(), 0u) << "waits in its next accept";
    EXPECT_EQ(f.handled, c.handled);
    const auto first = f.events("accept became unavailable");
    ASSERT_EQ(first.size(), static_cast<std::size_t>(c.episodes));
    EXPECT_EQ(first[0]["level"], "WARN");
    EXPECT_EQ(first[0]["fields"]["event_kind"], "test_accept_failure");
    EXPECT_EQ(first[0]["fields"]["owner"], "test_accept_loop");
    EXPECT_EQ(first[0]["fields"]["operation"], "accept_connection");
    EXPECT_EQ(first[0]["fields"]["failure_class"], "io_error");
    // The first failure event announces the delay that the first pause then measures.
    EXPECT_EQ(first[0]["fields"]["retry_delay_ms"], c.pauses[0].count());
    EXPECT_EQ(f.events("accept retry still failing").size(), c.pauses.size() - c.episodes);
    const auto recovered = f.events("accept recovered");
    ASSERT_EQ(recovered.size(), static_cast<std::size_t>(c.episodes));
    EXPECT_EQ(recovered[0]["level"], "INFO");
    EXPECT_EQ(recovered[0]["fields"]["event_kind"], "test_accept_recovered");
    EXPECT_FALSE(recovered[0]["fields"].contains("failed_attempts"));
    // The loop is parked in a Wait accept, and cancelling the token must end it.
    f.token.cancel();
    f.settle();
    EXPECT_TRUE(f.ended);
  }
}

// Three failures with doubling give 50, 100 and 200ms. The first failure is logged at the
// configured ERROR and the repeats at DEBUG, and the recovery reports failed_attempts as 3.
TEST(AcceptLoop, UnclassifiedEventsCarryTheErrorTextAndTheFailedAttempts) {
  AcceptLoopFixture f({Step::Fail, Step::Fail, Step::Fail, Step::Connect},
                      {plain_events(), AcceptBackoff::doubling(50ms, 1000ms)});
  EXPECT_EQ(f.pause(), 50ms);
  EXPECT_EQ(f.pause(), 100ms);
  EXPECT_EQ(f.pause(), 200ms);
  const auto failed = f.events("accept failed");
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[0]["level"], "ERROR");
  EXPECT_EQ(failed[1]["level"], "DEBUG");
  EXPECT_EQ(failed[0]["fields"]["error"], "text: " + boost::system::error_code(EMFILE, boost::system::system_category()).message());
  EXPECT_FALSE(failed[0]["fields"].contains("retry_delay_ms"));
  const auto recovered = f.events("accept recovered");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0]["level"], "WARN");
  EXPECT_EQ(recovered[0]["fields"]["failed_attempts"], 3);
  EXPECT_EQ(f.handled, 1);
}

// An empty `logged` means neither exit message is expected, as when the token ends the clock pause
// rather than an accept.
TEST(AcceptLoop, EndsOnCancellationWhereverItWaits) {
  struct Case {
    std::string_view name;
    std::vector<Step> script;
    bool by_token;  // otherwise the loop's own cancellation
    std::string_view logged;
    int handled;
  };
  const Case cases[] = {
      {"token during an accept", {Step::Wait}, true, "accept loop exiting (shutdown)", 0},
      {"token during the pause", {Step::Fail}, true, "", 0},
      {"own cancellation during an accept", {Step::Wait}, false, "accept loop exiting (cancelled)", 0},
      {"token as a connection arrives", {Step::Connect, Step::CancelTokenAndConnect}, true,
       "accept loop exiting (shutdown)", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AcceptLoopFixture f(c.script, {classified_events(), AcceptBackoff::fixed(50ms)});
    if (c.by_token) {
      f.token.cancel();
    } else {
      // Terminal cancellation through the outer slot reaches the accept's timer and logs the
      // "cancelled" exit rather than the "shutdown" one.
      f.outer.emit(asio::cancellation_type::terminal);
    }
    f.settle();
    EXPECT_TRUE(f.ended);
    // No sleeper is left, so a cancelled pause has also removed its wait from the manual clock.
    EXPECT_EQ(f.clock.sleepers(), 0u);
    EXPECT_EQ(f.handled, c.handled) << "a connection accepted as the token is cancelled is closed";
    // Both messages are checked, so each case shows exactly the expected exit message, or none.
    const bool stopped = !f.events("accept loop exiting (shutdown)").empty();
    const bool cancelled = !f.events("accept loop exiting (cancelled)").empty();
    EXPECT_EQ(stopped, c.logged == "accept loop exiting (shutdown)");
    EXPECT_EQ(cancelled, c.logged == "accept loop exiting (cancelled)");
  }
}

}  // namespace
}  // namespace trovane::runtime

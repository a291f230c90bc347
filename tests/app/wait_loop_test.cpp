/*
 * Exercises the app wait loop, with signals injected through runtime::signals::deliver_for_test
 * and control requests sent over a channel sized kControlQueueCapacity. run_wait_loop takes the
 * signal streams, the control receiver and a reload function, and its boolean result tells whether
 * a restart was asked for. The tests check that SIGHUPs arriving during a reload collapse into a
 * single further reload. They check that a shutdown signal raised before register_shutdown_signals
 * stays pending for wait_for_lifecycle_event. They also check that a reload request gets its reply
 * before a restart request ends the loop.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>

#include "app/wait_loop.hpp"
#include "runtime/runtime.hpp"
#include "runtime/signals.hpp"

namespace trovane::app {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(WaitLoop, SignalsThatArriveDuringASlowReloadCauseExactlyOneMoreReload) {
  runtime::Runtime rt(4, 4);
  auto [tx, rx] = runtime::make_channel<ControlRequest>(kControlQueueCapacity);
  SignalStreams streams;
  std::atomic<int> reloads{0};
  // Reload 1 raises two SIGHUPs and sleeps so both land while it is still running; reload 2 raises
  // SIGTERM so the loop stops after the coalesced reload.
  ReloadFn reload = [&]() -> asio::awaitable<std::expected<ReloadOutcome, config::ConfigError>> {
    int n = ++reloads;
    if (n == 1) {
      // Two more SIGHUPs arrive while the first reload is still reading its file.
      runtime::signals::deliver_for_test(SIGHUP);
      runtime::signals::deliver_for_test(SIGHUP);
      co_await runtime::sleep_for(50ms);
    } else {
      runtime::signals::deliver_for_test(SIGTERM);
    }
    co_return ReloadOutcome{};
  };
  // This SIGHUP is pending before the loop starts, so the loop's first act is a reload.
  runtime::signals::deliver_for_test(SIGHUP);
  bool restart = rt.block_on(run_wait_loop(streams, rx, reload));
  // Two reloads, not three: the pair raised during the first yields one more, and SIGTERM ends the
  // loop without asking for a restart.
  EXPECT_FALSE(restart);
  EXPECT_EQ(reloads.load(), 2);
}

// The check for a shutdown signal right before readiness answers only signals that came once the
// streams were armed; one held since process entry is handled by the wait loop like any other.
TEST(WaitLoop, AShutdownSignalHeldSinceStartUpIsLeftForTheLoop) {
  struct Case {
    const char* name;
    int signo;
    bool before_arming;
    std::optional<std::string> at_check;
  };
  const Case cases[] = {
      {"SIGTERM held since start-up", SIGTERM, true, std::nullopt},
      {"SIGINT held since start-up", SIGINT, true, std::nullopt},
      {"SIGTERM after arming", SIGTERM, false, "SIGTERM"},
      {"SIGINT after arming", SIGINT, false, "SIGINT"},
  };
  runtime::Runtime rt(2, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh channel so no request carries over, while the runtime is shared.
    auto [tx, rx] = runtime::make_channel<ControlRequest>(kControlQueueCapacity);
    // A signal raised before the streams are registered stands for one held since process entry.
    if (c.before_arming) runtime::signals::deliver_for_test(c.signo);
    auto streams = register_shutdown_signals();
    ASSERT_TRUE(streams.has_value());
    if (!c.before_arming) runtime::signals::deliver_for_test(c.signo);
    // signal_name reports only a signal raised after arming, and answering it clears it, so
    // pending() turns false; a signal from before arming is neither named nor cleared.
    EXPECT_EQ(signal_name(*streams), c.at_check);
    EXPECT_EQ(runtime::signals::pending(c.signo), c.before_arming) << "a signal is answered once";
    if (c.before_arming) {
      // The held signal then comes out of the wait, mapped to the matching lifecycle kind.
      LifecycleEvent event = rt.block_on(wait_for_lifecycle_event(*streams, rx));
      EXPECT_EQ(event.kind, c.signo == SIGINT ? LifecycleEvent::Kind::Sigint : LifecycleEvent::Kind::Sigterm);
    }
  }
}

TEST(WaitLoop, ReloadRequestsGetTheirReplyAndRestartEndsTheLoop) {
  runtime::Runtime rt(4, 4);
  auto [tx, rx] = runtime::make_channel<ControlRequest>(kControlQueueCapacity);
  SignalStreams streams;
  // Every reload asks for a restart of one key, which the reply must carry as RestartRequiredKeys.
  ReloadFn reload = []() -> asio::awaitable<std::expected<ReloadOutcome, config::ConfigError>> {
    ReloadOutcome o;
    o.restart_required = true;
    o.restart_required_keys = {"mesh.relay.listen"};
    co_return o;
  };
  auto [reply_tx, reply_rx] = runtime::make_oneshot<ReloadReply>();
  // The reload request is queued before the loop runs, so the loop finds it waiting; try_send must
  // report Sent for the test to go on.
  ASSERT_EQ(tx.try_send(ControlRequest{ControlRequest::Kind::Reload, std::move(reply_tx)}), runtime::TrySendResult::Sent);

  auto result = rt.block_on([](runtime::Sender<ControlRequest> tx, runtime::Receiver<ControlRequest>& rx,
                               runtime::Receiver<ReloadReply>& reply_rx, SignalStreams& streams,
                               const ReloadFn& reload) -> asio::awaitable<std::pair<bool, std::optional<ReloadReply>>> {
    auto ex = co_await asio::this_coro::executor;
    bool restarted = false;
    // The loop runs in its own task while this coroutine waits for the reply, then sends Restart
    // and joins; the by-reference capture is valid only because the join finishes before this
    // frame ends.
    auto loop = runtime::spawn_task(ex, [&]() -> asio::awaitable<void> {
      restarted = co_await run_wait_loop(streams, rx, reload);
    });
    auto reply = co_await reply_rx.recv();
    co_await tx.send(ControlRequest{ControlRequest::Kind::Restart, std::nullopt});
    co_await loop.join();
    co_return std::make_pair(restarted, std::move(reply));
  }(tx, rx, reply_rx, streams, reload));
  EXPECT_TRUE(result.first) << "a restart request ends the loop asking for a restart";
  ASSERT_TRUE(result.second.has_value());
  // The reply is a variant; the restart-required case must be the one held, carrying the key the
  // reload named.
  auto* keys = std::get_if<RestartRequiredKeys>(&*result.second);
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(keys->keys, std::vector<std::string>{"mesh.relay.listen"});
}

}  // namespace
}  // namespace trovane::app

/*
 * Runs the task that acts on network events and the wiring that starts it beside the network
 * monitor. Recovery keeps the debounce state: the time of the last reset and an optional deadline
 * for one deferred refresh. run_network_recovery waits for shutdown or the next event, and also
 * for that deadline while one is pending; it hands events and lag reports to Recovery.
 * spawn_network_monitor connects the monitor task and the dispatcher through their own broadcast
 * channel and forwards to a desktop channel that both it and the Instance share.
 */
#include "app/network_recovery.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "app/instance.hpp"
#include "runtime/log/log.hpp"
#include "runtime/runtime.hpp"

namespace trovane::app {

namespace asio = boost::asio;
namespace log = runtime::log;
namespace net = platform::network;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = net::kRecoveryTarget;

class Recovery {
 public:
  Recovery(net::NetworkEventSender desktop, std::shared_ptr<platform::bypass::BypassState> bypass,
           std::shared_ptr<runtime::Clock> clock)
      : desktop_(std::move(desktop)), bypass_(std::move(bypass)), clock_(std::move(clock)) {}

  const std::optional<runtime::Clock::SteadyTime>& trailing_due() const { return trailing_due_; }

  // A new default route resets at once unless a reset happened less than kResetDebounce ago.
  // Example: reset at 10 s, new route at 12 s: the reset is skipped and a refresh is due at 15 s.
  // A clock reading earlier than the last reset also counts as inside the period. The event is
  // forwarded whatever branch it took.
  void on_event(net::NetworkEvent event) {
    const std::string text = net::format_network_event(event);
    if (const auto* moved = std::get_if<net::DefaultRouteChanged>(&event)) {
      if (moved->new_interface) {
        auto now = clock_->steady_now();
        if (last_reset_ && (now < *last_reset_ || now - *last_reset_ < kResetDebounce)) {
          log::debug(kTarget, "Skipping expensive network reset; cheap invalidation completed",
                     {{"event", text}, {"debounce_secs", kResetDebounce.count()}});
          // The route may have moved again since the last reset: one refresh when the period
          // ends picks up wherever it settled.
          trailing_event_ = text;
          // The deadline is taken from the last reset and not from this event, so further skips at
          // 13 s or 14 s keep it at 15 s and do not push it later.
          trailing_due_ = *last_reset_ + kResetDebounce;
        } else {
          log::info(kTarget, "Network recovery detected, resetting network state", {{"event", text}});
          reset();
        }
      } else {
        log::info(kTarget, "Default route disappeared, waiting for network recovery", {{"event", text}});
      }
    } else if (std::holds_alternative<net::ResyncRequired>(event)) {
      // Deliberate: the monitor lost changes; whatever they were, the selection is made again now.
      log::info(kTarget, "Network recovery detected, resetting network state", {{"event", text}});
      reset();
    }
    // Forwarding comes after the reset, so desktop receivers see the event only once the underlay
    // selection has been refreshed.
    auto receivers = net::send_network_event(desktop_, std::move(event));
    log::trace(kTarget, "Desktop network event forwarded after Core network handling",
               {{"receivers", receivers}, {"event", text}});
  }

  void on_trailing_due() {
    log::info(kTarget, "Network recovery detected, resetting network state", {{"event", trailing_event_}});
    reset();
  }

  // The missed events never reached the desktop channel, so a ResyncRequired that states the skip
  // count is sent in their place after the reset. Recording the reset time and clearing the
  // deadline leaves the same debounce state that reset() leaves.
  void on_lag(std::uint64_t skipped) {
    log::warn(kTarget, "Network event processing lagged, forcing defensive network reset",
              {{"event_kind", "network_event_processing_gap"},
               {"owner", "core_network_recovery"},
               {"operation", "receive_network_event"},
               {"failure_class", "broadcast_lag"},
               {"skipped", skipped},
               {"action", "reset_and_resync_current_state"}});
    reset_network_state(*bypass_);
    net::NetworkEvent resync =
        net::ResyncRequired{fmt::format("desktop network monitor dispatcher lagged; skipped {} events", skipped)};
    std::string text = net::format_network_event(resync);
    auto receivers = net::send_network_event(desktop_, std::move(resync));
    log::trace(kTarget, "Desktop network resync event forwarded after dispatcher lag",
               {{"receivers", receivers}, {"event", text}});
    last_reset_ = clock_->steady_now();
    trailing_due_.reset();
  }

 private:
  // A fresh reset covers any skipped move, so a pending trailing refresh is dropped.
  void reset() {
    reset_network_state(*bypass_);
    last_reset_ = clock_->steady_now();
    trailing_due_.reset();
  }

  net::NetworkEventSender desktop_;
  std::shared_ptr<platform::bypass::BypassState> bypass_;
  std::shared_ptr<runtime::Clock> clock_;
  std::optional<runtime::Clock::SteadyTime> last_reset_;
  std::optional<runtime::Clock::SteadyTime> trailing_due_;
  // Holds the text of the latest skipped event; it is logged when the trailing refresh runs.
  std::string trailing_event_;
};

using Received = std::expected<net::NetworkEvent, runtime::BroadcastRecvError>;

}  // namespace

// Logs only when the refresh reports a change, with the generation of the snapshot that is
// published then.
void reset_network_state(platform::bypass::BypassState& bypass) {
  if (!platform::bypass::refresh_bypass_policy(bypass)) return;
  log::info(kTarget, "Bypass refreshed after network change",
            {{"gen", platform::bypass::load_bypass_snapshot(bypass)->generation}});
}

asio::awaitable<void> run_network_recovery(net::NetworkEventReceiver receiver, runtime::ShutdownToken token,
                                           net::NetworkEventSender desktop,
                                           std::shared_ptr<platform::bypass::BypassState> bypass,
                                           std::shared_ptr<runtime::Clock> clock) {
  // Held in an optional so that after a lag it can be replaced in place by a resubscribed
  // receiver.
  std::optional<net::NetworkEventReceiver> rx(std::move(receiver));
  Recovery recovery(std::move(desktop), std::move(bypass), clock);
  for (;;) {
    std::optional<Received> received;
    if (auto due = recovery.trailing_due()) {
      // Result indices are 0 for shutdown, 1 for a received event or error, and 2 for the trailing
      // deadline.
      auto woke = co_await (token.cancelled() || rx->recv() || clock->sleep_until(*due));
      if (woke.index() == 0) co_return;
      if (woke.index() == 2) {
        recovery.on_trailing_due();
        continue;
      }
      received.emplace(std::move(std::get<1>(woke)));
    } else {
      auto woke = co_await (token.cancelled() || rx->recv());
      if (woke.index() == 0) co_return;
      received.emplace(std::move(std::get<1>(woke)));
    }
    if (*received) {
      recovery.on_event(std::move(**received));
      continue;
    }
    // A closed channel ends the loop; any other receive error is treated as lag.
    if (received->error().kind == runtime::BroadcastRecvError::Kind::Closed) co_return;
    // Whatever is still queued is older than the lag; act only on what comes after it.
    rx.emplace(rx->resubscribe());
    recovery.on_lag(received->error().missed);
  }
}

// Must run on a runtime thread, since it takes the current runtime's executor. The desktop channel
// is created only if the Instance has none yet, so a second call reuses it. The receiver sits in a
// shared optional so the copyable task lambda can move it out on its first run. Both tasks get
// separate child tokens of the core token.
void spawn_network_monitor(Instance& s, net::MonitorContext context) {
  auto executor = runtime::Runtime::current().executor();
  auto bypass = s.bypass;
  if (!s.network_events) s.network_events.emplace(net::kNetworkEventCapacity);
  net::NetworkEventSender desktop = *s.network_events;
  net::NetworkEventSender monitor_tx(net::kNetworkEventCapacity);
  // The receiver is subscribed here, while the monitor's sender is still local and neither task
  // has been spawned.
  auto receiver = std::make_shared<std::optional<net::NetworkEventReceiver>>(monitor_tx.subscribe());
  auto clock = context.clock;

  auto dispatcher_token = s.core_token.child();
  auto dispatcher = runtime::spawn_task(executor, [receiver, dispatcher_token, desktop, bypass, clock] {
    return run_network_recovery(std::move(**receiver), dispatcher_token, desktop, bypass, clock);
  });
  auto producer_token = s.core_token.child();
  auto producer = runtime::spawn_task(executor, [tx = std::move(monitor_tx), producer_token, context]() mutable {
    return net::run_network_monitor(std::move(tx), producer_token, std::move(context));
  });
  s.network_producer = runtime::ServiceTaskHandle{"network producer", std::move(producer)};
  s.network_dispatcher = runtime::ServiceTaskHandle{"network dispatcher", std::move(dispatcher)};
}

}  // namespace trovane::app

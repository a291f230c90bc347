/*
 * Runs the process-wide live-metrics task and its registration. `start` records a registration and
 * spawns a coroutine that sleeps until `subscribe` raises a counter in the watch channel, then
 * ticks on a fixed interval until no receivers remain or the token is cancelled. The ticks send
 * nothing; `status` reports the registration and receiver count under the same mutex.
 */
#include "admin/server/live_metrics.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "admin/server/log_targets.hpp"
#include "runtime/log/log.hpp"

namespace trovane::admin::server {

namespace asio = boost::asio;
namespace log = runtime::log;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = kServerTarget;

struct TaskState {
  runtime::BroadcastSender<std::string> sender;
  runtime::WatchChannel<std::uint64_t> signal;
  runtime::ShutdownToken token;
  std::shared_ptr<runtime::Clock> clock;
  std::chrono::milliseconds interval;
};

asio::awaitable<void> run_live_metrics_broadcast(TaskState s) {
  auto wake = s.signal.subscribe();
  for (;;) {
    // Idle: wait for either shutdown (alternative 0) or a new subscription's counter bump.
    if (s.sender.receiver_count() == 0) {
      auto idle_op = s.token.cancelled() || wake.changed();
      auto idle = co_await std::move(idle_op);
      if (idle.index() == 0) break;
      (void)wake.borrow();
      continue;
    }
    // Active: the first tick is now, then one per interval until nobody listens.
    auto next = s.clock->steady_now();
    bool cancelled = false;
    for (;;) {
      auto tick_op = s.token.cancelled() || s.clock->sleep_until(next);
      auto tick = co_await std::move(tick_op);
      if (tick.index() == 0) {
        cancelled = true;
        break;
      }
      next += s.interval;
      if (s.sender.receiver_count() == 0) {
        log::debug(kTarget, "Broadcast returning to idle (no subscribers)");
        break;
      }
    }
    if (cancelled) break;
    (void)wake.borrow();
  }
  log::debug(kTarget, "Metrics live broadcast stopped");
}

}  // namespace

bool LiveMetricsRegistry::start(asio::any_io_executor executor, std::uint64_t interval_ms, runtime::ShutdownToken token,
                                std::shared_ptr<runtime::Clock> clock) {
  std::shared_ptr<Registration> reg;
  {
    std::lock_guard lock(mutex_);
    // A live registration blocks a second start; once its token is cancelled a new registration
    // replaces it.
    if (current_ && !current_->token.is_cancelled()) return false;
    reg = std::make_shared<Registration>();
    reg->token = token;
    current_ = reg;
  }
  TaskState task{reg->sender, reg->signal, std::move(token), std::move(clock),
                 std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(interval_ms, 1u << 30)))};
  asio::co_spawn(executor, run_live_metrics_broadcast(std::move(task)), asio::detached);
  log::info(kTarget, "Metrics live broadcast started (on-demand)", {{"interval_ms", interval_ms}});
  return true;
}

std::optional<runtime::BroadcastReceiver<std::string>> LiveMetricsRegistry::subscribe() {
  std::lock_guard lock(mutex_);
  if (!current_) return std::nullopt;
  auto receiver = current_->sender.subscribe();
  // Bumping the counter wakes an idle task; it is done under the lock so it targets the same
  // registration the receiver came from.
  current_->signal.send(current_->signal.borrow() + 1);
  return receiver;
}

LiveMetricsRegistry::Status LiveMetricsRegistry::status() const {
  std::lock_guard lock(mutex_);
  if (!current_) return {};
  return {true, current_->sender.receiver_count()};
}

LiveMetricsRegistry& live_metrics() {
  static LiveMetricsRegistry registry;
  return registry;
}

}  // namespace trovane::admin::server

#pragma once

// The process-wide live-metrics broadcaster behind GET "/api/metrics/live". Its task runs only
// while somebody listens: idle it waits for a subscription, active it paces itself on the
// interval and goes back to idle once the last subscriber has left. Nothing in this executable
// publishes a message, so subscribers see their stream stay silent until it ends.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/broadcast.hpp"
#include "runtime/clock.hpp"
#include "runtime/shutdown_token.hpp"
#include "runtime/watch.hpp"

namespace trovane::admin::server {

class LiveMetricsRegistry {
 public:
  static constexpr std::size_t kChannelCapacity = 4;

  struct Status {
    bool registered = false;
    std::size_t subscriber_count = 0;
  };

  // Registers the broadcaster and spawns its task, unless a registration whose token is still
  // live exists (then nothing happens and false is returned).
  bool start(boost::asio::any_io_executor executor, std::uint64_t interval_ms, runtime::ShutdownToken token,
             std::shared_ptr<runtime::Clock> clock);
  // A receiver of the messages sent from now on, and a wake-up for the task; nothing while no
  // broadcaster is registered.
  std::optional<runtime::BroadcastReceiver<std::string>> subscribe();
  Status status() const;

 private:
  struct Registration {
    runtime::BroadcastSender<std::string> sender{kChannelCapacity};
    runtime::WatchChannel<std::uint64_t> signal{0};
    runtime::ShutdownToken token;
  };
  mutable std::mutex mutex_;
  std::shared_ptr<Registration> current_;
};

// The one registration of this process.
LiveMetricsRegistry& live_metrics();

}  // namespace trovane::admin::server

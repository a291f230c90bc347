#pragma once

// Network recovery: the task that acts on the monitor's events. When the default route comes back
// or moves it selects the underlay interface afresh, at most once per debounce period; a move
// inside that period is not dropped but refreshed once when the period ends. When changes were
// lost (its own receiver lagged, or the monitor reports a resync) it resets at once. Every event
// is then forwarded to the desktop channel.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "platform/bypass/bypass_state.hpp"
#include "platform/network/monitor.hpp"
#include "platform/network/network_event.hpp"
#include "runtime/clock.hpp"
#include "runtime/shutdown_token.hpp"

namespace trovane::app {

struct Instance;

// At most one expensive reset per period for route recoveries. Deliberately, two kinds of lost
// change still reset: a recovery skipped inside the period is picked up by one refresh when the
// period ends (the route may have moved again since), and a resync from the monitor, which stands
// for changes it lost, resets as a recovery does instead of only being passed on.
inline constexpr std::chrono::seconds kResetDebounce{5};

// The expensive reset: the underlay selection, published when it changed.
void reset_network_state(platform::bypass::BypassState& bypass);

boost::asio::awaitable<void> run_network_recovery(platform::network::NetworkEventReceiver receiver,
                                                  runtime::ShutdownToken token,
                                                  platform::network::NetworkEventSender desktop,
                                                  std::shared_ptr<platform::bypass::BypassState> bypass,
                                                  std::shared_ptr<runtime::Clock> clock);

// Starts the "network producer" (the monitor) and the "network dispatcher" (recovery) tasks
// under children of the core token and stores their handles in the supervisor's two slots. The
// dispatcher subscribes before the monitor starts, so no early event is lost. Must run on the
// runtime. Supervision takes this call over once it exists; until then start's service starter
// makes it.
void spawn_network_monitor(Instance& instance, platform::network::MonitorContext context = {});

}  // namespace trovane::app

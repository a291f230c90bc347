#pragma once

// The network change monitor: a route netlink listener that batches changes for a short window,
// or, when no netlink socket can be had, a poller that compares address snapshots. It runs as
// one long-lived task until its token is cancelled; cancellation ends it at once in any state.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <system_error>

#include "platform/network/aggregator.hpp"
#include "platform/network/default_route.hpp"
#include "platform/network/interface_filter.hpp"
#include "platform/network/log_targets.hpp"
#include "platform/network/network_event.hpp"
#include "runtime/clock.hpp"
#include "runtime/shutdown_token.hpp"

namespace trovane::platform::network {

inline constexpr std::chrono::milliseconds kChangeWindow{500};
inline constexpr std::chrono::seconds kFallbackPollFloor{5};
inline constexpr std::chrono::seconds PRODUCER_RESTART_DELAY{5};
inline constexpr std::size_t kNetlinkBufferSize = 8192;
// Link, IPv4 address, IPv4 route, IPv6 address and IPv6 route notifications.
inline constexpr unsigned kNetlinkGroups = 0x551;

// What a monitor run is built from. The defaults are the host's; tests replace the clock, the
// probe and the socket.
struct MonitorContext {
  std::shared_ptr<runtime::Clock> clock = runtime::system_clock();
  std::function<DefaultRouteProbe()> make_probe;                            // default: `ip` on `clock`
  std::function<std::expected<int, std::error_code>()> open_netlink_socket;  // default: bound route socket
  std::function<InterfaceAddressSnapshot()> snapshot = snapshot_interface_addresses;
};

// A non-blocking route netlink socket bound to kNetlinkGroups.
std::expected<int, std::error_code> open_route_netlink_socket();

// What one netlink listener run keeps between datagrams. Each step is an ordinary function of
// what arrived, so that the listener's reactions are tested without a socket.
class NetlinkListenerState {
 public:
  NetlinkListenerState(NetworkEventSender sender, DefaultRouteMonitor routes, std::shared_ptr<runtime::Clock> clock)
      : aggregator_(kChangeWindow, std::move(sender)), routes_(std::move(routes)), clock_(std::move(clock)) {}

  // Decodes, filters and aggregates one datagram; then flushes when the window has passed.
  boost::asio::awaitable<void> on_datagram(std::span<const std::uint8_t> bytes);
  // A failed receive. ENOBUFS means the kernel dropped notifications: whatever they said is
  // lost, so receivers get a ResyncRequired and the default route is probed before the flush.
  void on_receive_error(const std::error_code& error);
  // The window timer: probe if a route changed, then flush.
  boost::asio::awaitable<void> on_window();
  // End of stream: the last batch goes out.
  boost::asio::awaitable<void> on_end_of_stream();

  std::optional<std::chrono::steady_clock::duration> time_until_flush() const {
    return aggregator_.time_until_flush(clock_->steady_now());
  }
  const DefaultRouteMonitor& routes() const { return routes_; }
  bool route_change_seen() const { return route_change_seen_; }

 private:
  boost::asio::awaitable<void> probe_and_flush();

  NetworkEventAggregator aggregator_;
  DefaultRouteMonitor routes_;
  std::shared_ptr<runtime::Clock> clock_;
  bool route_change_seen_ = false;
};

// The task body: returns only after cancellation of `token`.
boost::asio::awaitable<void> run_network_monitor(NetworkEventSender sender, runtime::ShutdownToken token,
                                                 MonitorContext context = {});

// Events of one poll: every interface whose reportable addresses differ between the snapshots.
std::vector<InterfaceChanged> diff_interface_snapshots(const InterfaceAddressSnapshot& before,
                                                       const InterfaceAddressSnapshot& after);

}  // namespace trovane::platform::network

#pragma once

// The host's current IPv4 and IPv6 default routes, asked of `ip`, compared with the last known
// ones. `ip` runs as a child process awaited on the reactor: no thread waits for it, a wait that
// is cancelled kills it, and one that outlasts kIpRouteTimeout kills it too, so a hanging
// `ip` can neither hold shutdown nor freeze the monitor.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/network/log_targets.hpp"
#include "platform/network/network_event.hpp"
#include "runtime/clock.hpp"

namespace trovane::platform::network {

inline constexpr std::chrono::seconds kIpRouteTimeout{2};

struct DefaultRoute {
  std::string interface;
  std::optional<IpAddress> gateway;
  friend bool operator==(const DefaultRoute&, const DefaultRoute&) = default;
};

struct DefaultRouteBaseline {
  std::optional<DefaultRoute> ipv4;
  std::optional<DefaultRoute> ipv6;
  friend bool operator==(const DefaultRouteBaseline&, const DefaultRouteBaseline&) = default;
};

struct DefaultRouteChange {
  std::optional<DefaultRoute> ipv4_before;
  std::optional<DefaultRoute> ipv4_after;
  std::optional<DefaultRoute> ipv6_before;
  std::optional<DefaultRoute> ipv6_after;
};

struct ProbeError {
  std::string text;
  const std::string& message() const { return text; }
};

using DefaultRouteProbe = std::function<boost::asio::awaitable<std::expected<DefaultRouteBaseline, ProbeError>>()>;

struct DefaultRouteMonitor {
  DefaultRouteBaseline baseline;
  DefaultRouteProbe probe;
  std::uint64_t failures = 0;  // failed probes, the one at construction included; never reset
  bool seeded = false;         // baseline holds a successful probe's result
};

// Runs `ip` with the arguments; its standard output, or the start error, "ip exited with …",
// or the time limit's error.
boost::asio::awaitable<std::expected<std::string, ProbeError>> run_ip_route_command(std::vector<std::string> args,
                                                                                    runtime::Clock& clock);
// Guards against a truncated or unfamiliar output: the first line must be a default route.
std::expected<void, ProbeError> check_route_output(std::string_view output);
// The default route of lowest metric whose device is not loopback or virtual.
std::optional<DefaultRoute> parse_default_route(std::string_view output);

// `ip route show default`, then `ip -6 route show default`.
boost::asio::awaitable<std::expected<DefaultRouteBaseline, ProbeError>> probe_default_route(
    std::shared_ptr<runtime::Clock> clock);
// The system's probe.
DefaultRouteProbe ip_default_route_probe(std::shared_ptr<runtime::Clock> clock);

// Probes once; an unseeded monitor (with a warning) when that fails.
boost::asio::awaitable<DefaultRouteMonitor> new_default_route_monitor(DefaultRouteProbe probe);
// A change against the baseline; failures are counted and logged, never returned.
boost::asio::awaitable<std::optional<DefaultRouteChange>> check_default_route(DefaultRouteMonitor& monitor);
std::string format_default_route_change(const DefaultRouteChange& change);
DefaultRouteChanged default_route_changed_event(const DefaultRouteChange& change);
// Probes only when `route_change_seen` is set, and clears it.
boost::asio::awaitable<std::optional<NetworkEvent>> default_route_change_event(DefaultRouteMonitor& monitor,
                                                                               bool& route_change_seen);

// The interface a log line names for a baseline: the IPv4 route's, else the IPv6 route's.
std::optional<std::string> baseline_interface(const DefaultRouteBaseline& baseline);
// An optional name as log fields write it: Some("eth0") or None.
std::string debug_optional_text(const std::optional<std::string>& text);

}  // namespace trovane::platform::network

#pragma once

// The log targets of the network change monitor and its parts, fixed once (operators filter
// journald and log pipelines by them): each part reports under its own target, wherever its code
// lives.

#include <string_view>

namespace trovane::platform::network {

// The monitor: its start and its fall back to polling.
inline constexpr std::string_view kMonitorTarget = "trovane_platform::network";
// The netlink listener, its decoder and its interface filter.
inline constexpr std::string_view kNetlinkTarget = "trovane_platform::network::linux";
// The polling monitor used when netlink fails.
inline constexpr std::string_view kFallbackTarget = "trovane_platform::network::fallback";
// Aggregation of raw changes into network events.
inline constexpr std::string_view kAggregatorTarget = "trovane_platform::network::aggregator";
// The default-route probe.
inline constexpr std::string_view kDefaultRouteTarget = "trovane_platform::network::default_route";
// Network recovery, which owns the monitor's task: its reactions to events and the monitor's
// restart line.
inline constexpr std::string_view kRecoveryTarget = "trovane_core::app::network_recovery";

}  // namespace trovane::platform::network

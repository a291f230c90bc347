#pragma once

// Merges the netlink events of one short window into at most one event per interface for
// addresses and links, one per interface for routes, and the default-route and resync events,
// then broadcasts them. A storm of messages within a window costs one event per interface.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/network/network_event.hpp"

namespace trovane::platform::network {

struct IpAddressHash {
  std::size_t operator()(const IpAddress& a) const noexcept;
};
struct OptionalNameHash {
  std::size_t operator()(const std::optional<std::string>& name) const noexcept;
};

struct PendingInterfaceChange {
  std::unordered_set<IpAddress, IpAddressHash> added;
  std::unordered_set<IpAddress, IpAddressHash> removed;
  bool link_changed = false;
};

struct PendingRouteCounts {
  std::uint32_t added = 0;
  std::uint32_t deleted = 0;
  std::uint32_t other = 0;
};

class NetworkEventAggregator {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  NetworkEventAggregator(Duration window, NetworkEventSender sender) : window_(window), sender_(std::move(sender)) {}

  void add_network_event(NetworkEvent event, TimePoint now);
  bool flush_due(TimePoint now) const;
  // Nothing when nothing is pending; else what is left of the window, never negative.
  std::optional<Duration> time_until_flush(TimePoint now) const;
  // Sends everything pending, in this order: a resync, the latest default-route change, one
  // event per interface, one route summary per interface. Returns the number of events.
  std::size_t flush_network_events();

  bool pending() const { return pending_since_.has_value(); }
  Duration window() const { return window_; }

 private:
  Duration window_;
  NetworkEventSender sender_;
  // A resync is kept apart from the default-route change: the latter replaces its own kind
  // within a window, but must never replace the notice that changes were lost.
  std::optional<ResyncRequired> pending_resync_;
  std::optional<DefaultRouteChanged> pending_default_route_;
  std::optional<TimePoint> pending_since_;
  std::unordered_map<std::optional<std::string>, PendingInterfaceChange, OptionalNameHash> interfaces_;
  std::unordered_map<std::optional<std::string>, PendingRouteCounts, OptionalNameHash> routes_;
};

}  // namespace trovane::platform::network

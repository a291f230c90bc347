#pragma once

// A change of the host's network as the running instance learns of it. Every log line that
// carries an event writes its display text (format_network_event) in the field `event`.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "commons/net/ip_address.hpp"
#include "runtime/broadcast.hpp"

namespace trovane::platform::network {

using commons::net::IpAddress;

struct DefaultRouteChanged {
  std::optional<std::string> old_interface;
  std::optional<std::string> new_interface;
  std::string detail;
  friend bool operator==(const DefaultRouteChanged&, const DefaultRouteChanged&) = default;
};

struct RouteChanged {
  std::optional<std::string> interface;
  std::string reason;
  friend bool operator==(const RouteChanged&, const RouteChanged&) = default;
};

struct InterfaceChanged {
  std::optional<std::string> interface;
  std::vector<IpAddress> added;
  std::vector<IpAddress> removed;
  std::string reason;
  friend bool operator==(const InterfaceChanged&, const InterfaceChanged&) = default;
};

// Whoever receives this may have missed changes and must assume anything changed.
struct ResyncRequired {
  std::string reason;
  friend bool operator==(const ResyncRequired&, const ResyncRequired&) = default;
};

using NetworkEvent = std::variant<DefaultRouteChanged, RouteChanged, InterfaceChanged, ResyncRequired>;

inline constexpr std::size_t kNetworkEventCapacity = 64;

using NetworkEventSender = runtime::BroadcastSender<NetworkEvent>;
using NetworkEventReceiver = runtime::BroadcastReceiver<NetworkEvent>;

std::string format_network_event(const NetworkEvent& event);

// Sends one event; the number of receivers that will see it, 0 when there is none (the event
// is then dropped).
std::size_t send_network_event(const NetworkEventSender& sender, NetworkEvent event);

}  // namespace trovane::platform::network

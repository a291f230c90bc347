#pragma once

// Which interfaces and addresses are worth reporting, the filter the netlink listener applies to
// every decoded event, and the address snapshot that the fallback poller compares.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/network/network_event.hpp"

namespace trovane::platform::network {

// Loopback ("lo…") or one of the virtual families (bridges, containers, tunnels, VPN clients),
// by a prefix of the lower-cased name. A WireGuard, bond or VLAN uplink is neither.
bool is_loopback_or_virtual_interface(std::string_view name);

// Not loopback or virtual, and named like a wired, wireless or cellular device.
bool is_physical_interface(std::string_view name);

// Neither loopback nor link-local.
bool is_reportable_address(const IpAddress& address);

// The event to aggregate, with its address lists cut to the reportable ones, or nothing.
// Address and link events pass only for physical interfaces. Route events pass for every
// interface that is not loopback or virtual: a default route can move to a WireGuard, bond or
// VLAN uplink, and that move must reach the default-route probe.
std::optional<NetworkEvent> filter_netlink_event(NetworkEvent event);

// Interface name to its reportable addresses, physical interfaces only.
using InterfaceAddressSnapshot = std::map<std::string, std::set<IpAddress>>;

// The host's current snapshot; empty when the interface listing fails.
InterfaceAddressSnapshot snapshot_interface_addresses();

}  // namespace trovane::platform::network

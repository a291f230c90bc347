#pragma once

// Route netlink datagrams into network events. Pure apart from the interface name lookup, which
// callers may replace (tests, the fuzz target). The decoder reports every change it understands;
// what is worth reporting is decided by filter_netlink_event.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/network/log_targets.hpp"
#include "platform/network/network_event.hpp"

namespace trovane::platform::network {

using InterfaceNameLookup = std::function<std::optional<std::string>(std::uint32_t index)>;

// The name of the interface with this index; nothing for index 0, an unknown index (the
// interface is already gone) or a name that is not UTF-8.
std::optional<std::string> interface_name_for_index(std::uint32_t index);

// The events of one datagram in message order. A header that is too short or runs past the
// received bytes ends decoding; messages of other types or too short for their type are skipped.
std::vector<NetworkEvent> decode_netlink_message(std::span<const std::uint8_t> bytes,
                                                 const InterfaceNameLookup& lookup = interface_name_for_index);

}  // namespace trovane::platform::network

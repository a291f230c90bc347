/*
 * Classifies interfaces by lower-cased name prefix and addresses by range, then applies those
 * rules to decoded netlink events and to a getifaddrs listing. Route events are dropped only for
 * loopback or virtual interfaces, while address and link events also need a physical-looking name,
 * and their address lists are cut to the reportable ones. The snapshot maps each physical
 * interface to the set of its reportable IPv4 and IPv6 addresses.
 */
#include "platform/network/interface_filter.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <array>
#include <cstring>

#include "commons/storage/path_text.hpp"
#include "commons/unicode.hpp"
#include "commons/utf8.hpp"
#include "platform/network/netlink_decoder.hpp"
#include "runtime/log/log.hpp"

namespace trovane::platform::network {

namespace {

// Matched as prefixes, so a short entry covers every longer name: "br" already matches "bridge0",
// and "tap" and "tun" catch "tap0" and "tun1".
constexpr std::array<std::string_view, 22> kVirtualPrefixes = {
    "bridge", "br",  "docker", "veth", "cni",   "flannel", "calico", "virbr", "vmnet", "vbox", "utun",
    "awdl",   "llw", "ap",     "ipsec", "gif",  "stf",     "anpi",   "tun",   "tap",   "vxlan", "gre"};

// Consulted only after the virtual check has failed, so "enp3s0" is physical while "veth12" never
// reaches this list.
constexpr std::array<std::string_view, 10> kPhysicalPrefixes = {"en", "pdp_ip", "eth", "wlan", "wl",
                                                                   "enp", "ens",   "ww",  "em",  "p"};

template <std::size_t N>
bool starts_with_any(std::string_view name, const std::array<std::string_view, N>& prefixes) {
  for (auto prefix : prefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

std::vector<IpAddress> reportable(const std::vector<IpAddress>& addresses) {
  std::vector<IpAddress> kept;
  for (const auto& a : addresses) {
    if (is_reportable_address(a)) kept.push_back(a);
  }
  return kept;
}

}  // namespace

// Lower-cases first, so "LO" and "Docker0" are classified like "lo" and "docker0".
bool is_loopback_or_virtual_interface(std::string_view name) {
  std::string lower = commons::unicode_lower(name);
  return lower.starts_with("lo") || starts_with_any(lower, kVirtualPrefixes);
}

bool is_physical_interface(std::string_view name) {
  if (is_loopback_or_virtual_interface(name)) return false;
  return starts_with_any(commons::unicode_lower(name), kPhysicalPrefixes);
}

bool is_reportable_address(const IpAddress& address) {
  if (address.is_v4()) {
    std::uint32_t bits = address.v4_bits();
    if ((bits >> 24) == 127) return false;
    if ((bits >> 16) == 0xa9fe) return false;
    return true;
  }
  std::uint8_t bytes[16];
  address.v6_bytes(bytes);
  if (address.value() == 1) return false;
  // fe80::/10: first byte 0xfe and the top two bits of the second byte equal to binary 10.
  if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) return false;
  return true;
}

std::optional<NetworkEvent> filter_netlink_event(NetworkEvent event) {
  if (auto* route = std::get_if<RouteChanged>(&event)) {
    // A route event with no interface name passes, as does an interface event with none below.
    if (route->interface && is_loopback_or_virtual_interface(*route->interface)) {
      runtime::log::trace(kNetlinkTarget, "Filtering virtual interface route event", {{"interface", *route->interface}});
      return std::nullopt;
    }
    return event;
  }
  if (auto* change = std::get_if<InterfaceChanged>(&event)) {
    if (change->interface && !is_physical_interface(*change->interface)) {
      runtime::log::trace(kNetlinkTarget, "Filtering virtual interface address event",
                          {{"interface", *change->interface}});
      return std::nullopt;
    }
    // Rebuilds the event with only reportable addresses; an address event for a link-local address
    // ends up empty and is dropped, while link added or removed events, which carry no addresses,
    // survive by their reason text.
    InterfaceChanged kept{std::move(change->interface), reportable(change->added), reportable(change->removed),
                          std::move(change->reason)};
    if (kept.added.empty() && kept.removed.empty() && kept.reason.find("link") == std::string::npos) {
      return std::nullopt;
    }
    return kept;
  }
  // Any other event kind, such as a resync request, passes unchanged.
  return event;
}

InterfaceAddressSnapshot snapshot_interface_addresses() {
  InterfaceAddressSnapshot snapshot;
  ifaddrs* list = nullptr;
  // On failure nothing was listed, so there is nothing to free.
  if (::getifaddrs(&list) != 0) return snapshot;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
    std::optional<IpAddress> address;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      // ntohl turns the network-order address into host-order bits, the same form the decoder
      // builds from the address bytes.
      address = IpAddress::v4(ntohl(in->sin_addr.s_addr));
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      std::uint8_t raw[16];
      std::memcpy(raw, in6->sin6_addr.s6_addr, 16);
      address = IpAddress::v6_from_bytes(raw);
    }
    if (!address) continue;
    std::string name = commons::lossy_utf8(entry->ifa_name);
    if (!is_physical_interface(name) || !is_reportable_address(*address)) continue;
    // operator[] creates the interface's set on first use; an address listed twice collapses in
    // the set.
    snapshot[name].insert(*address);
  }
  ::freeifaddrs(list);
  return snapshot;
}

}  // namespace trovane::platform::network

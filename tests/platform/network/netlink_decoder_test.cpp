/*
 * Decodes raw route netlink datagrams into network events and checks the filter applied to those
 * events afterwards. Messages are built byte by byte with NetlinkBuilder and decoded with a fixed
 * index-to-name table, so each expected event can be traced from its bytes. The decoder tests
 * cover message order, malformed lengths and the attribute walk. The filter tests cover which
 * names count as loopback, virtual or physical, which addresses are reportable, and which events
 * survive.
 */
#include "platform/network/netlink_decoder.hpp"

#include <gtest/gtest.h>

#include "platform/network/interface_filter.hpp"
#include "platform/network/netlink_builder_support.hpp"

namespace trovane::platform::network {
namespace {

using testing::NetlinkBuilder;

// Stands in for the interface index lookup; any index outside 2 to 5 has no name, as for a link
// already gone.
std::optional<std::string> names(std::uint32_t index) {
  switch (index) {
    case 2: return "eth0";
    case 3: return "docker0";
    case 4: return "wg0";
    case 5: return "bond0";
    default: return std::nullopt;
  }
}

IpAddress ip(std::string_view text) { return *commons::net::parse_ip_address(text); }

std::vector<NetworkEvent> decode(const NetlinkBuilder& b) { return decode_netlink_message(b.bytes, names); }

// Types 16/17 decode as link added/removed, 20/21 as address added/removed and 24/25 as route
// added/deleted; family 2 is IPv4 and 10 IPv6.
TEST(NetlinkDecoder, DecodesEachMessageOfADatagramInOrder) {
  NetlinkBuilder b;
  b.link(16, 2);
  b.address(20, 2, 2, {192, 168, 1, 5});
  b.address(21, 10, 2, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5});
  b.link(17, 9);
  // Route oif 3 resolves to docker0: the decoder names it and leaves dropping it to the filter.
  b.route(24, 3);
  b.route(25, std::nullopt);
  auto events = decode(b);
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0], NetworkEvent(InterfaceChanged{"eth0", {}, {}, "link added"}));
  EXPECT_EQ(events[1], NetworkEvent(InterfaceChanged{"eth0", {ip("192.168.1.5")}, {}, "address added"}));
  EXPECT_EQ(events[2], NetworkEvent(InterfaceChanged{"eth0", {}, {ip("2001:db8::5")}, "address removed"}));
  EXPECT_EQ(events[3], NetworkEvent(InterfaceChanged{std::nullopt, {}, {}, "link removed"}))
      << "an index that no longer resolves leaves the name absent";
  EXPECT_EQ(events[4], NetworkEvent(RouteChanged{"docker0", "route added"}));
  EXPECT_EQ(events[5], NetworkEvent(RouteChanged{std::nullopt, "route deleted"}));
}

TEST(NetlinkDecoder, StopsAtAHeaderThatDoesNotFitAndSkipsShortMessages) {
  struct Case {
    const char* name;
    std::function<void(NetlinkBuilder&)> tail;
    std::size_t events;
  };
  // Each case follows one good link message, which always decodes as the first event.
  const Case cases[] = {
      {"total length 12 ends decoding",
       [](NetlinkBuilder& b) {
         // A total length of 12 is shorter than the 16-byte header, so decoding stops and the link
         // message after it is never read.
         auto at = b.begin(16, 16);
         b.end(at, 12);
         b.link(16, 2);
       },
       1},
      {"total length past the received bytes ends decoding",
       [](NetlinkBuilder& b) {
         // 4096 runs past the received bytes, so decoding stops there.
         auto at = b.begin(16, 16);
         b.end(at, 4096);
       },
       1},
      {"a link message of 31 bytes is skipped, the next one decoded",
       [](NetlinkBuilder& b) {
         // 16 + 15 = 31 bytes is too short for a link body and is skipped. Its length still moves
         // decoding on, to the next 4-byte boundary, where the link removal decodes.
         auto at = b.begin(16, 15);
         b.end(at);
         b.link(17, 2);
       },
       2},
      {"message types 2, 3 and 26 produce nothing",
       [](NetlinkBuilder& b) {
         for (std::uint16_t type : {2, 3, 26}) b.end(b.begin(type, 16));
       },
       1},
      {"trailing bytes shorter than a header are ignored", [](NetlinkBuilder& b) { b.bytes.resize(b.bytes.size() + 15); },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetlinkBuilder b;
    b.link(16, 2);
    c.tail(b);
    EXPECT_EQ(decode(b).size(), c.events);
  }
}

TEST(NetlinkDecoder, FindsTheAddressOnlyInAnAttributeLongEnoughForItsFamily) {
  // IPv6: a type-1 attribute of length 8 is too short and passed over; the type-2 one counts.
  NetlinkBuilder v6;
  // Family 10 sits at byte 16 and index 2 (eth0) at byte 20; attributes start at byte 24.
  auto at = v6.begin(20, 8);
  v6.bytes[at + 16] = 10;
  v6.put<std::uint32_t>(at + 20, 2);
  v6.attribute(1, {1, 2, 3, 4});
  v6.attribute(2, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9});
  v6.end(at);
  auto events = decode(v6);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<InterfaceChanged>(events[0]).added, std::vector<IpAddress>{ip("fd00::9")});

  // An address message of 24 to 27 bytes has no room for an attribute: no address, and the
  // filter then drops the event.
  for (std::uint32_t total : {24u, 27u}) {
    NetlinkBuilder b;
    // 16 header bytes plus 8 of address body reach 24, and an attribute needs 4 more, so totals of
    // 24 to 27 leave no room; the buffer is cut to the stated total.
    auto m = b.begin(20, 11);
    b.put<std::uint32_t>(m + 20, 2);
    b.end(m, total);
    b.bytes.resize(total);
    auto short_events = decode(b);
    ASSERT_EQ(short_events.size(), 1u);
    EXPECT_TRUE(std::get<InterfaceChanged>(short_events[0]).added.empty());
    // An address event with no address is dropped by the filter.
    EXPECT_FALSE(filter_netlink_event(short_events[0]).has_value());
  }

  // An attribute that runs past its message ends the walk.
  NetlinkBuilder overrun;
  auto o = overrun.begin(20, 8);
  overrun.bytes[o + 16] = 2;
  overrun.attribute(1, {10, 0, 0, 1});
  // The first attribute's length, at byte 24, becomes 200, far past the end of the message.
  overrun.put<std::uint16_t>(o + 24, 200);
  overrun.end(o);
  EXPECT_TRUE(std::get<InterfaceChanged>(decode(overrun).at(0)).added.empty());
}

TEST(InterfaceFilter, TellsLoopbackVirtualAndPhysicalNamesApart) {
  // Names match without regard to case (LO0, ETH0), and lowpan0 and ap1 count as loopback or
  // virtual.
  for (const char* name : {"lo", "LO0", "lowpan0", "docker0", "br-1a2b", "bridge0", "veth12", "virbr0", "tun0", "tap1",
                           "utun3", "ap1"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(is_loopback_or_virtual_interface(name));
    EXPECT_FALSE(is_physical_interface(name));
  }
  // wg0, bond0 and vlan10 are neither virtual nor physical, and neither is the empty name.
  for (const char* name : {"eth0", "wg0", "bond0", "vlan10", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_loopback_or_virtual_interface(name));
  }
  for (const char* name : {"eth0", "ETH0", "eno1", "enp3s0", "wlp2s0", "wwan0", "em1", "p2p1", "pdp_ip0", "p"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(is_physical_interface(name));
  }
  for (const char* name : {"", "wg0", "bond0", "vlan10"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_physical_interface(name));
  }
}

TEST(InterfaceFilter, ReportsAllButLoopbackAndLinkLocalAddresses) {
  for (const char* a : {"127.1.2.3", "169.254.0.1", "::1", "fe80::1", "febf::1"}) {
    SCOPED_TRACE(a);
    EXPECT_FALSE(is_reportable_address(ip(a)));
  }
  for (const char* a : {"10.0.0.1", "169.253.0.1", "0.0.0.0", "::", "fec0::1", "::ffff:127.0.0.1"}) {
    SCOPED_TRACE(a);
    EXPECT_TRUE(is_reportable_address(ip(a)));
  }
}

TEST(InterfaceFilter, KeepsRoutesOfEveryUplinkAndAddressesOfPhysicalInterfaces) {
  struct Case {
    const char* name;
    NetworkEvent in;
    std::optional<NetworkEvent> out;
  };
  // Route events are dropped only on loopback or virtual names, so wg0, bond0, vlan10 and nameless
  // routes pass. Interface events on such names are dropped, and their address lists are cut to
  // reportable addresses. An address event left with none is dropped, while a link event with
  // empty lists is kept.
  const Case cases[] = {
      {"route on a container bridge", RouteChanged{"docker0", "route added"}, std::nullopt},
      {"route on loopback", RouteChanged{"lo", "route added"}, std::nullopt},
      {"route on eth0", RouteChanged{"eth0", "route added"}, RouteChanged{"eth0", "route added"}},
      // A default route can move onto these uplinks; their route changes must reach the probe.
      {"route on a WireGuard uplink", RouteChanged{"wg0", "route added"}, RouteChanged{"wg0", "route added"}},
      {"route on a bond", RouteChanged{"bond0", "route deleted"}, RouteChanged{"bond0", "route deleted"}},
      {"route on a VLAN", RouteChanged{"vlan10", "route added"}, RouteChanged{"vlan10", "route added"}},
      {"route without interface", RouteChanged{std::nullopt, "route added"}, RouteChanged{std::nullopt, "route added"}},
      {"address on a container bridge", InterfaceChanged{"docker0", {ip("172.17.0.1")}, {}, "address added"},
       std::nullopt},
      {"link event of a veth", InterfaceChanged{"veth1", {}, {}, "link added"}, std::nullopt},
      {"address list cut to reportable ones",
       InterfaceChanged{"eth0", {ip("fe80::1"), ip("10.0.0.2")}, {ip("127.0.0.1")}, "address added"},
       InterfaceChanged{"eth0", {ip("10.0.0.2")}, {}, "address added"}},
      {"only link-local: dropped", InterfaceChanged{"eth0", {ip("fe80::1")}, {}, "address added"}, std::nullopt},
      {"link event keeps empty lists", InterfaceChanged{"eth0", {}, {}, "link added"},
       InterfaceChanged{"eth0", {}, {}, "link added"}},
      {"unknown interface passes", InterfaceChanged{std::nullopt, {}, {}, "link removed"},
       InterfaceChanged{std::nullopt, {}, {}, "link removed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filter_netlink_event(c.in), c.out);
  }
}

}  // namespace
}  // namespace trovane::platform::network

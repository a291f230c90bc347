#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "commons/net/aggregate.hpp"

namespace trovane::commons::net {
namespace {

// value() stops on a malformed input instead of skipping it. The blocks come back as text so a
// mismatch prints readably.
std::vector<std::string> merge(std::initializer_list<std::string_view> inputs) {
  std::vector<IpNetwork> networks;
  for (auto text : inputs) networks.push_back(parse_ip_network(text).value());
  std::vector<std::string> out;
  for (const auto& n : aggregate_networks(networks)) out.push_back(n.to_string());
  return out;
}

using Blocks = std::vector<std::string>;

TEST(NetworkAggregation, JoinsOverlappingAndAdjacentRanges) {
  EXPECT_EQ(merge({"192.168.0.0/24", "192.168.1.0/24"}), Blocks{"192.168.0.0/23"});
  // Adjacent but not aligned to a common block: two blocks remain.
  EXPECT_EQ(merge({"192.168.1.0/24", "192.168.2.0/24"}), (Blocks{"192.168.1.0/24", "192.168.2.0/24"}));
  EXPECT_EQ(merge({"10.0.0.0/8", "10.1.0.0/16", "172.16.0.0/12"}), (Blocks{"10.0.0.0/8", "172.16.0.0/12"}));
  EXPECT_EQ(merge({"10.0.0.5/24", "10.0.0.0/24"}), Blocks{"10.0.0.0/24"});
  EXPECT_EQ(merge({"0.0.0.0/1", "128.0.0.0/1"}), Blocks{"0.0.0.0/0"});
  // The last two IPv4 addresses join at the top of the space. The IPv6 cases below check both ends
  // of that family.
  EXPECT_EQ(merge({"255.255.255.255/32", "255.255.255.254/32"}), Blocks{"255.255.255.254/31"});
  EXPECT_EQ(merge({"::/1", "8000::/1"}), Blocks{"::/0"});
  // A /128 that lies inside ::/0 disappears into it.
  EXPECT_EQ(merge({"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128", "::/0"}), Blocks{"::/0"});
}

TEST(NetworkAggregation, KeepsFamiliesApartIpv4First) {
  // The two /33 halves of 2001:db8::/32 join, and the IPv4 block is listed first even though it
  // came second in the input.
  EXPECT_EQ(merge({"2001:db8::/33", "10.0.0.0/8", "2001:db8:8000::/33"}),
            (Blocks{"10.0.0.0/8", "2001:db8::/32"}));
  // An IPv4-mapped IPv6 block never joins an IPv4 block.
  EXPECT_EQ(merge({"::ffff:10.0.0.0/104", "10.0.0.0/8"}), (Blocks{"10.0.0.0/8", "::ffff:10.0.0.0/104"}));
}

TEST(NetworkAggregation, SplitsUnalignedRangesIntoLargestBlocks) {
  // 10.0.0.1 .. 10.0.0.6 after joining the pieces.
  EXPECT_EQ(merge({"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32"}),
            (Blocks{"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32"}));
  EXPECT_EQ(merge({"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/30"}),
            (Blocks{"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/30"}));
  // 0.0.0.1 .. 255.255.255.255: one block per bit.
  std::vector<std::string> all_but_zero;
  for (int p = 32; p >= 1; --p) {
    all_but_zero.push_back(IpNetwork(IpAddress::v4(std::uint32_t{1} << (32 - p)), p).to_string());
  }
  std::vector<IpNetwork> inputs;
  for (const auto& b : all_but_zero) inputs.push_back(parse_ip_network(b).value());
  std::vector<std::string> out;
  for (const auto& n : aggregate_networks(inputs)) out.push_back(n.to_string());
  EXPECT_EQ(out, all_but_zero);
}

// Compares against a bit set of a small address space: the blocks cover exactly the inputs,
// do not overlap, are ascending, and no two neighbours could be one block.
TEST(NetworkAggregation, CoversExactlyTheInputAddresses) {
  // A fixed seed makes every round, and any failure it traces, repeat from one run to the next.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    std::vector<bool> expected(256, false);
    std::vector<IpNetwork> inputs;
    const int count = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < count; ++i) {
      const unsigned prefix = 24 + rng() % 9;
      const std::uint32_t addr = 0x0A000000u | (rng() & 0xFF);
      IpNetwork n(IpAddress::v4(addr), static_cast<std::uint8_t>(prefix));
      inputs.push_back(n);
      for (std::uint32_t a = n.network().v4_bits(); a <= n.last().v4_bits(); ++a) expected[a & 0xFF] = true;
    }
    std::vector<bool> covered(256, false);
    std::optional<IpNetwork> previous;
    for (const auto& b : aggregate_networks(inputs)) {
      // Output blocks carry no host bits.
      ASSERT_EQ(b.address(), b.network());
      const std::uint32_t lo = b.network().v4_bits() & 0xFF;
      const std::uint32_t hi = b.last().v4_bits() & 0xFF;
      if (previous) {
        // Each block starts above the previous block's last address, so the output is ascending
        // and has no overlap.
        EXPECT_GT(lo, previous->last().v4_bits() & 0xFF);
        // Two touching halves of one aligned block would have been written as that block.
        const bool touching = previous->last().v4_bits() + 1 == b.network().v4_bits();
        const bool halves = previous->prefix_len() == b.prefix_len() &&
                            IpNetwork(previous->address(), b.prefix_len() - 1).network() == previous->address();
        EXPECT_FALSE(touching && halves) << previous->to_string() << " " << b.to_string();
      }
      previous = b;
      for (std::uint32_t a = lo; a <= hi; ++a) {
        // An address seen twice would mean two output blocks overlap.
        EXPECT_FALSE(covered[a]);
        covered[a] = true;
      }
    }
    // An exact match means no input address was lost and none was added.
    EXPECT_EQ(covered, expected);
  }
}

}  // namespace
}  // namespace trovane::commons::net

#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "commons/net/ip_network.hpp"

namespace trovane::commons::net {

// Number of trailing zero bits of `v` within `width` bits (`width` when `v` is zero).
unsigned trailing_zeros(Uint128 v, unsigned width);
// Number of significant bits of `v` (0 for zero).
unsigned bit_width(Uint128 v);

// Reduces a set of networks to the fewest CIDR blocks that cover exactly the same addresses,
// each family on its own. Host bits of the inputs are ignored. Memory stays at one range per
// input (8 bytes for IPv4, 32 for IPv6): the blocks are produced on demand, not stored, so
// that millions of inputs can be merged without holding a second copy.
class NetworkAggregator {
 public:
  void reserve(std::size_t v4_count, std::size_t v6_count);
  void add(const IpNetwork& network);

  // Sorts and joins overlapping and directly adjacent ranges; call once, after the last add.
  void collapse();

  // The blocks of the collapsed ranges: every IPv4 block, then every IPv6 block, each family in
  // ascending address order. `fn` receives each block as an IpNetwork with host bits cleared.
  template <typename Fn>
  void for_each_block(Fn&& fn) const {
    for (const auto& r : v4_) split_range(r.first, r.last, 32, [&](Uint128 start, unsigned prefix) {
        fn(IpNetwork(IpAddress::v4(static_cast<std::uint32_t>(start)), static_cast<std::uint8_t>(prefix)));
      });
    for (const auto& r : v6_) split_range(r.first, r.last, 128, [&](Uint128 start, unsigned prefix) {
        fn(IpNetwork(IpAddress::v6(start), static_cast<std::uint8_t>(prefix)));
      });
  }

  std::size_t block_count() const;

 private:
  struct V4Range {
    std::uint32_t first;
    std::uint32_t last;
  };
  struct V6Range {
    Uint128 first;
    Uint128 last;
  };

  // Splits [first, last] from its start into aligned blocks, largest first.
  template <typename Emit>
  static void split_range(Uint128 first, Uint128 last, unsigned width, Emit&& emit) {
    const Uint128 max = family_max(width);
    Uint128 start = first;
    while (true) {
      const Uint128 span = last - start;  // addresses after `start` that the range still holds
      const unsigned fit = span == max ? width : bit_width(span + 1) - 1;
      const unsigned aligned = trailing_zeros(start, width);
      const unsigned host_bits = fit < aligned ? fit : aligned;
      emit(start, width - host_bits);
      const Uint128 block_last = start + (host_bits == 128 ? max : (Uint128{1} << host_bits) - 1);
      if (block_last >= last) break;
      start = block_last + 1;
    }
  }

  std::vector<V4Range> v4_;
  std::vector<V6Range> v6_;
};

// Convenience over NetworkAggregator: the blocks as a list, IPv4 first.
std::vector<IpNetwork> aggregate_networks(const std::vector<IpNetwork>& networks);

}  // namespace trovane::commons::net

/*
 * Holds added networks as inclusive first-to-last address ranges, one list per family. collapse
 * sorts and merges them in place, and the header's for_each_block later splits each merged range
 * into CIDR blocks.
 */
#include "commons/net/aggregate.hpp"

#include <algorithm>

namespace trovane::commons::net {

unsigned trailing_zeros(Uint128 v, unsigned width) {
  // Zero has no set bit, so the full width is returned; for an IPv4 start of 0 this lets a block
  // span all 32 bits.
  if (v == 0) return width;
  const auto low = static_cast<std::uint64_t>(v);
  if (low != 0) return static_cast<unsigned>(__builtin_ctzll(low));
  return 64 + static_cast<unsigned>(__builtin_ctzll(static_cast<std::uint64_t>(v >> 64)));
}

unsigned bit_width(Uint128 v) {
  const auto high = static_cast<std::uint64_t>(v >> 64);
  if (high != 0) return 128 - static_cast<unsigned>(__builtin_clzll(high));
  const auto low = static_cast<std::uint64_t>(v);
  return low == 0 ? 0 : 64 - static_cast<unsigned>(__builtin_clzll(low));
}

void NetworkAggregator::reserve(std::size_t v4_count, std::size_t v6_count) {
  v4_.reserve(v4_count);
  v6_.reserve(v6_count);
}

void NetworkAggregator::add(const IpNetwork& network) {
  if (network.family() == IpFamily::V4) {
    v4_.push_back({network.network().v4_bits(), network.last().v4_bits()});
  } else {
    v6_.push_back({network.network().value(), network.last().value()});
  }
}

namespace {

template <typename Range>
void collapse_ranges(std::vector<Range>& ranges, decltype(Range::last) max) {
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
    return a.first != b.first ? a.first < b.first : a.last < b.last;
  });
  std::size_t out = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (out != 0) {
      Range& current = ranges[out - 1];
      // Adjacent ranges merge as well as overlapping ones: [10,20] followed by [21,30] gives a
      // reach of 21 and joins into [10,30]. At the family's top address the reach stays at max
      // instead of wrapping to zero.
      const auto reach = current.last == max ? max : current.last + 1;
      if (ranges[i].first <= reach) {
        current.last = std::max(current.last, ranges[i].last);
        continue;
      }
    }
    // This starts a new output range. Because out never passes i, the in-place compaction reads
    // each input before overwriting it.
    ranges[out++] = ranges[i];
  }
  ranges.resize(out);
}

}  // namespace

void NetworkAggregator::collapse() {
  collapse_ranges(v4_, ~std::uint32_t{0});
  collapse_ranges(v6_, ~Uint128{0});
}

std::size_t NetworkAggregator::block_count() const {
  std::size_t count = 0;
  for_each_block([&](const IpNetwork&) { ++count; });
  return count;
}

std::vector<IpNetwork> aggregate_networks(const std::vector<IpNetwork>& networks) {
  NetworkAggregator aggregator;
  for (const auto& n : networks) aggregator.add(n);
  aggregator.collapse();
  std::vector<IpNetwork> out;
  aggregator.for_each_block([&](const IpNetwork& n) { out.push_back(n); });
  return out;
}

}  // namespace trovane::commons::net

#include "mesh/store/peer_map_budget.hpp"

#include <algorithm>
#include <limits>

namespace trovane::mesh::store {

std::size_t decimal_digits(std::uint64_t value) {
  std::size_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

namespace {

// A peer map writes a last-seen time as a signed 64-bit number: a stored time past that range (a
// corrupt record) goes out negative, with a sign before as many digits as it has, or one more.
std::size_t last_seen_chars(std::uint64_t value) {
  if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return decimal_digits(value);
  return 1 + decimal_digits(0 - value);
}

}  // namespace

std::optional<PeerMapShare> peer_map_share(const PeerMapBudget& budget, const NodeRecord& record) {
  if (!record.active()) return std::nullopt;
  const std::optional<std::size_t> head = budget.entry_head_bytes(record);
  if (!head) return std::nullopt;
  return PeerMapShare{*head, record.last_seen_unix, static_cast<std::uint8_t>(format_ipv4(record.mesh_ip).size())};
}

void PeerMapTotals::add(const PeerMapShare& share) {
  ++count;
  head_bytes += share.head_bytes;
  ++by_last_seen_chars[last_seen_chars(share.last_seen)];
  ++by_mesh_ip_chars[share.mesh_ip_chars];
}

void PeerMapTotals::remove(const PeerMapShare& share) {
  --count;
  head_bytes -= share.head_bytes;
  --by_last_seen_chars[last_seen_chars(share.last_seen)];
  --by_mesh_ip_chars[share.mesh_ip_chars];
}

std::size_t PeerMapTotals::longest_mesh_ip_chars() const {
  for (std::size_t chars = by_mesh_ip_chars.size() - 1; chars > 7; --chars) {
    if (by_mesh_ip_chars[chars] != 0) return chars;
  }
  return 7;
}

const PeerMapShare* PeerMapTally::share(const NodeId& node) const {
  const auto it = shares_.find(node);
  return it == shares_.end() ? nullptr : &it->second;
}

void PeerMapTally::set(const NodeId& node, const std::optional<PeerMapShare>& share) {
  const auto it = shares_.find(node);
  if (it != shares_.end()) {
    totals_.remove(it->second);
    if (!share) {
      shares_.erase(it);
      return;
    }
    it->second = *share;
  } else {
    if (!share) return;
    shares_.emplace(node, *share);
  }
  totals_.add(*share);
}

std::size_t join_result_bytes(const PeerMapBudget& budget, const PeerMapTotals& totals, const StoreEpochs& epochs,
                              std::size_t mesh_ip_chars) {
  // An entry is its head, its last-seen time and a closing brace; entries are parted by commas. A
  // peer map carries the later of a node's stored time and the one the hub saw last, which is never
  // later than the latest time a map can carry now.
  const std::size_t latest_chars = last_seen_chars(budget.latest_last_seen());
  std::size_t entries = totals.head_bytes;
  for (std::size_t chars = 1; chars < totals.by_last_seen_chars.size(); ++chars) {
    entries += totals.by_last_seen_chars[chars] * (std::max(chars, latest_chars) + 1);
  }
  if (totals.count > 1) entries += totals.count - 1;
  return budget.empty_join_result_bytes(epochs, mesh_ip_chars) + entries;
}

std::size_t largest_join_result_bytes(const PeerMapBudget& budget, const PeerMapTotals& totals,
                                      const StoreEpochs& epochs) {
  return join_result_bytes(budget, totals, epochs, totals.longest_mesh_ip_chars());
}

std::size_t largest_join_result_bytes(const PeerMapBudget& budget, const std::vector<NodeRecord>& records,
                                      const StoreEpochs& epochs) {
  PeerMapTotals totals;
  for (const NodeRecord& record : records) {
    if (const std::optional<PeerMapShare> share = peer_map_share(budget, record)) totals.add(*share);
  }
  return largest_join_result_bytes(budget, totals, epochs);
}

}  // namespace trovane::mesh::store

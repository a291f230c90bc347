#pragma once

// What the stored nodes cost the answers of the control role. Every join and resume is answered
// with a join result that carries the whole peer map, one entry per active node, and a control
// frame carries a bounded body: past that bound no node could join or resume and no live session
// could be sent a peer map. The store keeps every active node's share of the peer map with the
// view its writes keep between them, so that a node change that would make a join result larger
// than a frame can carry is refused inside its own write transaction, before anything is stored:
// no other write can come between the check and the commit.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "mesh/store/records.hpp"

namespace trovane::mesh::store {

// How the control role writes its answers; installed into the store by the role's assembly.
class PeerMapBudget {
 public:
  virtual ~PeerMapBudget() = default;
  // The bytes of the node's peer entry up to its last-seen time; none for a node that no peer map
  // lists (disabled, or stored with a value its entry cannot be built from).
  virtual std::optional<std::size_t> entry_head_bytes(const NodeRecord& record) const = 0;
  // The body of a join result at `epochs` whose peer map lists no peer, sent to a node whose mesh
  // IP is written with `mesh_ip_chars` characters.
  virtual std::size_t empty_join_result_bytes(const StoreEpochs& epochs, std::size_t mesh_ip_chars) const = 0;
  // The latest last-seen time a peer map built from now on can carry.
  virtual std::uint64_t latest_last_seen() const = 0;
  // The largest body of a control frame sent to a node.
  virtual std::size_t frame_body_limit() const = 0;
};

// The characters of `value` written in decimal: the counters and times of the answers are.
std::size_t decimal_digits(std::uint64_t value);

// One active node's share of every peer map.
struct PeerMapShare {
  std::size_t head_bytes = 0;      // its entry up to the last-seen time
  std::uint64_t last_seen = 0;     // as stored; a peer map may carry a later one
  std::uint8_t mesh_ip_chars = 0;  // of its dotted address, 7 to 15
};

// The node's share, or none when no peer map lists it.
std::optional<PeerMapShare> peer_map_share(const PeerMapBudget& budget, const NodeRecord& record);

// The shares of the active nodes summed up: a join result's size follows from these counts.
struct PeerMapTotals {
  std::size_t count = 0;
  std::size_t head_bytes = 0;
  std::array<std::size_t, 21> by_last_seen_chars{};  // index: characters the stored time is written with
  std::array<std::size_t, 16> by_mesh_ip_chars{};    // index: characters of the address

  void add(const PeerMapShare& share);
  void remove(const PeerMapShare& share);
  // The longest mesh IP text among the nodes, 7 when there is none.
  std::size_t longest_mesh_ip_chars() const;
};

// Every active node's share, by node.
class PeerMapTally {
 public:
  const PeerMapTotals& totals() const { return totals_; }
  const PeerMapShare* share(const NodeId& node) const;
  // Replaces the node's share; none takes the node out.
  void set(const NodeId& node, const std::optional<PeerMapShare>& share);

 private:
  std::map<NodeId, PeerMapShare> shares_;
  PeerMapTotals totals_;
};

// The body of the join result sent to a node whose mesh IP has `mesh_ip_chars` characters, when
// the active nodes are `totals` and the counters `epochs`: exact for last-seen times written with
// as many digits as the latest one (every time since 2001); never less than the real size.
std::size_t join_result_bytes(const PeerMapBudget& budget, const PeerMapTotals& totals, const StoreEpochs& epochs,
                              std::size_t mesh_ip_chars);
// The same for the node with the longest mesh IP: the largest join result any node gets.
std::size_t largest_join_result_bytes(const PeerMapBudget& budget, const PeerMapTotals& totals,
                                      const StoreEpochs& epochs);
// The same for the stored nodes `records`.
std::size_t largest_join_result_bytes(const PeerMapBudget& budget, const std::vector<NodeRecord>& records,
                                      const StoreEpochs& epochs);

}  // namespace trovane::mesh::store

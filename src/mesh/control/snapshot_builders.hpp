#pragma once

// The signed records every node is sent, built from the store, the ACL policy and the reported
// candidates alone: the peer map (active nodes with their keys, addresses, routes and
// capabilities), the ACL snapshot (the compiled static policy), the direct-endpoint snapshot
// (candidates reported for active nodes) and the join result. Each is signed with the control
// node's Ed25519 key over canonical bytes, never over its JSON.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mesh/control/control_server.hpp"
#include "mesh/control/direct_endpoints.hpp"
#include "mesh/control/records.hpp"
#include "mesh/store/records.hpp"
#include "mesh/wire/errors.hpp"
#include "mesh/wire/frame.hpp"
#include "mesh/wire/messages.hpp"

namespace trovane::mesh::control {

inline constexpr std::uint32_t kDirectEndpointTtlSeconds = 90;

// The signed peer map, written over `snapshot` (whose storage it reuses: the previous contents
// are all replaced), with the stored peers it was made from, which hold its entries' JSON. With
// `signing_storage`, the signing bytes are written there.
std::expected<std::vector<StoredPeerPtr>, wire::ControlError> build_peer_map_into(
    const ControlServer& server, const store::StoreEpochs& epochs, wire::PeerMapSnapshot& snapshot,
    std::vector<std::uint8_t>* signing_storage);

// The frame of `snapshot` in `buffer`'s storage, from the JSON kept with its stored `peers`: the
// same bytes as framing the message. A body above `body_limit` is PayloadTooLarge.
std::expected<std::string, wire::ControlEncodeError> peer_map_frame(wire::PeerMapSnapshot& snapshot,
                                                                    const std::vector<StoredPeerPtr>& peers,
                                                                    std::string buffer, std::uint32_t body_limit);

// Every active stored node, in node id order, signed. A node whose stored WireGuard key or route
// does not parse is left out and logged; a store read failure fails the whole map.
std::expected<wire::PeerMapSnapshot, wire::ControlError> build_peer_map_snapshot(const ControlServer& server,
                                                                                 const store::StoreEpochs& epochs);

// The current ACL policy, signed. Cannot fail.
wire::AclSnapshot build_acl_snapshot(const ControlServer& server, std::uint64_t acl_policy_epoch,
                                     std::uint64_t snapshot_batch_id);

// Candidates by node, in any order.
using DirectEndpointCandidates = std::vector<std::pair<NodeId, std::vector<RegisteredCandidate>>>;

// The candidates of active nodes at `epoch`, signed; nothing when there is no entry and the
// registry never changed (epoch 0). A store failure leaves every entry out.
std::optional<wire::DirectEndpointSnapshot> build_direct_endpoint_snapshot(const ControlServer& server,
                                                                           DirectEndpointCandidates candidates,
                                                                           std::uint64_t epoch);

// As above, of the registry's candidates and epoch read at one moment.
std::optional<wire::DirectEndpointSnapshot> build_direct_endpoint_snapshot(const ControlServer& server,
                                                                           DirectEndpointRegistry& registry);

// The body of the join result at `epochs` whose peer map lists no peer, sent to a node whose mesh
// IP is written with `mesh_ip_chars` characters (7 to 15): what every join result costs besides
// its peers. A signature takes as many bytes whatever it signs, so none is made.
std::size_t empty_join_result_bytes(const ControlServer& server, const store::StoreEpochs& epochs,
                                    std::size_t mesh_ip_chars);

std::expected<wire::JoinResult, wire::ControlError> build_join_result(const ControlServer& server,
                                                                      const NodeId& node_id,
                                                                      wire::Ipv4Address mesh_ip,
                                                                      const store::StoreEpochs& epochs);

// The join result around a pair built for joins and resumes (`fresh_snapshot_pair`), framed: the
// peer map's JSON is not written again nor copied but written from the pair's own frame, which
// `peer_map` keeps alive; the whole frame is `frame`'s pieces in order. A body above the server's
// frame body limit is PayloadTooLarge.
struct JoinResultFrame {
  wire::SplicedFrame frame;
  SharedPeerMap peer_map;
};
std::expected<JoinResultFrame, wire::ControlEncodeError> join_result_frame(const ControlServer& server,
                                                                           const NodeId& node_id,
                                                                           wire::Ipv4Address mesh_ip,
                                                                           const push::SnapshotPair& pair);

}  // namespace trovane::mesh::control

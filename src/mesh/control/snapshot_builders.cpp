/*
 * Builds the signed snapshots that control sessions and joins receive: the peer map from the
 * store's entries with last-seen times merged from the liveness map, the ACL snapshot from the
 * loaded policy, the direct-endpoint snapshot limited to active nodes, and join results.
 * build_peer_map_into fills and signs a snapshot, possibly one reused from earlier builds, and
 * returns the stored peers it used. peer_map_frame then writes the frame from each stored peer's
 * pre-encoded JSON head and the snapshot's last-seen times, so it needs those same peers in the
 * same order. A join result is either built whole or framed around a pair whose frames already
 * exist.
 */
#include "mesh/control/snapshot_builders.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>

#include "mesh/acl/acl_policy.hpp"
#include "mesh/control/log_targets.hpp"
#include "mesh/control/shared_pushers.hpp"
#include "mesh/identity/node_identity.hpp"
#include "mesh/wire/encode.hpp"
#include "mesh/wire/field_codec.hpp"
#include "mesh/wire/frame.hpp"
#include "mesh/wire/signing.hpp"
#include "runtime/log/log.hpp"

namespace trovane::mesh::control {
namespace {

namespace log = runtime::log;

// Copies one policy rule into its wire form. Principal and protocol kinds are converted by cast,
// so those enums must agree value for value. Every destination that is not a node is written as
// CIDR text, and the port is copied for both kinds.
wire::AclRuleEncoded encode_rule(const acl::AclRule& rule) {
  wire::AclRuleEncoded out;
  out.from.reserve(rule.from.size());
  for (const acl::AclPrincipal& p : rule.from) {
    out.from.push_back(wire::WireAclPrincipal{static_cast<wire::WireAclPrincipal::Kind>(p.kind), p.name});
  }
  out.to_kind = rule.to_kind;
  out.to.reserve(rule.to.size());
  for (const acl::AclDestination& d : rule.to) {
    wire::WireAclDestination w;
    if (d.kind == acl::AclDestination::Kind::Node) {
      w.kind = wire::WireAclDestination::Kind::Node;
      w.name = d.name;
    } else {
      w.kind = wire::WireAclDestination::Kind::Cidr;
      w.cidr = wire::cidr_text(d.network);
    }
    w.port = d.port;
    out.to.push_back(std::move(w));
  }
  out.via = rule.via;
  out.protocols.kind = static_cast<wire::WireAclRuleProtocols::Kind>(rule.protocols.kind);
  out.protocols.values = rule.protocols.values;
  out.canonical = acl::acl_rule_canonical_bytes(rule);
  return out;
}

// The control binding carries the server's node id and ed25519 public key. The relay endpoints are
// a sorted copy, so the result does not depend on the configured order.
wire::JoinResult join_result(const ControlServer& server, const NodeId& node_id, wire::Ipv4Address mesh_ip,
                             wire::PeerMapSnapshot peer_map, wire::AclSnapshot acl) {
  wire::JoinResult result;
  result.node_id = node_id;
  result.mesh_ip = mesh_ip;
  result.control_binding =
      wire::ControlBindingMsg{std::string(), server.identity->node_id(), server.identity->ed25519_public_key()};
  result.peer_map_snapshot = std::move(peer_map);
  result.acl_snapshot = std::move(acl);
  result.relay_endpoints = server.relay_endpoints;
  std::sort(result.relay_endpoints.begin(), result.relay_endpoints.end());
  return result;
}

}  // namespace

// On any failure the snapshot may be left partly overwritten; the caller gets only the error.
std::expected<std::vector<StoredPeerPtr>, wire::ControlError> build_peer_map_into(
    const ControlServer& server, const store::StoreEpochs& epochs, wire::PeerMapSnapshot& snapshot,
    std::vector<std::uint8_t>* signing_storage) {
  auto peers = server.peer_entries->read(*server.store);
  if (!peers) return std::unexpected(store_error_to_control_error(peers.error()));
  std::vector<StoredPeerPtr>& stored = *peers;
  // Keys are node ids, so the store's order is already the map's.
  if (!std::is_sorted(stored.begin(), stored.end(),
                      [](const auto& a, const auto& b) { return a->entry->node_id < b->entry->node_id; })) {
    std::sort(stored.begin(), stored.end(),
              [](const auto& a, const auto& b) { return a->entry->node_id < b->entry->node_id; });
  }

  snapshot.peer_map_epoch = epochs.last_peer_map_epoch;
  snapshot.acl_policy_epoch = epochs.last_acl_policy_epoch;
  snapshot.snapshot_batch_id = epochs.last_snapshot_batch_id;
  snapshot.address_pool = server.address_pool.masked();
  // Entries are assigned over the previous ones, whose texts and lists keep their storage; past
  // those (all of them in a new map), copied in place instead of made empty and then assigned.
  const std::size_t reused = std::min(snapshot.peers.size(), stored.size());
  snapshot.peers.resize(reused);
  snapshot.peers.reserve(stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (i < reused) {
      snapshot.peers[i] = *stored[i]->entry;
    } else {
      snapshot.peers.push_back(*stored[i]->entry);
    }
    // The stored last-seen time always replaces the value carried in the entry, before liveness is
    // consulted.
    snapshot.peers[i].last_seen_unix_seconds = static_cast<std::int64_t>(stored[i]->stored_last_seen);
  }
  if (server.shared_pushers) {
    // The liveness lock is held for the whole walk, so every entry is merged against one state of
    // the map. An empty map skips the lookups.
    auto liveness = server.shared_pushers->liveness.lock();
    if (!liveness->empty()) {
      for (std::size_t i = 0; i < stored.size(); ++i) {
        if (const LivenessEntry* seen = liveness->find(snapshot.peers[i].node_id)) {
          // Taking the maximum means liveness can only move a time forward: stored 100 and
          // liveness 90 keeps 100, stored 100 and liveness 130 gives 130.
          snapshot.peers[i].last_seen_unix_seconds =
              static_cast<std::int64_t>(std::max(stored[i]->stored_last_seen, seen->last_seen_unix_seconds));
        }
      }
    }
  }
  // The signature covers the snapshot as merged above, including last-seen times. A null
  // signing_storage signs without reused storage.
  if (auto signed_ = wire::sign_peer_map(snapshot, server.identity->signing_key(), signing_storage); !signed_) {
    return std::unexpected(wire::ControlError::transport_closed("peer_map signing canonical failed: " +
                                                                signed_.error().message()));
  }
  return std::move(*peers);
}

std::expected<std::string, wire::ControlEncodeError> peer_map_frame(wire::PeerMapSnapshot& snapshot,
                                                                    const std::vector<StoredPeerPtr>& peers,
                                                                    std::string buffer, std::uint32_t body_limit) {
  // The entries are moved out so the frame parts encode only what surrounds the peer list, then
  // moved back unchanged.
  std::vector<wire::PeerEntry> entries = std::move(snapshot.peers);
  wire::PeerMapFrameParts parts = wire::peer_map_frame_parts(snapshot);
  snapshot.peers = std::move(entries);
  // A last-seen time takes at most 20 characters, the brace and the comma two more.
  std::size_t size = parts.head.size() + parts.tail.size();
  // Example: 1,000 peers with 300-byte heads reserve 322,000 bytes plus head and tail, so the
  // buffer is not regrown while it is written.
  for (const StoredPeerPtr& peer : peers) size += peer->json_head.size() + 22;
  buffer.clear();
  buffer.reserve(size);
  buffer += parts.head;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (i != 0) buffer.push_back(',');
    // The last-seen time comes from snapshot.peers[i], so peers[i] must be the stored peer that
    // entry was built from.
    wire::finish_peer_entry(buffer, peers[i]->json_head, snapshot.peers[i].last_seen_unix_seconds);
  }
  buffer += parts.tail;
  // When the sealed body passes body_limit the result is an encode error; the broadcaster then
  // sends nothing and logs the oversize once.
  return wire::seal_control_frame(std::move(buffer), body_limit);
}

// A fresh snapshot with no signing storage; the stored peers are discarded once it is signed.
std::expected<wire::PeerMapSnapshot, wire::ControlError> build_peer_map_snapshot(const ControlServer& server,
                                                                                 const store::StoreEpochs& epochs) {
  wire::PeerMapSnapshot snapshot;
  auto built = build_peer_map_into(server, epochs, snapshot, nullptr);
  if (!built) return std::unexpected(std::move(built).error());
  return snapshot;
}

namespace {

wire::AclSnapshot unsigned_acl_snapshot(const ControlServer& server, std::uint64_t acl_policy_epoch,
                                        std::uint64_t snapshot_batch_id) {
  // The policy is loaded once, so the groups and rules all come from the same policy.
  const std::shared_ptr<const acl::AclPolicy> policy = server.acl_policy->load();
  wire::AclSnapshot snapshot;
  snapshot.acl_policy_epoch = acl_policy_epoch;
  snapshot.snapshot_batch_id = snapshot_batch_id;
  snapshot.mesh_domain = server.mesh_domain;
  snapshot.groups.reserve(policy->groups.size());
  for (const acl::AclGroup& g : policy->groups) snapshot.groups.push_back(wire::AclGroupMsg{g.name, g.members});
  snapshot.rules.reserve(policy->rules.size());
  for (const acl::AclRule& rule : policy->rules) snapshot.rules.push_back(encode_rule(rule));
  return snapshot;
}

// A dotted IPv4 address written with `chars` characters (7 to 15).
wire::Ipv4Address address_of_length(std::size_t chars) {
  std::array<std::uint32_t, 4> octets{1, 1, 1, 1};
  std::size_t digits = std::clamp<std::size_t>(chars, 7, 15) - 3 - 4;  // beyond one digit each
  for (std::uint32_t& octet : octets) {
    const std::size_t more = std::min<std::size_t>(digits, 2);
    octet = more == 2 ? 100 : more == 1 ? 10 : 1;
    digits -= more;
  }
  // The octets are packed with the first one as the most significant byte.
  return wire::Ipv4Address{octets[0] << 24 | octets[1] << 16 | octets[2] << 8 | octets[3]};
}

}  // namespace

wire::AclSnapshot build_acl_snapshot(const ControlServer& server, std::uint64_t acl_policy_epoch,
                                     std::uint64_t snapshot_batch_id) {
  wire::AclSnapshot snapshot = unsigned_acl_snapshot(server, acl_policy_epoch, snapshot_batch_id);
  wire::sign_acl_snapshot(snapshot, server.identity->signing_key());
  return snapshot;
}

// The encoded size of a join result whose peer map has no peers, whose ACL is unsigned and whose
// address takes mesh_ip_chars characters.
std::size_t empty_join_result_bytes(const ControlServer& server, const store::StoreEpochs& epochs,
                                    std::size_t mesh_ip_chars) {
  wire::PeerMapSnapshot peer_map;
  peer_map.peer_map_epoch = epochs.last_peer_map_epoch;
  peer_map.acl_policy_epoch = epochs.last_acl_policy_epoch;
  peer_map.snapshot_batch_id = epochs.last_snapshot_batch_id;
  peer_map.address_pool = server.address_pool.masked();
  wire::JoinResult result =
      join_result(server, NodeId{}, address_of_length(mesh_ip_chars), std::move(peer_map),
                  unsigned_acl_snapshot(server, epochs.last_acl_policy_epoch, epochs.last_snapshot_batch_id));
  return wire::encode_control_message(wire::ControlMessage{std::move(result)}).size();
}

std::optional<wire::DirectEndpointSnapshot> build_direct_endpoint_snapshot(const ControlServer& server,
                                                                           DirectEndpointRegistry& registry) {
  DirectEndpointCandidates copied;
  std::uint64_t epoch = 0;
  {
    // The candidates and the epoch are read under one shared lock, so they agree; the sort and the
    // store read below then run without the registry's lock.
    std::shared_lock read(registry.mutex);
    copied.assign(registry.candidates.begin(), registry.candidates.end());
    epoch = registry.endpoint_epoch.load();
  }
  return build_direct_endpoint_snapshot(server, std::move(copied), epoch);
}

std::optional<wire::DirectEndpointSnapshot> build_direct_endpoint_snapshot(const ControlServer& server,
                                                                           DirectEndpointCandidates copied,
                                                                           std::uint64_t epoch) {
  // Sorting by node orders the snapshot's entries by node id.
  std::sort(copied.begin(), copied.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  wire::DirectEndpointSnapshot snapshot;
  snapshot.direct_endpoint_epoch = epoch;
  // When the store cannot be read the failure is logged and no entries are added; a nonzero epoch
  // still yields a signed, empty snapshot.
  if (auto nodes = server.store->list_nodes(); !nodes) {
    log::warn(kDirectSnapshotTarget, "failed to read active nodes for direct endpoint filtering",
              {{"event_kind", "mesh_direct_snapshot_build_failure"},
               {"owner", "control_direct_snapshot_builder"},
               {"operation", "read_active_nodes"},
               {"failure_class", "store_error"},
               {"error", nodes.error().message()}});
  } else {
    std::vector<NodeId> active;
    for (const store::NodeRecord& r : *nodes) {
      if (r.active()) active.push_back(NodeId{r.node_id});
    }
    // Sorted so that binary_search can check each candidate's node.
    std::sort(active.begin(), active.end());
    for (auto& [node, candidates] : copied) {
      if (!std::binary_search(active.begin(), active.end(), node)) continue;
      wire::DirectEndpointEntry entry;
      entry.node_id = node;
      entry.endpoint_ttl_seconds = kDirectEndpointTtlSeconds;
      entry.endpoints.reserve(candidates.size());
      for (const RegisteredCandidate& c : candidates) {
        entry.endpoints.push_back(wire::DirectCandidate{c.addr.to_string(), c.source,
                                                        static_cast<std::int64_t>(c.observed_at_unix_seconds)});
      }
      snapshot.entries.push_back(std::move(entry));
    }
  }
  // Nothing is sent only when there are no entries and the epoch is zero; once an epoch is
  // nonzero, an empty snapshot is still signed and returned.
  if (snapshot.entries.empty() && epoch == 0) return std::nullopt;
  wire::sign_direct_endpoint_snapshot(snapshot, server.identity->signing_key());
  return snapshot;
}

std::expected<wire::JoinResult, wire::ControlError> build_join_result(const ControlServer& server,
                                                                      const NodeId& node_id,
                                                                      wire::Ipv4Address mesh_ip,
                                                                      const store::StoreEpochs& epochs) {
  // Both snapshots are signed here and the peer map is not framed, unlike the pair path below.
  auto peer_map = build_peer_map_snapshot(server, epochs);
  if (!peer_map) return std::unexpected(std::move(peer_map).error());
  return join_result(server, node_id, mesh_ip, std::move(*peer_map),
                     build_acl_snapshot(server, epochs.last_acl_policy_epoch, epochs.last_snapshot_batch_id));
}

std::expected<JoinResultFrame, wire::ControlEncodeError> join_result_frame(const ControlServer& server,
                                                                           const NodeId& node_id,
                                                                           wire::Ipv4Address mesh_ip,
                                                                           const push::SnapshotPair& pair) {
  // The peer map's frame error is reported before the ACL's when both failed.
  if (!pair.peer_map->frame) return std::unexpected(pair.peer_map->frame.error());
  if (!pair.acl->frame) return std::unexpected(pair.acl->frame.error());
  // The join result is encoded with empty snapshots because the pair's existing frames are spliced
  // in; the result keeps the pair's peer map together with the frame.
  auto frame = wire::encode_join_result_frame(join_result(server, node_id, mesh_ip, {}, {}), *pair.peer_map->frame,
                                              *pair.acl->frame, server.frame_body_limit);
  if (!frame) return std::unexpected(std::move(frame).error());
  return JoinResultFrame{std::move(*frame), pair.peer_map};
}

}  // namespace trovane::mesh::control

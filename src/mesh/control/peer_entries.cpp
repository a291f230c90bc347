#include "mesh/control/peer_entries.hpp"

#include <algorithm>

#include "commons/crypto/hex.hpp"
#include "commons/crypto/node_id.hpp"
#include "commons/expected.hpp"
#include "mesh/wire/encode.hpp"
#include "mesh/wire/field_codec.hpp"
#include "runtime/log/log.hpp"

namespace trovane::mesh::control {
namespace {

namespace log = runtime::log;
using commons::crypto::node_id_short_hex;

constexpr std::string_view kCorruptionTarget = "mesh.control.store_corruption";

void log_skipped_peer(std::string_view message, std::string_view operation, const wire::NodeId& node,
                      log::Field detail) {
  log::error(kCorruptionTarget, message,
             {{"event_kind", "mesh_control_store_corruption"},
              {"owner", "control_peer_map_builder"},
              {"operation", operation},
              {"failure_class", "corrupt_record"},
              {"node_id_short", node_id_short_hex(node)},
              detail});
}

// The peer entry of an active record, or nothing (logged) when a stored value does not parse: one
// corrupt record must not take the peer map, and with it every join and broadcast, down. Its
// last-seen time is left at 0.
std::optional<wire::PeerEntry> peer_entry(store::NodeRecord& record) {
  const wire::NodeId id{record.node_id};
  wire::PeerEntry entry;
  if (commons::crypto::hex_decode_into(record.wireguard_public_key, entry.wireguard_public_key)) {
    log_skipped_peer("store NodeRecord.wireguard_public_key hex decode failed; skipping peer in snapshot",
                     "decode_wireguard_public_key", id, {"wg_hex_len", record.wireguard_public_key.size()});
    return std::nullopt;
  }
  for (const std::string& route : record.advertised_routes) {
    if (!wire::decode_cidr(route)) {
      log_skipped_peer("store NodeRecord.advertised_routes parse failed; skipping peer in snapshot",
                       "parse_advertised_route", id, {"route", route});
      return std::nullopt;
    }
  }
  entry.node_id = id;
  entry.node_name = std::move(record.node_name);
  entry.mesh_ip = wire::Ipv4Address{record.mesh_ip};
  entry.ed25519_public_key = record.ed25519_public_key;
  entry.key_epoch = record.key_epoch;
  std::sort(record.advertised_routes.begin(), record.advertised_routes.end());
  entry.allowed_routes = record.advertised_routes;
  entry.advertised_routes = std::move(record.advertised_routes);
  std::sort(record.capabilities.begin(), record.capabilities.end());
  record.capabilities.erase(std::unique(record.capabilities.begin(), record.capabilities.end()),
                            record.capabilities.end());
  entry.capabilities = std::move(record.capabilities);
  return entry;
}

// The stored node made from `value`, or nothing when its entry cannot be built (logged).
std::expected<std::optional<StoredPeer>, store::ControlStoreError> stored_peer(std::string_view value) {
  store::NodeRecord record;
  TROVANE_TRY_ASSIGN(record, store::decode_node_record(value));
  StoredPeer peer;
  peer.stored = std::string(value);
  peer.stored_last_seen = record.last_seen_unix;
  if (!record.active()) return peer;
  peer.entry = peer_entry(record);
  if (!peer.entry) return std::nullopt;
  peer.json_head = wire::peer_entry_head(*peer.entry);
  return peer;
}

}  // namespace

std::expected<std::vector<StoredPeerPtr>, store::ControlStoreError> PeerEntryCache::read(
    const store::ControlStore& store) {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<wire::NodeId, StoredPeerPtr>> seen;
  seen.reserve(kept_.size() + 1);
  // Both walks go in key order: the kept record of a key, if any, is found by moving one cursor on.
  auto kept = kept_.begin();
  TROVANE_TRY(store.visit_node_records([&](std::string_view key, std::string_view value)
                                           -> std::expected<void, store::ControlStoreError> {
    const wire::NodeId id{store::to_bytes32(key)};
    while (kept != kept_.end() && kept->first < id) ++kept;
    if (kept != kept_.end() && kept->first == id && kept->second->stored == value) {
      seen.emplace_back(id, kept->second);
      return {};
    }
    std::optional<StoredPeer> made;
    TROVANE_TRY_ASSIGN(made, stored_peer(value));
    if (made) seen.emplace_back(id, std::make_shared<const StoredPeer>(std::move(*made)));
    return {};
  }));
  kept_ = std::move(seen);

  std::vector<StoredPeerPtr> active;
  active.reserve(kept_.size());
  for (const auto& [id, peer] : kept_) {
    if (peer->entry) active.push_back(peer);
  }
  return active;
}

std::size_t PeerEntryCache::size() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

}  // namespace trovane::mesh::control

#include "mesh/control/peer_entries.hpp"

#include <algorithm>

#include "commons/crypto/hex.hpp"
#include "commons/crypto/node_id.hpp"
#include "commons/expected.hpp"
#include "mesh/store/log_targets.hpp"
#include "mesh/wire/encode.hpp"
#include "mesh/wire/field_codec.hpp"
#include "runtime/log/log.hpp"

namespace trovane::mesh::control {
namespace {

namespace log = runtime::log;
using commons::crypto::node_id_short_hex;

constexpr std::string_view kCorruptionTarget = store::kStoreCorruptionTarget;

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

// Whether a record whose entry cannot be built is logged: when a peer map is built, not when its
// size is only reckoned.
enum class SkipReport : std::uint8_t { Logged, Quiet };

// The peer entry of an active record, or nothing (logged) when a stored value does not parse: one
// corrupt record must not take the peer map, and with it every join and broadcast, down. Its
// last-seen time is left at 0.
std::optional<wire::PeerEntry> peer_entry(store::NodeRecord& record, SkipReport report) {
  const wire::NodeId id{record.node_id};
  const bool logged = report == SkipReport::Logged;
  wire::PeerEntry entry;
  if (commons::crypto::hex_decode_into(record.wireguard_public_key, entry.wireguard_public_key)) {
    if (logged) {
      log_skipped_peer("store NodeRecord.wireguard_public_key hex decode failed; skipping peer in snapshot",
                       "decode_wireguard_public_key", id, {"wg_hex_len", record.wireguard_public_key.size()});
    }
    return std::nullopt;
  }
  for (const std::string& route : record.advertised_routes) {
    if (!wire::decode_cidr(route)) {
      if (logged) {
        log_skipped_peer("store NodeRecord.advertised_routes parse failed; skipping peer in snapshot",
                         "parse_advertised_route", id, {"route", route});
      }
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
  peer.entry = peer_entry(record, SkipReport::Logged);
  if (!peer.entry) return std::nullopt;
  peer.json_head = wire::peer_entry_head(*peer.entry);
  return peer;
}

}  // namespace

std::optional<std::size_t> peer_entry_head_bytes(store::NodeRecord record) {
  if (!record.active()) return std::nullopt;
  std::optional<wire::PeerEntry> entry = peer_entry(record, SkipReport::Quiet);
  if (!entry) return std::nullopt;
  return wire::peer_entry_head(std::move(*entry)).size();
}

std::expected<std::vector<StoredPeerPtr>, store::ControlStoreError> PeerEntryCache::read(
    const store::ControlStore& store) {
  std::lock_guard lock(mutex_);
  // The records visited, in key order, each with what the cache keeps of it from now on (nothing
  // for a record deleted or whose entry cannot be built).
  std::vector<std::pair<wire::NodeId, StoredPeerPtr>> visited;
  std::vector<std::string> unbuilt;
  const auto visit = [&](std::string_view key,
                         std::optional<std::string_view> value) -> std::expected<void, store::ControlStoreError> {
    const wire::NodeId id{store::to_bytes32(key)};
    if (!value) {
      visited.emplace_back(id, nullptr);
      return {};
    }
    const auto kept = std::lower_bound(kept_.begin(), kept_.end(), id,
                                       [](const auto& k, const wire::NodeId& n) { return k.first < n; });
    if (kept != kept_.end() && kept->first == id && kept->second->stored == *value) {
      visited.emplace_back(id, kept->second);
      return {};
    }
    std::optional<StoredPeer> made;
    TROVANE_TRY_ASSIGN(made, stored_peer(*value));
    if (made) {
      visited.emplace_back(id, std::make_shared<const StoredPeer>(std::move(*made)));
    } else {
      unbuilt.emplace_back(key);
      visited.emplace_back(id, nullptr);
    }
    return {};
  };
  const auto done = store.visit_node_records_since(read_, unbuilt_, visit);
  if (!done) return std::unexpected(done.error());
  std::vector<std::pair<wire::NodeId, StoredPeerPtr>> next;
  if (done->whole) {
    next.reserve(visited.size());
    for (auto& v : visited) {
      if (v.second) next.push_back(std::move(v));
    }
  } else {
    // The records visited replace, join or leave those kept; the others stay as they are.
    next.reserve(kept_.size() + visited.size());
    auto kept = kept_.begin();
    for (auto& v : visited) {
      while (kept != kept_.end() && kept->first < v.first) next.push_back(std::move(*kept++));
      if (kept != kept_.end() && kept->first == v.first) ++kept;
      if (v.second) next.push_back(std::move(v));
    }
    while (kept != kept_.end()) next.push_back(std::move(*kept++));
  }
  kept_ = std::move(next);
  read_ = done->mark;
  unbuilt_ = std::move(unbuilt);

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

/*
 * Keeps one liveness entry per node in a vector sorted by node id and found by binary search
 * through lower_bound. It turns that vector's rows into wire heartbeat entries and into Admin API
 * presence. A touch overwrites an existing slot in place or inserts a new one at its sorted
 * position, while erase and mark_without_session act only when the node's slot exists. rows reads
 * slots off in stored order, so every list built from them shares that order.
 */
#include "mesh/control/liveness.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "commons/crypto/node_id.hpp"
#include "runtime/elapsed.hpp"

namespace trovane::mesh::control {

namespace {

// The byte order of node ids. Ids are hashes, so their first eight bytes nearly always decide.
bool node_id_less(const NodeId& a, const NodeId& b) {
  // Reads the first eight bytes as a big-endian number so that numeric order is byte order: bytes
  // 00 00 00 00 00 00 00 01 give 1, bytes 01 00 00 00 00 00 00 00 give 2^56, so the second sorts
  // after.
  const auto leading = [](const NodeId& id) {
    std::uint64_t v = 0;
    std::memcpy(&v, id.bytes.data(), sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
    return v;
  };
  const std::uint64_t la = leading(a), lb = leading(b);
  if (la != lb) return la < lb;
  // Equal leading bytes fall back to NodeId's own comparison.
  return a < b;
}

}  // namespace

std::vector<LivenessTable::Slot>::const_iterator LivenessTable::lower_bound(const NodeId& node) const {
  return std::lower_bound(entries_.begin(), entries_.end(), node,
                          [](const Slot& slot, const NodeId& id) { return node_id_less(slot.node, id); });
}

std::vector<LivenessTable::Slot>::iterator LivenessTable::lower_bound(const NodeId& node) {
  return std::lower_bound(entries_.begin(), entries_.end(), node,
                          [](const Slot& slot, const NodeId& id) { return node_id_less(slot.node, id); });
}

void LivenessTable::touch(const NodeId& node, std::uint64_t unix_seconds, std::chrono::steady_clock::time_point at) {
  // Every touch marks the node as having a session again, undoing mark_without_session.
  const LivenessEntry entry{unix_seconds, at, true};
  const auto it = lower_bound(node);
  if (it != entries_.end() && it->node == node) {
    it->entry = entry;
    return;
  }
  // Inserting shifts every later slot and may reallocate, so a pointer from find does not survive
  // a new node's touch or an erase.
  entries_.insert(it, Slot{node, entry});
}

bool LivenessTable::erase(const NodeId& node) {
  const auto it = lower_bound(node);
  if (it == entries_.end() || it->node != node) return false;
  entries_.erase(it);
  return true;
}

void LivenessTable::mark_without_session(const NodeId& node) {
  const auto it = lower_bound(node);
  // An unknown node is ignored rather than given an entry.
  if (it != entries_.end() && it->node == node) it->entry.has_session = false;
}

const LivenessEntry* LivenessTable::find(const NodeId& node) const {
  const auto it = lower_bound(node);
  if (it == entries_.end() || it->node != node) return nullptr;
  return &it->entry;
}

LivenessRows LivenessTable::rows(std::chrono::steady_clock::time_point now) const {
  LivenessRows out;
  out.rows.reserve(entries_.size());
  for (const Slot& slot : entries_) {
    out.rows.push_back(LivenessRow{slot.node, slot.entry.last_seen_unix_seconds,
                                   runtime::whole_between<std::chrono::seconds>(slot.entry.last_seen_at, now), slot.entry.has_session});
  }
  return out;
}

void touch_liveness(LivenessTable& liveness, const NodeId& node, const runtime::Clock& clock) {
  liveness.touch(node, clock.unix_seconds(), clock.steady_now());
}

std::vector<wire::LivenessPeerEntry> to_liveness_peer_entries(const LivenessRows& rows) {
  std::vector<wire::LivenessPeerEntry> out;
  out.reserve(rows.rows.size());
  for (const LivenessRow& row : rows.rows) {
    out.push_back(
        wire::LivenessPeerEntry{row.node_id, row.has_session, static_cast<std::int64_t>(row.last_seen_unix_seconds)});
  }
  return out;
}

LivenessSummary presence_of(const LivenessRows& rows) {
  LivenessSummary out;
  out.nodes.reserve(rows.rows.size());
  for (const LivenessRow& row : rows.rows) {
    // Presence follows has_session alone: kOfflineThresholdSeconds is only carried in the summary
    // and never compared with seconds_since_seen.
    const bool online = row.has_session;
    out.nodes.push_back(LivenessNodeStatus{commons::crypto::node_id_short_hex(row.node_id),
                                           commons::crypto::node_id_hex(row.node_id), online, online,
                                           row.last_seen_unix_seconds, row.seconds_since_seen});
    if (online) ++out.online_count;
  }
  out.tracked_heartbeat_count = out.nodes.size();
  // Cannot underflow, since online_count counts a subset of the same rows.
  out.offline_count = out.tracked_heartbeat_count - out.online_count;
  return out;
}

}  // namespace trovane::mesh::control

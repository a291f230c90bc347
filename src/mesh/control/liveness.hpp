#pragma once

// When each node was last seen by its current session, and the rows that liveness updates, heartbeat
// answers and the Admin API's presence are made from.

#include <chrono>
#include <cstdint>
#include <string>
#include <cstddef>
#include <vector>

#include "mesh/control/records.hpp"
#include "runtime/clock.hpp"

namespace trovane::mesh::control {

inline constexpr std::uint64_t kOfflineThresholdSeconds = 90;

struct LivenessEntry {
  std::uint64_t last_seen_unix_seconds = 0;  // wall clock; 0 before 1970
  std::chrono::steady_clock::time_point last_seen_at;
  // The node has an entry in the hub's `sessions`; changed only while `sessions` is held. Every
  // liveness update tells each node's presence, and looking each one up in `sessions` cost more
  // than building the rest of the update.
  bool has_session = false;
};
struct LivenessRow {
  NodeId node_id;
  std::uint64_t last_seen_unix_seconds = 0;
  std::uint64_t seconds_since_seen = 0;
  bool has_session = false;  // the node had a session entry at the same moment
  friend bool operator==(const LivenessRow&, const LivenessRow&) = default;
};

struct LivenessRows {
  std::vector<LivenessRow> rows;  // ascending node id bytes
};

// When each node was last seen by its current session, kept in node id byte order: every list of
// rows is read off in that order, so a heartbeat answer sorts nothing. A heartbeat updates its
// node's entry in place; only a node's first sighting and its removal move entries.
class LivenessTable {
 public:
  // Records that `node` was seen at these times by its current session.
  void touch(const NodeId& node, std::uint64_t unix_seconds, std::chrono::steady_clock::time_point at);
  // Forgets the node; false when it had no entry.
  bool erase(const NodeId& node);
  // The node keeps its times but no longer has a session.
  void mark_without_session(const NodeId& node);
  // Nothing when the node has no entry.
  const LivenessEntry* find(const NodeId& node) const;
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // Every node's row at `now`, ascending node id bytes.
  LivenessRows rows(std::chrono::steady_clock::time_point now) const;

 private:
  struct Slot {
    NodeId node;
    LivenessEntry entry;
  };
  std::vector<Slot>::const_iterator lower_bound(const NodeId& node) const;
  std::vector<Slot>::iterator lower_bound(const NodeId& node);

  std::vector<Slot> entries_;  // ascending node id bytes, one per node
};
using LivenessMap = LivenessTable;

// Records that `node` was seen now by its current session. The caller holds the sessions lock and
// the liveness table's lock.
void touch_liveness(LivenessTable& liveness, const NodeId& node, const runtime::Clock& clock);

std::vector<wire::LivenessPeerEntry> to_liveness_peer_entries(const LivenessRows& rows);

struct LivenessNodeStatus {
  std::string node_id_short;
  std::string node_id;
  bool online = false;
  bool session_present = false;
  std::uint64_t last_heartbeat_unix_seconds = 0;
  std::uint64_t seconds_since_last_heartbeat = 0;
  friend bool operator==(const LivenessNodeStatus&, const LivenessNodeStatus&) = default;
};

struct LivenessSummary {
  std::uint64_t tracked_heartbeat_count = 0;
  std::uint64_t online_count = 0;
  std::uint64_t offline_count = 0;
  std::uint64_t offline_threshold_seconds = kOfflineThresholdSeconds;
  std::vector<LivenessNodeStatus> nodes;
  friend bool operator==(const LivenessSummary&, const LivenessSummary&) = default;
};

// Presence of every row's node, in row order: online while it has a session.
LivenessSummary presence_of(const LivenessRows& rows);

}  // namespace trovane::mesh::control

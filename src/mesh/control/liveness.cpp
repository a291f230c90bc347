#include "mesh/control/liveness.hpp"

#include "commons/crypto/node_id.hpp"

namespace trovane::mesh::control {

void touch_liveness(LivenessMap& liveness, const NodeId& node, const runtime::Clock& clock) {
  liveness[node] = LivenessEntry{clock.unix_seconds(), clock.steady_now(), true};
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
    const bool online = row.has_session;
    out.nodes.push_back(LivenessNodeStatus{commons::crypto::node_id_short_hex(row.node_id),
                                           commons::crypto::node_id_hex(row.node_id), online, online,
                                           row.last_seen_unix_seconds, row.seconds_since_seen});
    if (online) ++out.online_count;
  }
  out.tracked_heartbeat_count = out.nodes.size();
  out.offline_count = out.tracked_heartbeat_count - out.online_count;
  return out;
}

}  // namespace trovane::mesh::control

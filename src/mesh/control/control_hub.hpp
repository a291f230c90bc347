#pragma once

// The control role's registry of what is live right now, made of parts that each keep their state
// private: the session registry (one session per node with its push queue, and when each node was
// last seen), the snapshot broadcaster, the hub event queue, the latest path summary of each node,
// and the handles the roles' wiring installs after construction (among them the registry of the
// direct-path candidates nodes reported).
//
// Lock order: the session registry's lock first; then any one of the liveness table (in
// SharedPushers), the newest broadcast pair (snapshot_broadcaster.hpp), a direct-endpoint
// registry's own lock or the path summaries' lock; a slot of the handles last (hub_handles.hpp).
// The snapshot builds' lock and the liveness update builder's are taken with no other hub lock
// held. The relay evictor is called only while the session registry's lock is not held. No lock is
// held across a suspension point; `state_mutation_lock` is the only lock that is awaited, and never
// while a hub lock is held.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mesh/control/control_server.hpp"
#include "mesh/control/hub_event_queue.hpp"
#include "mesh/control/hub_handles.hpp"
#include "mesh/control/liveness.hpp"
#include "mesh/control/liveness_updates.hpp"
#include "mesh/control/path_summaries.hpp"
#include "mesh/control/records.hpp"
#include "mesh/control/session_registry.hpp"
#include "mesh/control/shared_pushers.hpp"
#include "mesh/control/snapshot_broadcaster.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/guarded.hpp"

namespace trovane::runtime {
class AsyncMutex;
}  // namespace trovane::runtime

namespace trovane::mesh::control {

class ControlHub {
 public:
  ControlHub(std::shared_ptr<const ControlServer> server, std::shared_ptr<runtime::AsyncMutex> state_mutation_lock,
             std::shared_ptr<SharedPushers> shared_pushers);

  const std::shared_ptr<const ControlServer> server;
  const std::shared_ptr<SharedPushers> shared_pushers;
  // Serialises route-advertisement writes with the Admin API's disable, remove and rename, each
  // with the snapshot rebuild that follows it.
  const std::shared_ptr<runtime::AsyncMutex> state_mutation_lock;

  // One session per node, kept in step with the liveness table.
  SessionRegistry& sessions() { return sessions_; }
  // Builds the snapshot pair for joins and resumes and broadcasts it to every session.
  SnapshotBroadcaster& snapshots() { return snapshots_; }
  // Session drivers offer their reports to it; the event loop drains it.
  HubEventQueue& events() { return events_; }
  // Handles installed after construction; every reader copes with their absence.
  HubHandles& handles() { return handles_; }
  PathSummaries& path_summaries() { return path_summaries_; }

  // The liveness update of `rows`, generated now by the hub's one builder, whose lock is taken
  // alone, never with another hub lock held.
  SharedLivenessUpdate liveness_update(const LivenessRows& rows);

  const runtime::Clock& clock() const { return *clock_; }
  // The same clock, for those that sleep on it.
  const std::shared_ptr<runtime::Clock>& clock_handle() const { return clock_; }

 private:
  std::shared_ptr<runtime::Clock> clock_;
  SessionRegistry sessions_;
  SnapshotBroadcaster snapshots_;
  HubEventQueue events_{kHubEventQueueCapacity};
  HubHandles handles_;
  PathSummaries path_summaries_;
  runtime::Guarded<LivenessUpdateBuilder> liveness_updates_;
};

// A hub with its event queue (capacity 64), no sessions, session ids from 1 and no handles.
std::shared_ptr<ControlHub> new_control_hub(std::shared_ptr<const ControlServer> server,
                                            std::shared_ptr<runtime::AsyncMutex> state_mutation_lock,
                                            std::shared_ptr<SharedPushers> shared_pushers);

// Registers a new session as the node's current one and returns its id. A previous session of the
// node loses its entry without a Close: its queue closes once its last sender is gone, and it ends
// after writing what was already queued. Touches the node's liveness, sends a new
// "direct_path_v1" session the current direct-endpoint snapshot and broadcasts liveness.
std::uint64_t attach_control_session(ControlHub& hub, const NodeId& node, std::vector<std::string> capabilities,
                                     runtime::Sender<SessionPush> push_queue);

bool is_current_session(ControlHub& hub, const NodeId& node, std::uint64_t session_id);

// While the session is current: sends it Close, removes its entry and the node's liveness.
void detach_control_session(ControlHub& hub, const NodeId& node, std::uint64_t session_id);

// While the session is current: removes its entry without a Close and keeps the node's liveness.
// True when it removed it.
bool remove_session_if_current(ControlHub& hub, const NodeId& node, std::uint64_t session_id);

// After the node was disabled or removed: ends its session (Close), forgets its liveness, its
// direct-path candidates and its path summaries (and other nodes' entries about it), and drops its
// relay sessions. Does not rebroadcast snapshots.
void evict_node_sessions(ControlHub& hub, const NodeId& node);

// Queues `update` for a session without waiting. An update lists every node, so it takes the place
// of an older one still queued there: a burst of broadcasts holds one slot of a session's queue,
// not all of them, and the snapshot pair behind it still finds room.
runtime::TrySendResult offer_liveness(runtime::Sender<SessionPush>& queue, SharedLivenessUpdate update);

// The liveness of every node in the liveness map, generated now: what a heartbeat is answered with
// and what a broadcast sends.
SharedLivenessUpdate build_liveness_update(ControlHub& hub);

// Sends every "liveness_v1" session the liveness of every node in the liveness map.
void broadcast_liveness_update(ControlHub& hub);

LivenessRows snapshot_liveness_rows(ControlHub& hub);

LivenessSummary node_presence_snapshot(ControlHub& hub);

}  // namespace trovane::mesh::control

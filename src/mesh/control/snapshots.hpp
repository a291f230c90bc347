#pragma once

// The peer map and ACL pair every session is sent, as the hub's callers ask for it: each call goes
// to the hub's snapshot broadcaster (snapshot_broadcaster.hpp), which paces the builds, broadcasts
// the pair to every session and keeps the newest broadcast for sessions that attach after it.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>

#include "mesh/control/control_hub.hpp"
#include "mesh/control/records.hpp"
#include "mesh/control/snapshot_builders.hpp"
#include "mesh/store/records.hpp"
#include "mesh/wire/errors.hpp"

namespace trovane::mesh::control {

// A pair that holds the caller's store write (a join or resume of `node` that gave `written`),
// built from one read of the epochs and broadcast before it is returned to every session except
// those of the nodes it is built for (their new sessions take it when they attach; an older one is
// about to be replaced). The newest pair is returned as it is when its read saw the write's batch
// or a later one: the joins of one group commit share it. At most one build runs: a caller that
// comes while it runs, or during the pause after it (kPairBuildPauseFactor), waits without a thread
// of its own for the build that follows, which starts when the pause ends and answers every caller
// waiting by then (and, when it ends, those that came meanwhile and whose writes its read saw). A
// caller that comes after the pause is built for at once. A failed build answers every caller it
// was for with its error. Builds run on the runtime's blocking pool; the pause runs on the hub's
// clock.
boost::asio::awaitable<std::expected<push::SnapshotPair, wire::ControlError>> async_fresh_snapshot_pair(
    ControlHub& hub, NodeId node, store::StoreEpochs written);

// As async_fresh_snapshot_pair for a caller that may block (off the async workers): it waits for
// the pair, and runs the builds itself when none is running and the pause has passed.
std::expected<push::SnapshotPair, wire::ControlError> fresh_snapshot_pair(ControlHub& hub, const NodeId& node,
                                                                          const store::StoreEpochs& written);

// For a session that has just attached after a join or resume whose store write gave `epochs`:
// the newest pair broadcast to every session goes into its queue when it is of that batch or a
// later one (it missed that broadcast only because it was not attached yet); otherwise the pair is
// rebuilt and broadcast to every session, this one included.
std::expected<void, wire::ControlError> send_newest_snapshots(ControlHub& hub, const NodeId& node,
                                                              std::uint64_t session_id,
                                                              const store::StoreEpochs& epochs);

// The first half of send_newest_snapshots, which never blocks: true when the newest broadcast pair
// is of the write's batch or a later one and went to the session (or the session is no longer
// current); false when a rebuild is needed, and nothing was sent.
bool send_newest_broadcast(ControlHub& hub, const NodeId& node, std::uint64_t session_id,
                           const store::StoreEpochs& epochs);

// As build_peer_map_snapshot, framed for sharing; a success is recorded in the hub's statistics.
std::expected<SharedPeerMap, wire::ControlError> rebuild_peer_map_snapshot(ControlHub& hub,
                                                                          const store::StoreEpochs& epochs);

// Builds the ACL snapshot and the peer map from one read of the epochs, frames each once and
// pushes the pair to every session. A peer-map failure is returned and nothing is pushed.
std::expected<void, wire::ControlError> rebuild_and_broadcast_snapshots(ControlHub& hub,
                                                                        const store::StoreEpochs& epochs);

// Puts the pair into every session's push queue without waiting; a session whose queue is full or
// closed is removed (if still current) and logged. Every session shares the same bytes.
void broadcast_acl_and_peer_map(ControlHub& hub, const store::StoreEpochs& epochs, const push::SnapshotPair& pair);

}  // namespace trovane::mesh::control

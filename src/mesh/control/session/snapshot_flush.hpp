#pragma once

// The signed snapshots a session has yet to write, and the pacing of their writes. Snapshots that
// arrive faster than they may be written are coalesced: a slot keeps only the snapshot of the
// greatest batch, so a burst of broadcasts costs one write. An ACL snapshot and a peer map are
// written together, ACL first, and only as a pair of one batch (a peer map alone is dropped). One
// session writes at most 3 pairs in a burst and then one every 5 seconds; the hub-wide bucket
// then bounds all sessions together. A session that finds the hub bucket empty keeps its place:
// it reserves the hub's next free token and writes when that token is paid for, so sessions that
// got a broadcast at the same moment take the hub's tokens in turn and none is left unused. A snapshot of a batch older than the one last written is
// never written after it: broadcasts that overtake each other on their way to the queue must not
// take the node back to an older state.

#include <chrono>
#include <optional>

#include "mesh/control/records.hpp"
#include "runtime/guarded.hpp"
#include "runtime/token_bucket.hpp"

namespace trovane::mesh::control::session {

inline constexpr double kSessionFlushCapacity = 3.0;
inline constexpr double kSessionFlushRefillPerSecond = 0.2;

// When the bucket holds a whole token again: its last refill when it holds one now, else the moment
// the missing part has refilled (rounded up, so that a take at that instant succeeds).
runtime::TokenBucket::TimePoint whole_token_at(const runtime::TokenBucket& bucket);

// Stores `next` when the slot is empty or holds a smaller batch; drops it otherwise.
void keep_newest_snapshot(std::optional<SharedAclSnapshot>& slot, SharedAclSnapshot next);
void keep_newest_snapshot(std::optional<SharedPeerMap>& slot, SharedPeerMap next);

class SnapshotFlush {
 public:
  using TimePoint = runtime::TokenBucket::TimePoint;

  SnapshotFlush(NodeId node, TimePoint now);

  // Snapshot items of the push queue: SnapshotPair, PeerMap and Acl. Others are not taken, and
  // neither is a snapshot of a smaller batch than the last one of its kind written.
  void keep(const SessionPush& item);

  // When the next flush is due: nothing with both slots empty; else at the reserved hub token's
  // time when there is one, otherwise once the session bucket holds a whole token; never earlier
  // than `now`.
  std::optional<TimePoint> due(TimePoint now) const;

  // What a flush writes, in this order; either may be empty.
  struct Writes {
    std::optional<SharedAclSnapshot> acl;
    std::optional<SharedPeerMap> peer_map;
  };

  // The flush at its due time: an unpaired or mismatched pending state is dropped (with its
  // warning) and nothing is written; otherwise a token of each bucket releases the pending pair.
  // Without a session token nothing changes; without a hub token the session token stays spent,
  // the hub's next token is reserved for this session and the snapshots stay pending until then
  // (the newest pair at that moment is written).
  Writes flush(TimePoint now, runtime::Guarded<runtime::TokenBucket>& hub_bucket);

  bool pending() const { return acl_.has_value() || peer_map_.has_value(); }

 private:
  NodeId node_;
  runtime::TokenBucket bucket_;
  std::optional<SharedAclSnapshot> acl_;
  std::optional<SharedPeerMap> peer_map_;
  // The batches last written; nothing older is taken after them.
  std::uint64_t written_acl_batch_ = 0;
  std::uint64_t written_peer_map_batch_ = 0;
  // When the hub token this session reserved is paid for; set while it waits for its turn.
  std::optional<TimePoint> hub_turn_;
};

}  // namespace trovane::mesh::control::session

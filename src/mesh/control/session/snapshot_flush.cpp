/*
 * Holds a session's pending ACL snapshot and peer map and decides when they may be written. keep()
 * fills the two slots from push items, due() tells the loop when to call flush(), and flush()
 * checks the pair, spends a session token, reserves a hub token and hands both slots out. A
 * reserved hub time (hub_turn_) carries over between flush calls, and the written batches recorded
 * by flush make keep() refuse older snapshots.
 */
#include "mesh/control/session/snapshot_flush.hpp"

#include <algorithm>

#include "mesh/control/session/log_targets.hpp"
#include "runtime/log/log.hpp"

namespace trovane::mesh::control::session {

namespace log = runtime::log;

namespace {

template <class Shared>
void keep_newest(std::optional<Shared>& slot, Shared next) {
  // Equal batches keep the snapshot already held, so a repeated broadcast of one batch does not
  // replace it.
  if (slot && (*slot)->message.snapshot_batch_id >= next->message.snapshot_batch_id) return;
  slot = std::move(next);
}

constexpr std::string_view kTarget = kFlushTarget;

}  // namespace

runtime::TokenBucket::TimePoint whole_token_at(const runtime::TokenBucket& bucket) {
  if (bucket.tokens() >= 1.0) return bucket.last_refill();
  // The wait is the missing fraction over the refill rate: with 0.4 tokens and 0.2 per second, (1
  // - 0.4) / 0.2 = 3 seconds after the last refill.
  const auto wait = std::chrono::duration<double>((1.0 - bucket.tokens()) / bucket.refill_per_second());
  return bucket.last_refill() + std::chrono::ceil<runtime::TokenBucket::TimePoint::duration>(wait);
}

void keep_newest_snapshot(std::optional<SharedAclSnapshot>& slot, SharedAclSnapshot next) {
  keep_newest(slot, std::move(next));
}
void keep_newest_snapshot(std::optional<SharedPeerMap>& slot, SharedPeerMap next) {
  keep_newest(slot, std::move(next));
}

SnapshotFlush::SnapshotFlush(NodeId node, TimePoint now)
    : node_(node), bucket_(kSessionFlushCapacity, kSessionFlushRefillPerSecond, now) {}

void SnapshotFlush::keep(const SessionPush& item) {
  auto keep_acl = [&](const SharedAclSnapshot& next) {
    // A batch equal to the last written one is still taken; only strictly older batches are
    // refused.
    if (next->message.snapshot_batch_id >= written_acl_batch_) keep_newest_snapshot(acl_, next);
  };
  auto keep_peer_map = [&](const SharedPeerMap& next) {
    if (next->message.snapshot_batch_id >= written_peer_map_batch_) keep_newest_snapshot(peer_map_, next);
  };
  // A pair offers each snapshot to its own slot, so one may be refused while the other is kept.
  if (const auto* pair = std::get_if<push::SnapshotPair>(&item)) {
    keep_acl(pair->acl);
    keep_peer_map(pair->peer_map);
  } else if (const auto* peer_map = std::get_if<push::PeerMap>(&item)) {
    keep_peer_map(peer_map->snapshot);
  } else if (const auto* acl = std::get_if<push::Acl>(&item)) {
    keep_acl(acl->snapshot);
  }
}

std::optional<SnapshotFlush::TimePoint> SnapshotFlush::due(TimePoint now) const {
  if (!pending()) return std::nullopt;
  // A reserved hub turn takes precedence because its session token was already spent.
  return std::max(hub_turn_ ? *hub_turn_ : whole_token_at(bucket_), now);
}

SnapshotFlush::Writes SnapshotFlush::flush(TimePoint now, runtime::Guarded<runtime::TokenBucket>& hub_bucket) {
  if (!pending()) return {};
  const std::string node = commons::crypto::node_id_short_hex(node_);
  // Since pending() holds, a missing ACL means only a peer map is held; it is dropped and no token
  // is spent.
  if (!acl_) {
    const auto& dropped = (*peer_map_)->message;
    log::warn(kTarget, "dropping unpaired peer_map snapshot before flush",
              {{"event_kind", "mesh_control_snapshot_flush_failure"},
               {"owner", "control_session_driver"},
               {"operation", "flush_snapshot_pair"},
               {"failure_class", "unpaired_snapshot"},
               {"node", node},
               {"peer_map_epoch", dropped.peer_map_epoch},
               {"acl_policy_epoch", dropped.acl_policy_epoch},
               {"snapshot_batch_id", dropped.snapshot_batch_id}});
    peer_map_.reset();
    return {};
  }
  if (peer_map_) {
    const auto& acl = (*acl_)->message;
    const auto& pm = (*peer_map_)->message;
    if (acl.snapshot_batch_id != pm.snapshot_batch_id || acl.acl_policy_epoch != pm.acl_policy_epoch) {
      log::warn(kTarget, "dropping mismatched pending snapshot before flush",
                {{"event_kind", "mesh_control_snapshot_flush_failure"},
                 {"owner", "control_session_driver"},
                 {"operation", "flush_snapshot_pair"},
                 {"failure_class", "snapshot_mismatch"},
                 {"node", node},
                 {"acl_batch", acl.snapshot_batch_id},
                 {"pm_batch", pm.snapshot_batch_id},
                 {"acl_epoch", acl.acl_policy_epoch},
                 {"pm_acl_epoch", pm.acl_policy_epoch}});
      // The smaller batch is dropped and the larger waits for its partner: ACL batch 7 with peer
      // map 9 drops only the ACL. Equal batches with differing ACL epochs drop both.
      const bool drop_acl = acl.snapshot_batch_id <= pm.snapshot_batch_id;
      const bool drop_pm = pm.snapshot_batch_id <= acl.snapshot_batch_id;
      if (drop_acl) acl_.reset();
      if (drop_pm) peer_map_.reset();
      return {};
    }
  }
  if (!hub_turn_) {
    if (!bucket_.try_take(now)) return {};
    // The hub lock is held only for this reservation.
    hub_turn_ = hub_bucket.lock()->reserve(now);
  }
  // While the turn is ahead, keep() may still replace the slots with newer batches, and those are
  // what get written.
  if (*hub_turn_ > now) return {};
  hub_turn_.reset();
  // An ACL without a peer map is written alone, unlike the reverse.
  Writes out{std::exchange(acl_, std::nullopt), std::exchange(peer_map_, std::nullopt)};
  if (out.acl) written_acl_batch_ = (*out.acl)->message.snapshot_batch_id;
  if (out.peer_map) written_peer_map_batch_ = (*out.peer_map)->message.snapshot_batch_id;
  if (out.acl) log::debug(kTarget, "flushed acl snapshot", {{"node", node}, {"acl_epoch", (*out.acl)->message.acl_policy_epoch}});
  if (out.peer_map) {
    log::debug(kTarget, "flushed peer_map snapshot", {{"node", node}, {"peer_map_epoch", (*out.peer_map)->message.peer_map_epoch}});
  }
  return out;
}

}  // namespace trovane::mesh::control::session

#include "mesh/control/snapshot_broadcaster.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "commons/crypto/node_id.hpp"
#include "mesh/control/log_targets.hpp"
#include "mesh/control/snapshot_builders.hpp"
#include "runtime/elapsed.hpp"
#include "runtime/log/log.hpp"
#include "runtime/runtime.hpp"

namespace trovane::mesh::control {
namespace {

namespace log = runtime::log;
using commons::crypto::node_id_short_hex;

// Merges the pair into a pair already queued for the session, or queues it.
runtime::TrySendResult send_or_merge_pair(runtime::Sender<SessionPush>& sender, const push::SnapshotPair& pair) {
  // A session only ever writes the newest pair, so its queue holds one pair at most: a burst of
  // joins that outruns a session's loop never fills the queue or closes the session, and the
  // newest state still reaches it. The pair does not wake a session that cannot write it before a
  // flush it has already planned (the pair is taken before that flush): a broadcast then costs a
  // live session no turn of its loop.
  const auto merge = [&pair](SessionPush& queued, const SessionPush&) {
    auto* held = std::get_if<push::SnapshotPair>(&queued);
    if (!held) return false;
    if (held->peer_map->message.snapshot_batch_id < pair.peer_map->message.snapshot_batch_id) *held = pair;
    return true;
  };
  return sender.try_merge_or_send(pair, merge, runtime::SendWake::Deferrable);
}

// The pause that follows a build of `took`.
runtime::Clock::Duration pause_after(runtime::Clock::Duration took) {
  const runtime::Clock::Duration bound = kMaxPairBuildPause;
  if (took <= runtime::Clock::Duration::zero()) return runtime::Clock::Duration::zero();
  if (took >= bound / kPairBuildPauseFactor) return bound;
  return took * kPairBuildPauseFactor;
}

}  // namespace

SnapshotBroadcaster::SnapshotBroadcaster(std::shared_ptr<const ControlServer> server, SessionRegistry& sessions,
                                         std::shared_ptr<runtime::Clock> clock)
    : server_(std::move(server)), sessions_(sessions), clock_(std::move(clock)) {}

const push::SnapshotPair* SnapshotBroadcaster::newest_holding_locked(std::uint64_t batch) const {
  if (newest_ && newest_->peer_map->message.snapshot_batch_id >= batch) return &*newest_;
  return nullptr;
}

std::optional<push::SnapshotPair> SnapshotBroadcaster::newest_holding(std::uint64_t batch) {
  std::lock_guard lock(builds_mutex_);
  if (const push::SnapshotPair* held = newest_holding_locked(batch)) return *held;
  return std::nullopt;
}

// Under the builds' lock, with callers waiting and the builder to be started: true when the pause
// after the last build has passed, so the builder may start now; otherwise it is armed to be queued
// on the blocking pool when the pause ends.
bool SnapshotBroadcaster::build_now_or_after_pause() {
  if (clock_->steady_now() >= next_start_) return true;
  // The broadcaster lives until the alarm rings: the callers it keeps waiting hold it.
  paced_start_ = clock_->arm(next_start_, runtime::Runtime::current().executor(), [this] {
    runtime::Runtime::current().blocking_pool().submit([this] { run_pair_builds(); });
  });
  return false;
}

std::optional<push::SnapshotPair> SnapshotBroadcaster::request_pair(PairWaiter& waiter, BuildOn on) {
  bool run_builder = false;
  {
    std::lock_guard lock(builds_mutex_);
    if (const push::SnapshotPair* newest = newest_holding_locked(waiter.written_batch)) return *newest;
    waiting_.push_back(std::move(waiter));
    if (!std::exchange(building_, true)) run_builder = build_now_or_after_pause();
  }
  if (run_builder) {
    if (on == BuildOn::Caller) {
      run_pair_builds();
    } else {
      runtime::Runtime::current().blocking_pool().submit([this] { run_pair_builds(); });
    }
  }
  return std::nullopt;
}

// One build from one read of the epochs, broadcast to every session except those of `skipped`
// (ascending). Never throws: a build that throws answers its callers with its error.
SnapshotBroadcaster::PairResult SnapshotBroadcaster::build_and_broadcast_pair(std::span<const NodeId> skipped) {
  try {
    auto epochs = server_->store->read_epochs();
    if (!epochs) return std::unexpected(wire::ControlError::transport_closed("store error: " + epochs.error().message()));
    wire::AclSnapshot acl = build_acl_snapshot(*server_, epochs->last_acl_policy_epoch, epochs->last_snapshot_batch_id);
    auto peer_map = rebuild_peer_map(*epochs);
    if (!peer_map) return std::unexpected(std::move(peer_map).error());
    push::SnapshotPair pair{share_message(std::move(acl)), std::move(*peer_map)};
    // Broadcast before anyone is answered: a session attached after its join result finds this
    // pair (or a newer one) as the newest broadcast.
    broadcast(*epochs, pair, skipped);
    return pair;
  } catch (const std::exception& e) {
    return std::unexpected(wire::ControlError::transport_closed(std::string("snapshot build failed: ") + e.what()));
  }
}

// Runs builds while callers wait. Each build answers the callers waiting when it began, whose
// writes were committed before its read, and those that came during it whose writes its read saw;
// whoever is left waits for the next build, which starts when the pause after this one has passed:
// at once when it has, otherwise from an alarm, and this thread is let go. Once the last callers
// are being answered the broadcaster is not touched again: they may be all that keeps it alive.
void SnapshotBroadcaster::run_pair_builds() {
  for (;;) {
    std::unique_lock lock(builds_mutex_);
    paced_start_.reset();
    std::vector<PairWaiter> answered = std::exchange(waiting_, {});
    ++builds_started_;
    const runtime::Clock::SteadyTime begun = clock_->steady_now();
    lock.unlock();
    std::vector<NodeId> skipped;
    skipped.reserve(answered.size());
    for (const PairWaiter& w : answered) skipped.push_back(w.node);
    std::sort(skipped.begin(), skipped.end());
    const PairResult result = build_and_broadcast_pair(skipped);
    lock.lock();
    const runtime::Clock::SteadyTime ended = clock_->steady_now();
    next_start_ = ended + pause_after(ended - begun);
    if (result) {
      newest_ = *result;
      const std::uint64_t batch = result->peer_map->message.snapshot_batch_id;
      const auto held = std::stable_partition(waiting_.begin(), waiting_.end(),
                                              [batch](const PairWaiter& w) { return w.written_batch > batch; });
      std::move(held, waiting_.end(), std::back_inserter(answered));
      waiting_.erase(held, waiting_.end());
    }
    const bool more = !waiting_.empty();
    const bool again = more && build_now_or_after_pause();
    if (!more) building_ = false;
    lock.unlock();
    for (PairWaiter& w : answered) w.answer(result);
    if (!again) return;
  }
}

std::expected<SharedPeerMap, wire::ControlError> SnapshotBroadcaster::rebuild_peer_map(
    const store::StoreEpochs& epochs) {
  const auto start = clock_->steady_now();
  // A map at 1,000 nodes holds blocks of hundreds of kilobytes (its entries, its signing bytes,
  // its frame): built into the storage of released ones.
  std::unique_ptr<EncodedMessage<wire::PeerMapSnapshot>> map = peer_map_spares_.take();
  std::unique_ptr<std::vector<std::uint8_t>> signing = peer_map_signing_spares_.take();
  auto peers = build_peer_map_into(*server_, epochs, map->message, signing.get());
  peer_map_signing_spares_.keep(std::move(signing));
  if (!peers) {
    peer_map_spares_.keep(std::move(map));
    return std::unexpected(std::move(peers).error());
  }
  std::string buffer = map->frame ? std::move(*map->frame) : std::string();
  map->frame = peer_map_frame(map->message, *peers, std::move(buffer), server_->frame_body_limit);
  note_peer_map_frame(*map);
  last_build_.store(
      PeerMapBuild{map->message.peers.size(), runtime::whole_between<std::chrono::microseconds>(start, clock_->steady_now()), clock_->unix_seconds()});
  return peer_map_spares_.hand_out(std::move(map));
}

std::expected<void, wire::ControlError> SnapshotBroadcaster::rebuild_and_broadcast(const store::StoreEpochs& epochs) {
  wire::AclSnapshot acl = build_acl_snapshot(*server_, epochs.last_acl_policy_epoch, epochs.last_snapshot_batch_id);
  auto peer_map = rebuild_peer_map(epochs);
  if (!peer_map) return std::unexpected(std::move(peer_map).error());
  broadcast(epochs, push::SnapshotPair{share_message(std::move(acl)), std::move(*peer_map)}, {});
  return {};
}

void SnapshotBroadcaster::note_peer_map_frame(const EncodedMessage<wire::PeerMapSnapshot>& map) {
  const wire::PeerMapSnapshot& message = map.message;
  if (map.frame) {
    if (!oversized_.exchange(false)) return;
    log::info(kHubBroadcastTarget, "peer map fits the control frame limit again; broadcasting resumes",
              {{"event_kind", "mesh_control_peer_map_oversized"},
               {"owner", "control_hub_broadcast"},
               {"operation", "frame_peer_map"},
               {"peer_count", message.peers.size()},
               {"body_bytes", map.frame->size() - wire::kControlFramePrefix},
               {"limit_bytes", server_->frame_body_limit},
               {"peer_map_epoch", message.peer_map_epoch}});
    return;
  }
  const wire::ControlEncodeError& error = map.frame.error();
  if (error.kind != wire::ControlEncodeError::Kind::Frame) return;
  if (oversized_.exchange(true)) return;
  log::warn(kHubBroadcastTarget,
            "peer map exceeds the control frame limit; it is not sent, live sessions keep their last one until "
            "nodes are removed",
            {{"event_kind", "mesh_control_peer_map_oversized"},
             {"owner", "control_hub_broadcast"},
             {"operation", "frame_peer_map"},
             {"failure_class", "frame_limit"},
             {"peer_count", message.peers.size()},
             {"body_bytes", error.frame.payload_len},
             {"limit_bytes", server_->frame_body_limit},
             {"peer_map_epoch", message.peer_map_epoch}});
}

void SnapshotBroadcaster::broadcast(const store::StoreEpochs& epochs, const push::SnapshotPair& pair,
                                    std::span<const NodeId> skipped) {
  // Never sent: a session would have to end on it. The build that made it logged why.
  if (!pair.peer_map->frame || !pair.acl->frame) return;
  std::vector<SessionTarget> targets = sessions_.targets_except(skipped, [&] {
    auto newest = broadcast_pair_.lock();
    if (!*newest || (*newest)->peer_map->message.snapshot_batch_id <= pair.peer_map->message.snapshot_batch_id) {
      *newest = pair;
    }
  });
  log::debug(kHubBroadcastTarget, "broadcasting acl + peer_map to all sessions",
             {{"session_count", targets.size()},
              {"peer_map_epoch", epochs.last_peer_map_epoch},
              {"acl_policy_epoch", epochs.last_acl_policy_epoch},
              {"snapshot_batch_id", epochs.last_snapshot_batch_id}});
  for (SessionTarget& t : targets) {
    if (send_or_merge_pair(t.sender, pair) == runtime::TrySendResult::Sent) continue;
    if (!sessions_.remove_if_current(t.node, t.session_id)) continue;
    log::warn(kHubBroadcastTarget, "session push queue unavailable; removed it so the client reconverges on reconnect",
              {{"event_kind", "mesh_control_push_queue_failure"},
               {"owner", "control_hub_broadcast"},
               {"operation", "enqueue_snapshot_pair"},
               {"failure_class", "queue_unavailable"},
               {"node", node_id_short_hex(t.node)},
               {"session_id", t.session_id},
               {"peer_map_epoch", epochs.last_peer_map_epoch}});
  }
}

bool SnapshotBroadcaster::send_newest_broadcast(const NodeId& node, std::uint64_t session_id,
                                                const store::StoreEpochs& epochs) {
  const std::optional<push::SnapshotPair> newest = broadcast_pair_.load();
  if (!newest || newest->peer_map->message.snapshot_batch_id < epochs.last_snapshot_batch_id) return false;
  std::optional<runtime::Sender<SessionPush>> sender = sessions_.sender_of(node, session_id);
  if (!sender) return true;
  (void)send_or_merge_pair(*sender, *newest);
  return true;
}

void SnapshotBroadcaster::forget_newest_broadcast() { broadcast_pair_.store(std::nullopt); }

SnapshotStats SnapshotBroadcaster::stats() const {
  return SnapshotStats{last_build_.load(), snapshot_push_total_.load()};
}

PairBuildCounts SnapshotBroadcaster::pair_builds() {
  std::lock_guard lock(builds_mutex_);
  return PairBuildCounts{builds_started_, waiting_.size()};
}

}  // namespace trovane::mesh::control

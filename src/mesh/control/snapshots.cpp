#include "mesh/control/snapshots.hpp"

#include <algorithm>
#include <future>
#include <iterator>
#include <limits>
#include <span>

#include "commons/crypto/node_id.hpp"
#include "runtime/clock.hpp"
#include "runtime/log/log.hpp"
#include "runtime/runtime.hpp"

namespace trovane::mesh::control {
namespace {

namespace log = runtime::log;
namespace asio = boost::asio;
using commons::crypto::node_id_short_hex;

std::uint64_t elapsed_micros(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
  if (end < start) return 0;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
  return static_cast<std::uint64_t>(micros);
}

}  // namespace

namespace {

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

// As broadcast_acl_and_peer_map, leaving out the sessions of `skipped` (ascending).
void broadcast_pair_except(ControlHub& hub, const store::StoreEpochs& epochs, const push::SnapshotPair& pair,
                           std::span<const NodeId> skipped);

}  // namespace

namespace {

using PairResult = std::expected<push::SnapshotPair, wire::ControlError>;

// What a caller finds when it asks for a pair: the newest one when that holds its write (the
// waiter is then left as it was); otherwise the waiter is queued, and `run_builder` tells the
// caller that it must start the builder now (none runs, and the pause after the last build has
// passed).
struct PairEntry {
  std::optional<push::SnapshotPair> newest;
  bool run_builder = false;
};

// Under the builds' lock: the newest pair when its read saw the write of `batch` or a later one.
const push::SnapshotPair* newest_holding(const SnapshotPairBuilds& builds, std::uint64_t batch) {
  if (builds.newest && builds.newest->peer_map->message.snapshot_batch_id >= batch) return &*builds.newest;
  return nullptr;
}

void run_pair_builds(ControlHub& hub);

// Under the builds' lock, with callers waiting and the builder to be started: true when the pause
// after the last build has passed, so the builder may start now; otherwise it is armed to be queued
// on the blocking pool when the pause ends.
bool build_now_or_after_pause(ControlHub& hub) {
  SnapshotPairBuilds& builds = hub.pair_builds;
  if (hub.clock().steady_now() >= builds.next_start) return true;
  // The hub lives until the alarm rings: the callers it keeps waiting hold it.
  builds.paced_start = hub.clock_handle()->arm(builds.next_start, runtime::Runtime::current().executor(), [&hub] {
    runtime::Runtime::current().blocking_pool().submit([&hub] { run_pair_builds(hub); });
  });
  return false;
}

PairEntry enter_pair_builds(ControlHub& hub, PairWaiter& waiter) {
  SnapshotPairBuilds& builds = hub.pair_builds;
  std::lock_guard lock(builds.mutex);
  if (const push::SnapshotPair* newest = newest_holding(builds, waiter.written_batch)) return PairEntry{*newest, false};
  builds.waiting.push_back(std::move(waiter));
  if (std::exchange(builds.building, true)) return PairEntry{};
  return PairEntry{std::nullopt, build_now_or_after_pause(hub)};
}

// The pause that follows a build of `took`.
runtime::Clock::Duration pause_after(runtime::Clock::Duration took) {
  const runtime::Clock::Duration bound = kMaxPairBuildPause;
  if (took <= runtime::Clock::Duration::zero()) return runtime::Clock::Duration::zero();
  if (took >= bound / kPairBuildPauseFactor) return bound;
  return took * kPairBuildPauseFactor;
}

// One build from one read of the epochs, broadcast to every session except those of `skipped`
// (ascending). Never throws: a build that throws answers its callers with its error.
PairResult build_and_broadcast_pair(ControlHub& hub, std::span<const NodeId> skipped) {
  try {
    auto epochs = hub.server->store->read_epochs();
    if (!epochs) return std::unexpected(wire::ControlError::transport_closed("store error: " + epochs.error().message()));
    wire::AclSnapshot acl =
        build_acl_snapshot(*hub.server, epochs->last_acl_policy_epoch, epochs->last_snapshot_batch_id);
    auto peer_map = rebuild_peer_map_snapshot(hub, *epochs);
    if (!peer_map) return std::unexpected(std::move(peer_map).error());
    push::SnapshotPair pair{share_message(std::move(acl)), std::move(*peer_map)};
    // Broadcast before anyone is answered: a session attached after its join result finds this
    // pair (or a newer one) as the hub's newest broadcast.
    broadcast_pair_except(hub, *epochs, pair, skipped);
    return pair;
  } catch (const std::exception& e) {
    return std::unexpected(wire::ControlError::transport_closed(std::string("snapshot build failed: ") + e.what()));
  }
}

// Runs builds while callers wait. Each build answers the callers waiting when it began, whose
// writes were committed before its read, and those that came during it whose writes its read saw;
// whoever is left waits for the next build, which starts when the pause after this one has passed:
// at once when it has, otherwise from an alarm, and this thread is let go. Once the last callers
// are being answered the hub is not touched again: they may be all that keeps it alive.
void run_pair_builds(ControlHub& hub) {
  SnapshotPairBuilds& builds = hub.pair_builds;
  for (;;) {
    std::unique_lock lock(builds.mutex);
    builds.paced_start.reset();
    std::vector<PairWaiter> answered = std::exchange(builds.waiting, {});
    ++builds.started;
    const runtime::Clock::SteadyTime begun = hub.clock().steady_now();
    lock.unlock();
    std::vector<NodeId> skipped;
    skipped.reserve(answered.size());
    for (const PairWaiter& w : answered) skipped.push_back(w.node);
    std::sort(skipped.begin(), skipped.end());
    const PairResult result = build_and_broadcast_pair(hub, skipped);
    lock.lock();
    const runtime::Clock::SteadyTime ended = hub.clock().steady_now();
    builds.next_start = ended + pause_after(ended - begun);
    if (result) {
      builds.newest = *result;
      const std::uint64_t batch = result->peer_map->message.snapshot_batch_id;
      const auto held = std::stable_partition(builds.waiting.begin(), builds.waiting.end(),
                                              [batch](const PairWaiter& w) { return w.written_batch > batch; });
      std::move(held, builds.waiting.end(), std::back_inserter(answered));
      builds.waiting.erase(held, builds.waiting.end());
    }
    const bool more = !builds.waiting.empty();
    const bool again = more && build_now_or_after_pause(hub);
    if (!more) builds.building = false;
    lock.unlock();
    for (PairWaiter& w : answered) w.answer(result);
    if (!again) return;
  }
}

}  // namespace

std::expected<push::SnapshotPair, wire::ControlError> fresh_snapshot_pair(ControlHub& hub, const NodeId& node,
                                                                          const store::StoreEpochs& written) {
  std::promise<PairResult> promise;
  std::future<PairResult> answer = promise.get_future();
  // The waiter owns the promise: whoever answers it may let go of it while this thread returns.
  PairWaiter waiter{node, written.last_snapshot_batch_id,
                    [promise = std::move(promise)](PairResult result) mutable { promise.set_value(std::move(result)); }};
  PairEntry entry = enter_pair_builds(hub, waiter);
  if (entry.newest) return std::move(*entry.newest);
  if (entry.run_builder) run_pair_builds(hub);
  return answer.get();
}

asio::awaitable<std::expected<push::SnapshotPair, wire::ControlError>> async_fresh_snapshot_pair(
    ControlHub& hub, NodeId node, store::StoreEpochs written) {
  std::optional<push::SnapshotPair> newest;
  {
    std::lock_guard lock(hub.pair_builds.mutex);
    if (const push::SnapshotPair* held = newest_holding(hub.pair_builds, written.last_snapshot_batch_id)) newest = *held;
  }
  if (newest) co_return std::move(*newest);
  auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void(PairResult)>(
      [&hub](auto handler, const NodeId& node, std::uint64_t batch) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        PairWaiter waiter{node, batch,
                          [handler = std::move(handler), work = std::move(work)](PairResult result) mutable {
                            auto ex = work.get_executor();
                            asio::post(ex, [h = std::move(handler),
                                            r = std::make_unique<PairResult>(std::move(result))]() mutable {
                              std::move(h)(std::move(*r));
                            });
                            work.reset();
                          }};
        PairEntry entry = enter_pair_builds(hub, waiter);
        if (entry.newest) {
          waiter.answer(std::move(*entry.newest));
        } else if (entry.run_builder) {
          runtime::Runtime::current().blocking_pool().submit([&hub] { run_pair_builds(hub); });
        }
      },
      asio::use_awaitable, node, written.last_snapshot_batch_id);
  auto pair = co_await std::move(wait);
  co_return pair;
}

std::expected<void, wire::ControlError> send_newest_snapshots(ControlHub& hub, const NodeId& node,
                                                              std::uint64_t session_id,
                                                              const store::StoreEpochs& epochs) {
  if (send_newest_broadcast(hub, node, session_id, epochs)) return {};
  auto current = hub.server->store->read_epochs();
  if (!current) return std::unexpected(wire::ControlError::transport_closed("store error: " + current.error().message()));
  return rebuild_and_broadcast_snapshots(hub, *current);
}

bool send_newest_broadcast(ControlHub& hub, const NodeId& node, std::uint64_t session_id,
                           const store::StoreEpochs& epochs) {
  const std::optional<push::SnapshotPair> newest = hub.broadcast_pair.load();
  if (!newest || newest->peer_map->message.snapshot_batch_id < epochs.last_snapshot_batch_id) return false;
  std::optional<runtime::Sender<SessionPush>> sender = hub.sessions.sender_of(node, session_id);
  if (!sender) return true;
  (void)send_or_merge_pair(*sender, *newest);
  return true;
}

std::expected<SharedPeerMap, wire::ControlError> rebuild_peer_map_snapshot(ControlHub& hub,
                                                                          const store::StoreEpochs& epochs) {
  const auto start = hub.clock().steady_now();
  // A map at 1,000 nodes holds blocks of hundreds of kilobytes (its entries, its signing bytes,
  // its frame): built into the storage of released ones.
  std::unique_ptr<EncodedMessage<wire::PeerMapSnapshot>> map = hub.peer_map_spares.take();
  std::unique_ptr<std::vector<std::uint8_t>> signing = hub.peer_map_signing_spares.take();
  auto peers = build_peer_map_into(*hub.server, epochs, map->message, signing.get());
  hub.peer_map_signing_spares.keep(std::move(signing));
  if (!peers) {
    hub.peer_map_spares.keep(std::move(map));
    return std::unexpected(std::move(peers).error());
  }
  std::string buffer = map->frame ? std::move(*map->frame) : std::string();
  map->frame = peer_map_frame(map->message, *peers, std::move(buffer));
  hub.peer_count.store(map->message.peers.size());
  hub.build_micros.store(elapsed_micros(start, hub.clock().steady_now()));
  hub.built_at_unix_seconds.store(hub.clock().unix_seconds());
  return hub.peer_map_spares.hand_out(std::move(map));
}

std::expected<void, wire::ControlError> rebuild_and_broadcast_snapshots(ControlHub& hub,
                                                                        const store::StoreEpochs& epochs) {
  wire::AclSnapshot acl =
      build_acl_snapshot(*hub.server, epochs.last_acl_policy_epoch, epochs.last_snapshot_batch_id);
  auto peer_map = rebuild_peer_map_snapshot(hub, epochs);
  if (!peer_map) return std::unexpected(std::move(peer_map).error());
  broadcast_acl_and_peer_map(hub, epochs, push::SnapshotPair{share_message(std::move(acl)), std::move(*peer_map)});
  return {};
}

void broadcast_acl_and_peer_map(ControlHub& hub, const store::StoreEpochs& epochs, const push::SnapshotPair& pair) {
  broadcast_pair_except(hub, epochs, pair, {});
}

namespace {

void broadcast_pair_except(ControlHub& hub, const store::StoreEpochs& epochs, const push::SnapshotPair& pair,
                           std::span<const NodeId> skipped) {
  std::vector<SessionTarget> targets = hub.sessions.targets_except(skipped, [&] {
    auto newest = hub.broadcast_pair.lock();
    if (!*newest || (*newest)->peer_map->message.snapshot_batch_id <= pair.peer_map->message.snapshot_batch_id) {
      *newest = pair;
    }
  });
  log::debug("mesh.hub.broadcast", "broadcasting acl + peer_map to all sessions",
             {{"session_count", targets.size()},
              {"peer_map_epoch", epochs.last_peer_map_epoch},
              {"acl_policy_epoch", epochs.last_acl_policy_epoch},
              {"snapshot_batch_id", epochs.last_snapshot_batch_id}});
  for (SessionTarget& t : targets) {
    if (send_or_merge_pair(t.sender, pair) == runtime::TrySendResult::Sent) continue;
    if (!remove_session_if_current(hub, t.node, t.session_id)) continue;
    log::warn("mesh.hub.broadcast", "session push queue unavailable; removed it so the client reconverges on reconnect",
              {{"event_kind", "mesh_control_push_queue_failure"},
               {"owner", "control_hub_broadcast"},
               {"operation", "enqueue_snapshot_pair"},
               {"failure_class", "queue_unavailable"},
               {"node", node_id_short_hex(t.node)},
               {"session_id", t.session_id},
               {"peer_map_epoch", epochs.last_peer_map_epoch}});
  }
}

}  // namespace

}  // namespace trovane::mesh::control

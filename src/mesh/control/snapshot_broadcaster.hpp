#pragma once

// The peer map and ACL pair every session is sent: built for joins and resumes at a paced rate,
// broadcast to every session, and kept as the newest broadcast for sessions that attach after it.
// The broadcaster also keeps the storage of released peer maps and the statistics of its builds.
//
// Lock order: the session registry's lock, then the newest broadcast's. The builds' lock is taken
// alone; a build runs without it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "mesh/control/control_server.hpp"
#include "mesh/control/peer_map_build.hpp"
#include "mesh/control/records.hpp"
#include "mesh/control/session_registry.hpp"
#include "mesh/control/spares.hpp"
#include "mesh/store/records.hpp"
#include "mesh/wire/errors.hpp"
#include "runtime/clock.hpp"
#include "runtime/guarded.hpp"

namespace trovane::mesh::control {

// A caller waiting for a pair that holds its store write: the node it joins or resumes, the batch
// its write gave, and how it is answered. `answer` is called once, from the thread that ran the
// build, and must neither block nor take a hub lock.
struct PairWaiter {
  NodeId node;
  std::uint64_t written_batch = 0;
  std::move_only_function<void(std::expected<push::SnapshotPair, wire::ControlError>)> answer;
};

// A build that took d is followed by a pause of kPairBuildPauseFactor × d, at most
// kMaxPairBuildPause, before the next one may start. While joins stream in, one build then answers
// the joins of several group commits instead of those of one, and builds (each signs the whole map
// and is broadcast to every session) take about a thirty-third of the time while they last less
// than kMaxPairBuildPause / kPairBuildPauseFactor (about 6 ms), and d / (d + kMaxPairBuildPause)
// of it when they last longer. A join that comes after the pause is built for at once, so a lone
// join never waits; a join waits at most kMaxPairBuildPause longer than it would without the pause.
// In a burst of 1,000 joins a build lasts about 4 ms, so its pause of some 130 ms stays under the
// bound.
// A build during a burst costs more than on a quiet server: the sessions still hold the maps before
// it, so its map and frame are made in fresh pages, and at 1,000 nodes each page's first touch
// costs more than copying into it.
inline constexpr int kPairBuildPauseFactor = 32;
inline constexpr std::chrono::milliseconds kMaxPairBuildPause{200};

// Released peer maps kept for reuse (and as many signing buffers, which a build gives back as soon
// as it has signed): the broadcaster holds its newest map itself and sessions let go of older ones
// as they write newer ones, so a few cover the builds of a quiet server. In a burst the maps rarely
// come back in time: a session that waits for its turn to write usually holds the pair it had
// taken until then.
inline constexpr std::size_t kSparePeerMaps = 2;

// Of the last successful peer-map rebuild, and how many direct-endpoint snapshots were pushed;
// shown by the Admin API.
struct SnapshotStats {
  PeerMapBuild last_peer_map;
  std::uint64_t snapshot_push_total = 0;
};

// Where the pair builds stand, read at one moment.
struct PairBuildCounts {
  std::uint64_t started = 0;  // builds begun, numbered from 1
  std::size_t waiting = 0;    // callers no build has started for yet
};

class SnapshotBroadcaster {
 public:
  // `sessions` outlives the broadcaster.
  SnapshotBroadcaster(std::shared_ptr<const ControlServer> server, SessionRegistry& sessions,
                      std::shared_ptr<runtime::Clock> clock);

  // Where a caller that finds no build running and the pause passed has the builder run.
  enum class BuildOn : std::uint8_t { Caller, BlockingPool };

  // The newest pair built when its read saw the write of `batch` or a later one.
  std::optional<push::SnapshotPair> newest_holding(std::uint64_t batch);

  // The newest pair when its read saw the waiter's write (the waiter is then left as it was).
  // Otherwise the waiter is queued for the next build and answered by it; when no build runs, the
  // builder starts: now, where `on` says, when the pause after the last build has passed, or else
  // on the blocking pool once it has. The broadcaster must live until every waiter is answered.
  std::optional<push::SnapshotPair> request_pair(PairWaiter& waiter, BuildOn on);

  // As build_peer_map_snapshot, framed for sharing; a success is recorded in the statistics.
  std::expected<SharedPeerMap, wire::ControlError> rebuild_peer_map(const store::StoreEpochs& epochs);

  // Builds the ACL snapshot and the peer map from one read of the epochs, frames each once and
  // pushes the pair to every session. A peer-map failure is returned and nothing is pushed.
  std::expected<void, wire::ControlError> rebuild_and_broadcast(const store::StoreEpochs& epochs);

  // Puts the pair into the push queue of every session except those of `skipped` (ascending)
  // without waiting; a session whose queue is full or closed is removed (if still current) and
  // logged. Every session shares the same bytes. A pair whose snapshots could not be framed (a peer
  // map past the frame limit) goes to nobody: every session keeps the pair it has, and is not
  // ended for a frame it could never write.
  void broadcast(const store::StoreEpochs& epochs, const push::SnapshotPair& pair, std::span<const NodeId> skipped);

  // True when the newest broadcast pair is of the write's batch or a later one and went to the
  // session (or the session is no longer current); false when a rebuild is needed, and nothing was
  // sent.
  bool send_newest_broadcast(const NodeId& node, std::uint64_t session_id, const store::StoreEpochs& epochs);

  // Sessions attached from now on find no newest broadcast and ask for a rebuild, as the first
  // sessions after a start do.
  void forget_newest_broadcast();

  // Counts a direct-endpoint snapshot pushed to the sessions.
  void count_snapshot_push() { snapshot_push_total_.fetch_add(1); }

  SnapshotStats stats() const;
  PairBuildCounts pair_builds();

 private:
  using PairResult = std::expected<push::SnapshotPair, wire::ControlError>;

  // Under the builds' lock.
  const push::SnapshotPair* newest_holding_locked(std::uint64_t batch) const;
  bool build_now_or_after_pause();
  PairResult build_and_broadcast_pair(std::span<const NodeId> skipped);
  void run_pair_builds();
  // Notes whether a built peer map fits in a frame: the first that does not starts an episode,
  // logged once, and the first that fits again ends it.
  void note_peer_map_frame(const EncodedMessage<wire::PeerMapSnapshot>& map);

  const std::shared_ptr<const ControlServer> server_;
  SessionRegistry& sessions_;
  const std::shared_ptr<runtime::Clock> clock_;

  // The pair of the greatest batch broadcast to every session so far, set while the session
  // registry's lock is held: a session attached after that broadcast finds it here.
  runtime::Guarded<std::optional<push::SnapshotPair>> broadcast_pair_;

  // The ACL and peer-map pair that joins and resumes answer with, built once for all of them. At
  // most one build runs: callers that come while it runs, or during the pause after it, wait
  // without a thread for the next one, which starts when the pause ends and answers every one of
  // them. A caller whose write the newest pair already holds takes it at once. `waiting_` holds one
  // entry per join or resume in its handshake, so the listener's limit on handshakes bounds it.
  std::mutex builds_mutex_;
  std::uint64_t builds_started_ = 0;  // builds begun, numbered from 1
  // A builder runs, is queued on the blocking pool, or is armed to start when the pause ends.
  bool building_ = false;
  std::optional<push::SnapshotPair> newest_;
  std::vector<PairWaiter> waiting_;  // callers no build has started for yet
  // No build starts before this instant of the clock: the last build's end and its pause.
  runtime::Clock::SteadyTime next_start_{};
  // Armed while callers wait for the pause to end; it queues the builder on the blocking pool.
  std::unique_ptr<runtime::Clock::Alarm> paced_start_;

  // Storage of released peer maps and of the bytes a map's signature covers, for the next builds.
  Spares<EncodedMessage<wire::PeerMapSnapshot>, kSparePeerMaps> peer_map_spares_;
  Spares<std::vector<std::uint8_t>, kSparePeerMaps> peer_map_signing_spares_;

  // Written whole by each build, so that two builds running at once never mix their figures.
  mutable runtime::Guarded<PeerMapBuild> last_build_;
  // Set while the newest peer map built is too large to send (the Admin API's status reckons the
  // same from the store, for joins and resumes as well).
  std::atomic<bool> oversized_{false};
  std::atomic<std::uint64_t> snapshot_push_total_{0};
};

}  // namespace trovane::mesh::control

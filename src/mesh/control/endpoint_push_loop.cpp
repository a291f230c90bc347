/*
 * Keeps the direct-endpoint registry fresh and pushes it to direct-path sessions. The loop wakes
 * every kEndpointPushPeriod, or earlier when nudged, and runs one cycle. Each cycle first expires
 * old candidates, which may raise the epoch. It builds and sends a snapshot only when the epoch
 * differs from the one the previous cycle returned. Every cycle returns the epoch it read, whether
 * or not anything was sent, so the same epoch is never tried twice. A session attaching later gets
 * its snapshot from attach_control_session instead.
 */
#include "mesh/control/endpoint_push_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <mutex>
#include <shared_mutex>

#include "mesh/control/log_targets.hpp"
#include "mesh/control/snapshots.hpp"
#include "mesh/wire/constants.hpp"
#include "runtime/clock.hpp"
#include "runtime/log/log.hpp"

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace trovane::mesh::control {

namespace asio = boost::asio;
namespace log = runtime::log;
using namespace boost::asio::experimental::awaitable_operators;

// The age is computed in signed arithmetic, so a candidate observed after `now_unix` has a
// negative age and is kept.
void expire_direct_endpoints(DirectEndpointRegistry& registry, std::uint64_t now_unix) {
  auto expired = [&](const RegisteredCandidate& c) {
    return static_cast<std::int64_t>(now_unix) - static_cast<std::int64_t>(c.observed_at_unix_seconds) >=
           kCandidateLifetimeSeconds;
  };
  std::unique_lock lock(registry.mutex);
  std::size_t removed = 0;
  std::uint64_t reflexive_nodes = 0;
  for (auto it = registry.candidates.begin(); it != registry.candidates.end();) {
    auto& list = it->second;
    // A node with several expired STUN candidates is counted once, because of the break.
    for (const RegisteredCandidate& c : list) {
      if (c.source == wire::CandidateSource::ServerReflexiveStun && expired(c)) {
        ++reflexive_nodes;
        break;
      }
    }
    removed += std::erase_if(list, expired);
    // A node whose every candidate expired is dropped from the map, not left with an empty list.
    it = list.empty() ? registry.candidates.erase(it) : std::next(it);
  }
  // The epoch is raised once per pass, however many candidates expired.
  if (removed > 0) registry.endpoint_epoch.fetch_add(1);
  registry.server_reflexive_candidate_change_total.fetch_add(reflexive_nodes);
}

namespace {

// A session ends on a frame it cannot write, so a snapshot that cannot be framed (too large for a
// control frame) goes to nobody, and the sessions keep the candidates they were sent last. The
// first such snapshot is logged, and the first that can be framed again.
bool snapshot_framed(DirectEndpointRegistry& registry, const EncodedMessage<wire::DirectEndpointSnapshot>& shared) {
  const wire::DirectEndpointSnapshot& message = shared.message;
  // exchange returns the previous flag, so each message is logged only on a change of state, not
  // on every cycle.
  if (shared.frame) {
    if (registry.snapshot_oversized.exchange(false)) {
      log::info(kHubDirectTarget, "direct endpoint snapshot fits the control frame limit again; pushing resumes",
                {{"event_kind", "mesh_direct_snapshot_oversized"},
                 {"owner", "control_endpoint_push"},
                 {"operation", "frame_direct_snapshot"},
                 {"entry_count", message.entries.size()},
                 {"body_bytes", shared.frame->size() - wire::kControlFramePrefix},
                 {"direct_endpoint_epoch", message.direct_endpoint_epoch}});
    }
    return true;
  }
  if (!registry.snapshot_oversized.exchange(true)) {
    log::warn(kHubDirectTarget,
              "direct endpoint snapshot cannot be framed; it is not sent, sessions keep the candidates they have",
              {{"event_kind", "mesh_direct_snapshot_oversized"},
               {"owner", "control_endpoint_push"},
               {"operation", "frame_direct_snapshot"},
               {"failure_class", "frame_limit"},
               {"entry_count", message.entries.size()},
               {"direct_endpoint_epoch", message.direct_endpoint_epoch},
               {"error", shared.frame.error().message()}});
  }
  return false;
}

}  // namespace

std::uint64_t endpoint_push_cycle(DirectEndpointRegistry& registry, ControlHub& hub, std::uint64_t last_pushed_epoch) {
  // Expiry runs first, so the epoch read next already reflects any removals.
  expire_direct_endpoints(registry, hub.clock().unix_seconds());
  auto read = [&] {
    std::shared_lock lock(registry.mutex);
    return std::pair{registry.endpoint_epoch.load(), static_cast<std::uint64_t>(registry.candidates.size())};
  };
  const auto [epoch, peer_count] = read();
  // An unchanged epoch means the sessions already hold this state, so nothing is built.
  if (epoch == last_pushed_epoch) return epoch;
  log::info(kDirectSupervisionTarget, "pushing DirectEndpointSnapshot to capable sessions",
            {{"epoch", epoch}, {"peer_count", peer_count}});

  std::vector<runtime::Sender<SessionPush>> senders = hub.sessions().senders_with(wire::kCapabilityDirectPath);
  // With no capable sessions the epoch still counts as handled; a later session gets the snapshot
  // when it attaches.
  if (senders.empty()) return epoch;
  const auto [now_epoch, now_peers] = read();
  // The registry is read again after the senders are collected. An epoch of 0 with no candidates
  // means nothing was ever registered, so there is nothing to send.
  if (now_epoch == 0 && now_peers == 0) return epoch;
  log::debug(kHubDirectTarget, "broadcasting current DirectEndpointSnapshot to capable sessions",
             {{"session_count", senders.size()}, {"epoch", now_epoch}, {"peer_count", now_peers}});
  auto snapshot = build_direct_endpoint_snapshot(*hub.server, registry);
  // A failed build or an oversized frame also returns the epoch, so it is retried only after the
  // next change.
  if (!snapshot) return epoch;
  const SharedDirectEndpoints shared = share_message(std::move(*snapshot));
  if (!snapshot_framed(registry, *shared)) return epoch;
  // Each send is attempted without waiting; a full queue misses this snapshot, and the result is
  // discarded.
  for (auto& sender : senders) (void)sender.try_send(push::DirectEndpoints{shared});
  hub.snapshots().count_snapshot_push();
  return epoch;
}

asio::awaitable<void> endpoint_push_loop(std::shared_ptr<DirectEndpointRegistry> registry,
                                         std::shared_ptr<ControlHub> hub, runtime::ShutdownToken token,
                                         std::shared_ptr<runtime::Notifier> nudge) {
  // Starting at 0 means a registry that never changed is never pushed.
  std::uint64_t last_pushed_epoch = 0;
  runtime::Clock& clock = *hub->server->clock;
  while (true) {
    const auto deadline = clock.steady_now() + kEndpointPushPeriod;
    // The first branch to finish wins. Index 0 is cancellation, and the is_cancelled check also
    // stops the loop when a timer or a nudge won the race after shutdown began.
    auto woke = co_await (token.cancelled() || clock.sleep_until(deadline) || nudge->notified());
    if (woke.index() == 0 || token.is_cancelled()) break;
    last_pushed_epoch = endpoint_push_cycle(*registry, *hub, last_pushed_epoch);
  }
  log::debug(kDirectSupervisionTarget, "endpoint push loop exiting");
}

}  // namespace trovane::mesh::control

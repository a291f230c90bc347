/*
 * Free functions that drive a ControlHub's session registry and keep liveness and direct-path
 * state in step with it. Attaching registers the session with the registry. A direct-path session
 * then also gets the current direct-endpoint snapshot on its own queue, and every liveness-capable
 * session is sent a fresh liveness update. Evicting a node clears its direct-path candidates and
 * path summaries inside the registry's eviction callback, then drops its relay sessions outside
 * it. Each liveness broadcast builds one shared update and offers it to every capable queue, where
 * it replaces any liveness item already waiting.
 */
#include "mesh/control/control_hub.hpp"

#include <algorithm>

#include "mesh/control/log_targets.hpp"
#include "mesh/control/snapshot_builders.hpp"
#include "runtime/clock.hpp"
#include "runtime/log/log.hpp"
#include "runtime/notifier.hpp"

namespace trovane::mesh::control {

// Members are initialised in declaration order. This means server and shared_pushers are already
// set when clock_ reads server->clock and sessions_ takes shared_pushers. When the server has no
// clock, the system clock is used.
ControlHub::ControlHub(std::shared_ptr<const ControlServer> server_in,
                       std::shared_ptr<runtime::AsyncMutex> state_mutation_lock_in,
                       std::shared_ptr<SharedPushers> shared_pushers_in)
    : server(std::move(server_in)),
      shared_pushers(std::move(shared_pushers_in)),
      state_mutation_lock(std::move(state_mutation_lock_in)),
      clock_(server->clock ? server->clock : runtime::system_clock()),
      sessions_(shared_pushers, clock_),
      snapshots_(server, sessions_, clock_) {}

SharedLivenessUpdate ControlHub::liveness_update(const LivenessRows& rows) {
  // The timestamp is read before the builder's lock is taken, so that lock is held only for the
  // build itself.
  const auto generated_at = static_cast<std::int64_t>(clock().unix_seconds());
  return liveness_updates_.lock()->build(rows, generated_at);
}

std::shared_ptr<ControlHub> new_control_hub(std::shared_ptr<const ControlServer> server,
                                            std::shared_ptr<runtime::AsyncMutex> state_mutation_lock,
                                            std::shared_ptr<SharedPushers> shared_pushers) {
  return std::make_shared<ControlHub>(std::move(server), std::move(state_mutation_lock), std::move(shared_pushers));
}

std::uint64_t attach_control_session(ControlHub& hub, const NodeId& node, std::vector<std::string> capabilities,
                                     runtime::Sender<SessionPush> push_queue) {
  // The capability check is done here because the capability list is moved into the registry on
  // the next lines.
  const bool direct_path =
      std::find(capabilities.begin(), capabilities.end(), wire::kCapabilityDirectPath) != capabilities.end();
  // push_queue itself is moved into the registry, so a copy is kept for the snapshot send. Only
  // direct-path sessions get the copy; others hold an empty Sender that is never used.
  runtime::Sender<SessionPush> own_queue = direct_path ? push_queue : runtime::Sender<SessionPush>();
  const std::uint64_t session_id = hub.sessions().attach(node, std::move(capabilities), std::move(push_queue));

  if (direct_path) {
    std::optional<SharedDirectEndpoints> snapshot;
    // Without an installed registry, or when the build yields nothing, the new session gets no
    // snapshot here.
    if (const auto registry = hub.handles().direct_endpoints()) {
      if (auto built = build_direct_endpoint_snapshot(*hub.server, *registry)) {
        snapshot = share_message(std::move(*built));
      }
    }
    // One that cannot be framed would end the session; the push loop reports it.
    if (snapshot && (*snapshot)->frame) own_queue.try_send(push::DirectEndpoints{std::move(*snapshot)});
  }
  // The broadcast comes after the attach, so the update already includes the new session's node.
  broadcast_liveness_update(hub);
  return session_id;
}

bool is_current_session(ControlHub& hub, const NodeId& node, std::uint64_t session_id) {
  return hub.sessions().is_current(node, session_id);
}

void detach_control_session(ControlHub& hub, const NodeId& node, std::uint64_t session_id) {
  hub.sessions().detach(node, session_id);
}

bool remove_session_if_current(ControlHub& hub, const NodeId& node, std::uint64_t session_id) {
  return hub.sessions().remove_if_current(node, session_id);
}

void evict_node_sessions(ControlHub& hub, const NodeId& node) {
  hub.sessions().evict(node, [&] {
    if (const auto registry = hub.handles().direct_endpoints()) {
      bool changed = false;
      {
        std::unique_lock write(registry->mutex);
        if (const auto it = registry->candidates.find(node); it != registry->candidates.end()) {
          // Whether the node had a STUN candidate is checked before the erase, because the erase
          // destroys its list.
          const bool reflexive = std::any_of(it->second.begin(), it->second.end(), [](const RegisteredCandidate& c) {
            return c.source == wire::CandidateSource::ServerReflexiveStun;
          });
          registry->candidates.erase(it);
          // Each eviction raises the epoch once, and the reflexive counter at most once per node,
          // however many candidates the node had.
          if (reflexive) registry->server_reflexive_candidate_change_total.fetch_add(1);
          registry->endpoint_epoch.fetch_add(1);
          changed = true;
        }
      }
      // The endpoint push loop is woken only after the registry's write lock is released at the
      // end of the block above. This follows the lock order, in which a handle slot comes last.
      if (changed) {
        if (const auto nudge = hub.handles().endpoint_push_nudge()) nudge->notify_all();
      }
    }
    hub.path_summaries().forget(node);
  });
  // The relay eviction is outside the callback, because the relay evictor may only run while the
  // session registry's lock is not held.
  if (const auto relay = hub.handles().relay_evictor()) relay->evict_relay_node(node);
}

LivenessRows snapshot_liveness_rows(ControlHub& hub) { return hub.sessions().liveness_rows(); }

runtime::TrySendResult offer_liveness(runtime::Sender<SessionPush>& queue, SharedLivenessUpdate update) {
  // Any queued Liveness item counts as a match, so at most one liveness update waits in a
  // session's queue.
  return queue.try_replace_or_send(push::Liveness{std::move(update)}, [](const SessionPush& queued) {
    return std::holds_alternative<push::Liveness>(queued);
  });
}

SharedLivenessUpdate build_liveness_update(ControlHub& hub) {
  return hub.liveness_update(snapshot_liveness_rows(hub));
}

void broadcast_liveness_update(ControlHub& hub) {
  // The senders are copied out first, so the update is built and offered with no registry lock
  // held.
  std::vector<runtime::Sender<SessionPush>> senders = hub.sessions().liveness_senders();
  if (senders.empty()) return;
  // Built once; every session's item shares the same bytes.
  const SharedLivenessUpdate update = build_liveness_update(hub);
  runtime::log::debug(kHubLivenessTarget, "broadcasting LivenessUpdate to capable sessions",
                      {{"session_count", senders.size()}, {"peer_count", update->message.peers.size()}});
  // The offer's result is ignored: a session whose queue has no room simply misses this update.
  for (auto& sender : senders) offer_liveness(sender, update);
}

LivenessSummary node_presence_snapshot(ControlHub& hub) { return presence_of(snapshot_liveness_rows(hub)); }

}  // namespace trovane::mesh::control

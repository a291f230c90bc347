#include "mesh/control/control_hub.hpp"

#include <algorithm>

#include "commons/crypto/node_id.hpp"
#include "mesh/control/snapshot_builders.hpp"
#include "runtime/clock.hpp"
#include "runtime/log/log.hpp"
#include "runtime/notifier.hpp"

namespace trovane::mesh::control {
namespace {

using commons::crypto::node_id_hex;

}  // namespace

bool ControlSession::has_capability(std::string_view name) const {
  return std::find(capabilities.begin(), capabilities.end(), name) != capabilities.end();
}

namespace {

// With the sessions lock held, before `session` leaves the map.
void forget_liveness_session(ControlHub& hub, const ControlSession& session) {
  if (session.has_capability(wire::kCapabilityLiveness)) --hub.liveness_session_count;
}

}  // namespace

ControlHub::ControlHub(std::shared_ptr<const ControlServer> server_in,
                       std::shared_ptr<runtime::AsyncMutex> state_mutation_lock_in,
                       std::shared_ptr<SharedPushers> shared_pushers_in)
    : server(std::move(server_in)),
      shared_pushers(std::move(shared_pushers_in)),
      state_mutation_lock(std::move(state_mutation_lock_in)),
      clock_(server->clock ? server->clock : runtime::system_clock()) {
  auto [tx, rx] = runtime::make_channel<HubEvent>(kHubEventQueueCapacity);
  event_tx = std::move(tx);
  event_rx.lock()->emplace(std::move(rx));
}

std::shared_ptr<ControlHub> new_control_hub(std::shared_ptr<const ControlServer> server,
                                            std::shared_ptr<runtime::AsyncMutex> state_mutation_lock,
                                            std::shared_ptr<SharedPushers> shared_pushers) {
  return std::make_shared<ControlHub>(std::move(server), std::move(state_mutation_lock), std::move(shared_pushers));
}

std::uint64_t attach_control_session(ControlHub& hub, const NodeId& node, std::vector<std::string> capabilities,
                                     runtime::Sender<SessionPush> push_queue) {
  const std::uint64_t session_id = hub.next_session_id.fetch_add(1);
  const bool direct_path =
      std::find(capabilities.begin(), capabilities.end(), wire::kCapabilityDirectPath) != capabilities.end();
  runtime::Sender<SessionPush> own_queue = direct_path ? push_queue : runtime::Sender<SessionPush>();
  std::optional<ControlSession> replaced;
  {
    auto sessions = hub.sessions.lock();
    auto [it, inserted] = sessions->try_emplace(node);
    if (!inserted) {
      forget_liveness_session(hub, it->second);
      replaced = std::move(it->second);
    }
    it->second = ControlSession{std::move(capabilities), std::move(push_queue), session_id};
    if (it->second.has_capability(wire::kCapabilityLiveness)) ++hub.liveness_session_count;
    auto liveness = hub.shared_pushers->liveness.lock();
    touch_liveness(*liveness, node, hub.clock());
  }
  // The replaced sender goes here, outside the lock: the old session's queue closes once it drains.
  replaced.reset();

  if (direct_path) {
    std::optional<SharedDirectEndpoints> snapshot;
    {
      auto holder = hub.direct_endpoints.lock();
      if (*holder) {
        if (auto built = build_direct_endpoint_snapshot(*hub.server, **holder)) {
          snapshot = share_message(std::move(*built));
        }
      }
    }
    if (snapshot) own_queue.try_send(push::DirectEndpoints{std::move(*snapshot)});
  }
  broadcast_liveness_update(hub);
  return session_id;
}

bool is_current_session(ControlHub& hub, const NodeId& node, std::uint64_t session_id) {
  auto sessions = hub.sessions.lock();
  const auto it = sessions->find(node);
  return it != sessions->end() && it->second.session_id == session_id;
}

bool session_has_capability(const SessionMap& sessions, const NodeId& node, std::uint64_t session_id,
                            std::string_view capability) {
  const auto it = sessions.find(node);
  return it != sessions.end() && it->second.session_id == session_id && it->second.has_capability(capability);
}

void detach_control_session(ControlHub& hub, const NodeId& node, std::uint64_t session_id) {
  std::optional<ControlSession> removed;
  {
    auto sessions = hub.sessions.lock();
    const auto it = sessions->find(node);
    if (it == sessions->end() || it->second.session_id != session_id) return;
    it->second.push_queue.try_send(push::Close{});
    forget_liveness_session(hub, it->second);
    removed = std::move(it->second);
    sessions->erase(it);
    (void)hub.shared_pushers->liveness.lock()->erase(node);
  }
}

bool remove_session_if_current(ControlHub& hub, const NodeId& node, std::uint64_t session_id) {
  std::optional<ControlSession> removed;
  {
    auto sessions = hub.sessions.lock();
    const auto it = sessions->find(node);
    if (it == sessions->end() || it->second.session_id != session_id) return false;
    forget_liveness_session(hub, it->second);
    removed = std::move(it->second);
    sessions->erase(it);
    auto liveness = hub.shared_pushers->liveness.lock();
    liveness->mark_without_session(node);
  }
  return true;
}

void evict_node_sessions(ControlHub& hub, const NodeId& node) {
  std::optional<ControlSession> removed;
  {
    auto sessions = hub.sessions.lock();
    if (const auto it = sessions->find(node); it != sessions->end()) {
      it->second.push_queue.try_send(push::Close{});
      forget_liveness_session(hub, it->second);
      removed = std::move(it->second);
      sessions->erase(it);
    }
    (void)hub.shared_pushers->liveness.lock()->erase(node);
    {
      auto holder = hub.direct_endpoints.lock();
      if (const auto& registry = *holder) {
        bool changed = false;
        {
          std::unique_lock write(registry->mutex);
          if (const auto it = registry->candidates.find(node); it != registry->candidates.end()) {
            const bool reflexive = std::any_of(it->second.begin(), it->second.end(), [](const RegisteredCandidate& c) {
              return c.source == wire::CandidateSource::ServerReflexiveStun;
            });
            registry->candidates.erase(it);
            if (reflexive) registry->server_reflexive_candidate_change_total.fetch_add(1);
            registry->endpoint_epoch.fetch_add(1);
            changed = true;
          }
        }
        if (changed) {
          if (const auto nudge = hub.endpoint_push_nudge.load()) nudge->notify_all();
        }
      }
    }
    const std::string hex = node_id_hex(node);
    auto summaries = hub.path_summaries.lock();
    summaries->erase(node);
    for (auto& [reporter, report] : *summaries) {
      std::erase_if(report.entries, [&](const wire::HeartbeatPathEntry& e) { return e.node_id == hex; });
    }
  }
  removed.reset();
  if (const auto relay = hub.relay_hub.load()) relay->evict_relay_node(node);
}

LivenessRows snapshot_liveness_rows(ControlHub& hub) {
  auto sessions = hub.sessions.lock();
  const auto now = hub.clock().steady_now();
  return hub.shared_pushers->liveness.lock()->rows(now);
}

runtime::TrySendResult offer_liveness(runtime::Sender<SessionPush>& queue, SharedLivenessUpdate update) {
  return queue.try_replace_or_send(push::Liveness{std::move(update)}, [](const SessionPush& queued) {
    return std::holds_alternative<push::Liveness>(queued);
  });
}

SharedLivenessUpdate build_liveness_update(ControlHub& hub) {
  const LivenessRows rows = snapshot_liveness_rows(hub);
  const auto generated_at = static_cast<std::int64_t>(hub.clock().unix_seconds());
  return hub.liveness_updates.lock()->build(rows, generated_at);
}

void broadcast_liveness_update(ControlHub& hub) {
  std::vector<runtime::Sender<SessionPush>> senders;
  {
    auto sessions = hub.sessions.lock();
    if (hub.liveness_session_count == 0) return;
    senders.reserve(hub.liveness_session_count);
    for (const auto& [node, session] : *sessions) {
      if (session.has_capability(wire::kCapabilityLiveness)) senders.push_back(session.push_queue);
    }
  }
  if (senders.empty()) return;
  // Built once; every session's item shares the same bytes.
  const SharedLivenessUpdate update = build_liveness_update(hub);
  runtime::log::debug("mesh.hub.liveness", "broadcasting LivenessUpdate to capable sessions",
                      {{"session_count", senders.size()}, {"peer_count", update->message.peers.size()}});
  for (auto& sender : senders) offer_liveness(sender, update);
}

LivenessSummary node_presence_snapshot(ControlHub& hub) { return presence_of(snapshot_liveness_rows(hub)); }

HubOffer offer_hub_event(ControlHub& hub, HubEvent event) {
  HubEventBacklog& backlog = hub.event_backlog;
  const bool keepable = HubEventBacklog::keeps(event.body);
  const bool disco = std::holds_alternative<hub_event::DiscoForward>(event.body);
  if (keepable && backlog.replace_if_held(event)) return HubOffer::Kept;
  // A copy goes to the queue, so that a refused event can still be kept.
  switch (hub.event_tx.try_send(event)) {
    case runtime::TrySendResult::Sent:
      if (disco) backlog.note_disco_queued();
      return HubOffer::Queued;
    case runtime::TrySendResult::Closed:
      return HubOffer::Closed;
    case runtime::TrySendResult::Full:
      break;
  }
  if (keepable) {
    backlog.keep(std::move(event));
    return HubOffer::Kept;
  }
  if (disco) backlog.note_disco_dropped();
  return HubOffer::Dropped;
}

}  // namespace trovane::mesh::control

/*
 * Applies the events that sessions queue, one at a time on a single coroutine, dispatching on the
 * event's kind. Route advertisements are validated, then written to the store on the blocking pool
 * under the hub's state-mutation lock, then followed by an ACL and peer-map broadcast. Endpoint
 * reports are filtered, split by source and merged into the direct-endpoint registry, and the push
 * loop is nudged only when the registry epoch moves. Heartbeats, path summaries and disco forwards
 * act only while the reporting session is still its node's current one. The run loop drains the
 * channel first, then the backlog, then waits.
 */
#include "mesh/control/hub_event_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

#include "commons/crypto/node_id.hpp"
#include "commons/exit_status.hpp"
#include "mesh/control/direct_candidates.hpp"
#include "mesh/control/handshake_rules.hpp"
#include "mesh/control/log_targets.hpp"
#include "mesh/control/snapshots.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/clock.hpp"
#include "runtime/log/log.hpp"
#include "runtime/notifier.hpp"
#include "runtime/runtime.hpp"

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace trovane::mesh::control {

namespace asio = boost::asio;
namespace log = runtime::log;
using namespace boost::asio::experimental::awaitable_operators;
using commons::crypto::node_id_hex;
using commons::crypto::node_id_short_hex;

namespace {

constexpr std::string_view kTarget = kHubTarget;

// Tells the session about a failure, when the error has a wire form and the session is current.
void reply(ControlHub& hub, const HubEvent& event, const wire::ControlError& error) {
  // An error with no wire form gives an empty notice and nothing is sent. The try_send result is
  // not checked, so the notice is offered once without waiting.
  auto notice = wire::control_error_to_wire(error);
  if (!notice) return;
  auto sender = hub.sessions().sender_of(event.node_id, event.session_id);
  if (!sender) return;
  sender->try_send(push::ErrorNotice{std::move(*notice)});
}

asio::awaitable<void> on_route_advertise(ControlHub& hub, const HubEvent& event,
                                         const std::vector<std::string>& texts) {
  // This check comes before validation, so a replaced session's list is ignored at no cost.
  if (!is_current_session(hub, event.node_id, event.session_id)) co_return;
  // Validation runs outside the lock, so a bad list never waits for other state mutations.
  if (auto valid = validate_advertised_routes(texts, hub.server->address_pool); !valid) {
    reply(hub, event, valid.error());
    co_return;
  }
  // The texts have already been validated, so a parse failure here is mapped from the store's
  // corrupted-state error.
  auto routes = parse_advertised_routes(texts);
  if (!routes) {
    reply(hub, event, store_error_to_control_error(routes.error()));
    co_return;
  }
  auto guard = co_await hub.state_mutation_lock->lock();
  // If the guard is empty the lock was not obtained, and the event is abandoned with no reply.
  if (!guard) co_return;
  // This is checked again because the session may have been replaced while this coroutine waited
  // for the lock.
  if (!is_current_session(hub, event.node_id, event.session_id)) co_return;

  // Store writes run on the blocking pool.
  auto written = co_await runtime::spawn_blocking(
      [&] { return hub.server->store->advertise_routes(event.node_id, std::move(*routes)); });
  if (!written) {
    guard->release();
    co_return;  // the write did not run to an answer: nothing to tell the node
  }
  // There are three layers: written says whether the blocking task answered, stored is the store's
  // result, and *stored is empty when the routes were unchanged.
  auto& stored = *written;
  if (!stored) {
    guard->release();
    reply(hub, event, store_error_to_control_error(stored.error()));
    co_return;
  }
  // The routes the node already has: nothing was written and nobody needs a new pair.
  if (!*stored) co_return;
  const store::StoreEpochs epochs = **stored;
  // The ACL snapshot and the peer map are both built from the epochs this write returned, while
  // the lock is still held.
  wire::AclSnapshot acl = build_acl_snapshot(*hub.server, epochs.last_acl_policy_epoch, epochs.last_snapshot_batch_id);
  auto peer_map = rebuild_peer_map_snapshot(hub, epochs);
  // The lock is released before any reply or broadcast, so sending never happens under the
  // state-mutation lock.
  guard->release();
  if (!peer_map) {
    reply(hub, event, peer_map.error());
    co_return;
  }
  broadcast_acl_and_peer_map(hub, epochs, push::SnapshotPair{share_message(std::move(acl)), std::move(*peer_map)});
}

// With the reporting session's registry lock held: an eviction of its node cannot interleave.
void register_reported_endpoints(ControlHub& hub, const HubEvent& event,
                                 const std::vector<wire::ReportedDirectCandidate>& candidates) {
  // With no registry, the report is ignored without logging anything.
  const std::shared_ptr<DirectEndpointRegistry> registry = hub.handles().direct_endpoints();
  if (!registry) return;
  // Every accepted candidate gets the same observation time. Expiry counts 90 s from this time
  // unless a later report refreshes it.
  const std::uint64_t now = hub.clock().unix_seconds();
  const std::string node = node_id_short_hex(event.node_id);
  std::vector<RegisteredCandidate> self_reported;
  std::vector<RegisteredCandidate> reflexive;
  std::uint64_t invalid = 0, rejected_self = 0, rejected_reflexive = 0;
  for (const wire::ReportedDirectCandidate& candidate : candidates) {
    auto judged = judge_direct_candidate(candidate, hub.server->address_pool);
    if (judged) {
      // Candidates are split by their reported source, so each source is replaced separately and
      // under its own cap.
      auto& list = candidate.source == wire::CandidateSource::SelfReported ? self_reported : reflexive;
      list.push_back(RegisteredCandidate{*judged, now, candidate.source});
      continue;
    }
    switch (judged.error().kind) {
      case CandidateRejection::Kind::InvalidAddress:
        ++invalid;
        log::debug(kTarget, "rejected malformed direct endpoint",
                   {{"node_id", node}, {"endpoint", candidate.addr}, {"error", judged.error().error}});
        break;
      case CandidateRejection::Kind::RejectedSelfReported:
        ++rejected_self;
        log::debug(kTarget, "rejected self-reported direct endpoint outside allowed underlay range",
                   {{"node_id", node}, {"endpoint", candidate.addr}});
        break;
      case CandidateRejection::Kind::RejectedServerReflexive:
        ++rejected_reflexive;
        log::debug(kTarget, "rejected server-reflexive candidate that is not a routable public endpoint",
                   {{"node_id", node}, {"endpoint", candidate.addr}});
        break;
    }
  }
  // Each rejected candidate got only a debug line, so one warning per report carries the totals.
  if (const std::uint64_t rejected = invalid + rejected_self + rejected_reflexive; rejected > 0) {
    log::warn(kTarget, "direct endpoint report contained rejected candidates",
              {{"event_kind", "mesh_direct_endpoint_report_rejected"},
               {"owner", "control_endpoint_report_handler"},
               {"operation", "validate_direct_endpoint_report"},
               {"failure_class", "invalid_candidate"},
               {"node_id", node},
               {"candidate_count", candidates.size()},
               {"rejected", rejected},
               {"invalid_address", invalid},
               {"rejected_self_reported", rejected_self},
               {"rejected_server_reflexive", rejected_reflexive}});
  }
  // Comparing the epoch before and after shows whether either update changed a set. A report that
  // only refreshes times leaves the epoch equal.
  const std::uint64_t before = registry->endpoint_epoch.load();
  if (!self_reported.empty()) {
    update_direct_endpoints(*registry, event.node_id, wire::CandidateSource::SelfReported, std::move(self_reported),
                            kSelfReportedCandidateLimit);
  }
  if (!reflexive.empty()) {
    update_direct_endpoints(*registry, event.node_id, wire::CandidateSource::ServerReflexiveStun, std::move(reflexive),
                            kServerReflexiveCandidateLimit);
  }
  const std::uint64_t after = registry->endpoint_epoch.load();
  if (after == before) {
    log::debug(kTarget, "direct endpoint report unchanged (ttl refresh)", {{"node", node}});
    return;
  }
  log::info(kTarget, "accepted direct endpoint report", {{"node", node}, {"epoch", after}});
  // Only a changed set wakes the push loop at once. A pure refresh waits for the loop's periodic
  // wake-up.
  if (const auto nudge = hub.handles().endpoint_push_nudge()) nudge->notify_one();
}

void on_report_direct_endpoints(ControlHub& hub, const HubEvent& event,
                                const std::vector<wire::ReportedDirectCandidate>& candidates) {
  // The report is registered only through while_current with the direct-path capability. A session
  // that did not negotiate it has its report dropped without a reply.
  hub.sessions().while_current(event.node_id, event.session_id, wire::kCapabilityDirectPath,
                             [&](const ControlSession&) { register_reported_endpoints(hub, event, candidates); });
}

void on_heartbeat(ControlHub& hub, const HubEvent& event) {
  std::optional<runtime::Sender<SessionPush>> sender;
  // No capability is required here, so liveness is touched for any current session. Only sessions
  // with the liveness capability get an update sent back.
  hub.sessions().while_current(event.node_id, event.session_id, {}, [&](const ControlSession& session) {
    touch_liveness(*hub.shared_pushers->liveness.lock(), event.node_id, hub.clock());
    if (session.has_capability(wire::kCapabilityLiveness)) sender = session.push_queue;
  });
  // The sender is copied out, so the update is built and offered after while_current has returned.
  if (!sender) return;
  offer_liveness(*sender, build_liveness_update(hub));
}

void on_path_summary(ControlHub& hub, const HubEvent& event, std::vector<wire::HeartbeatPathEntry> entries) {
  hub.sessions().while_current(event.node_id, event.session_id, {}, [&](const ControlSession&) {
    // The entries are moved into the report, which stamps the node id in hex and the hub clock's
    // time.
    hub.path_summaries().record(
        event.node_id, PathSummaryReport{node_id_hex(event.node_id), hub.clock().unix_seconds(), std::move(entries)});
  });
}

void on_disco_forward(ControlHub& hub, const HubEvent& event, wire::DirectDiscoCallMeMaybe call) {
  // A node may forward call-me-maybe messages only in its own name. A message with another source
  // id is dropped.
  if (call.src_node_id != event.node_id) return;
  // The empty callback uses while_current purely as a check that the sending session is current
  // and has the disco capability.
  if (!hub.sessions().while_current(event.node_id, event.session_id, wire::kCapabilityDirectDisco,
                                  [](const ControlSession&) {})) {
    return;
  }
  // The destination is found by node and capability without a session id.
  auto sender = hub.sessions().sender_of(call.dst_node_id, std::string_view(wire::kCapabilityDirectDisco));
  if (!sender) return;
  sender->try_send(push::DiscoCallMeMaybe{std::move(call)});
}

void on_session_closed(ControlHub& hub, const HubEvent& event, std::uint8_t reason) {
  // A close from a session that is no longer current does nothing, so it cannot remove the node's
  // newer session.
  if (!remove_session_if_current(hub, event.node_id, event.session_id)) return;
  // Only a Leave rebuilds and broadcasts snapshots. Every close that got past the check above
  // refreshes liveness.
  if (reason == static_cast<std::uint8_t>(SessionEndReason::Kind::Leave)) {
    if (auto epochs = hub.server->store->read_epochs()) (void)rebuild_and_broadcast_snapshots(hub, *epochs);
  }
  broadcast_liveness_update(hub);
}

}  // namespace

std::expected<std::vector<store::Ipv4Network>, store::ControlStoreError> parse_advertised_routes(
    const std::vector<std::string>& routes) {
  std::vector<store::Ipv4Network> out;
  // Reserving space for the whole list makes the output one allocation.
  out.reserve(routes.size());
  for (const std::string& text : routes) {
    store::Ipv4Network net;
    if (!store::parse_cidr(text, net)) {
      return std::unexpected(
          store::ControlStoreError::corrupted(fmt::format("route_advertise received non-canonical route `{}`", text)));
    }
    out.push_back(net);
  }
  return out;
}

void update_direct_endpoints(DirectEndpointRegistry& registry, const NodeId& node, wire::CandidateSource source,
                             std::vector<RegisteredCandidate> candidates, std::size_t limit) {
  // Candidates beyond the limit are cut in report order. A report of 10 self-reported candidates
  // keeps the first 8.
  if (candidates.size() > limit) candidates.resize(limit);
  for (RegisteredCandidate& c : candidates) {
    // The source is overwritten with the one being updated, so every entry stored for this call
    // has that source.
    c.source = source;
    // ::ffff:a.b.c.d is the IPv4 address a.b.c.d.
    if (c.addr.ip.is_v6() && (c.addr.ip.value() >> 32) == 0xffff) {
      c.addr.ip = commons::net::IpAddress::v4(static_cast<std::uint32_t>(c.addr.ip.value()));
    }
  }
  // The exclusive lock covers the rest of the function. operator[] inserts an empty list for a
  // node seen for the first time.
  std::unique_lock write(registry.mutex);
  auto& registered = registry.candidates[node];
  // Comparing sets of address strings ignores order and duplicates, so a reordered report counts
  // as unchanged.
  std::set<std::string> old_set, new_set;
  for (const RegisteredCandidate& c : registered) {
    if (c.source == source) old_set.insert(c.addr.to_string());
  }
  for (const RegisteredCandidate& c : candidates) new_set.insert(c.addr.to_string());
  // If the set is unchanged, only the observation times are refreshed. The epoch stays put, and no
  // push follows.
  if (old_set == new_set) {
    for (RegisteredCandidate& c : registered) {
      if (c.source != source) continue;
      const auto it = std::find_if(candidates.begin(), candidates.end(),
                                   [&](const RegisteredCandidate& n) { return n.addr == c.addr; });
      if (it != candidates.end()) c.observed_at_unix_seconds = it->observed_at_unix_seconds;
    }
    return;
  }
  // If the set changed, all of this source's entries are replaced and the other source's entries
  // are kept. A new STUN list leaves the self-reported candidates untouched.
  std::erase_if(registered, [&](const RegisteredCandidate& c) { return c.source == source; });
  registered.insert(registered.end(), candidates.begin(), candidates.end());
  if (source == wire::CandidateSource::ServerReflexiveStun) registry.server_reflexive_candidate_change_total.fetch_add(1);
  // The push loop compares this epoch with the last one it pushed, so this increment is what
  // triggers a push.
  registry.endpoint_epoch.fetch_add(1);
}

asio::awaitable<void> apply_hub_event(ControlHub& hub, HubEvent event) {
  // Only route advertisements and session closes suspend here. Every other handler finishes before
  // the loop looks at the next event.
  if (auto* advert = std::get_if<hub_event::RouteAdvertise>(&event.body)) {
    co_await on_route_advertise(hub, event, advert->routes);
  } else if (auto* report = std::get_if<hub_event::ReportDirectEndpoints>(&event.body)) {
    on_report_direct_endpoints(hub, event, report->candidates);
  } else if (std::holds_alternative<hub_event::Heartbeat>(event.body)) {
    on_heartbeat(hub, event);
  } else if (auto* summary = std::get_if<hub_event::PathSummary>(&event.body)) {
    on_path_summary(hub, event, std::move(summary->entries));
  } else if (auto* disco = std::get_if<hub_event::DiscoForward>(&event.body)) {
    on_disco_forward(hub, event, std::move(disco->message));
  } else if (auto* closed = std::get_if<hub_event::SessionClosed>(&event.body)) {
    // What the node reported while the queue was full comes before its session's end.
    for (HubEvent& kept : hub.events().backlog().take_node(event.node_id)) {
      co_await apply_hub_event(hub, std::move(kept));
    }
    on_session_closed(hub, event, closed->reason);
  }
}

asio::awaitable<void> run_hub_event_loop(runtime::Receiver<HubEvent> events, runtime::ShutdownToken token,
                                         std::shared_ptr<ControlHub> hub) {
  HubEventBacklog& backlog = hub->events().backlog();
  for (;;) {
    // Cancellation is checked at the top of each turn, so an event already being applied is
    // finished before the loop stops.
    if (token.is_cancelled()) co_return;
    // try_recv does not wait. Queued events are applied in queue order, one per turn.
    if (auto event = events.try_recv()) {
      co_await apply_hub_event(*hub, std::move(*event));
      continue;
    }
    // Kept reports are newer than anything of their kind in the queue: applied once it is empty.
    if (auto kept = backlog.take_any(); !kept.empty()) {
      for (HubEvent& event : kept) co_await apply_hub_event(*hub, std::move(event));
      continue;
    }
    // The loop ends on closed senders only once the queue and the backlog are both empty, so kept
    // reports are applied before it exits.
    if (events.senders_gone()) co_return;
    // The loop wakes on whichever of the three comes first, and each condition is checked again at
    // the top of the loop.
    co_await (token.cancelled() || events.ready() || backlog.kept_signal().notified());
  }
}

runtime::TaskHandle spawn_event_loop(asio::any_io_executor executor, std::shared_ptr<ControlHub> hub,
                                     runtime::ShutdownToken token) {
  std::optional<runtime::Receiver<HubEvent>> events = hub->events().take_receiver();
  if (!events) commons::invariant_failure("spawn_event_loop called twice; event_rx already taken");
  // The receiver is wrapped in a shared_ptr so the lambda captures only copyable values. It is
  // moved out when the coroutine starts.
  auto shared = std::make_shared<runtime::Receiver<HubEvent>>(std::move(*events));
  return runtime::spawn_task(std::move(executor), [shared, token, hub]() {
    return run_hub_event_loop(std::move(*shared), token, hub);
  });
}

}  // namespace trovane::mesh::control

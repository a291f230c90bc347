/*
 * Adapts the live control hub and relay hub to the narrow views the Admin API's mesh routes use,
 * and assembles the route context from an Instance. LiveControlHub forwards mutation locking, ACL
 * reference lookups, snapshot building and broadcasting, session eviction and status reads to the
 * control hub. LiveRelayHub turns the relay hub's status, with its UDP sidecar's state, into the
 * routes' status record. build_snapshots and broadcast work as a pair: the first hands the routes
 * an opaque PreparedBroadcast, and the second casts it back to PreparedPair. The path reports,
 * lifetime totals and sidecar peers are sorted by node id, so their order does not follow map
 * iteration.
 */
#include "app/mesh_admin_context.hpp"

#include <algorithm>

#include "commons/crypto/hex.hpp"
#include "mesh/acl/acl_compiler.hpp"
#include "mesh/control/snapshots.hpp"
#include "mesh/relay/relay_listener.hpp"
#include "mesh/relay/udp_relay/udp_relay_sidecar.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/socket_address.hpp"

namespace trovane::app {

namespace {

namespace srv = admin::server;
namespace control = mesh::control;
namespace store = mesh::store;
namespace relay = mesh::relay;

// The ACL and peer-map pair of one store write, built once and queued to every session.
struct PreparedPair {
  // The epochs the pair was built for travel with it, so the broadcast announces the same epochs
  // its snapshots reflect.
  store::StoreEpochs epochs;
  control::push::SnapshotPair pair;
};

// Shares ownership of the hub and the ACL policy cell, so both live at least as long as this view.
class LiveControlHub final : public srv::ControlHubView {
 public:
  LiveControlHub(std::shared_ptr<control::ControlHub> hub, std::shared_ptr<mesh::acl::AclPolicyCell> policy)
      : hub_(std::move(hub)), policy_(std::move(policy)) {}

  // The caller holds the hub's state mutation lock for as long as any copy of the returned pointer
  // exists; releasing the last copy unlocks it.
  boost::asio::awaitable<std::shared_ptr<void>> lock_mutations() override {
    auto mutex = hub_->state_mutation_lock;
    auto guard = co_await mutex->lock();
    // The guard is moved into a shared optional because shared_ptr<void> cannot hold it directly.
    // The deleter resets that optional, which releases the lock, and it captures `mutex` so the
    // mutex outlives the guard.
    auto held = std::make_shared<std::optional<runtime::AsyncMutex::Guard>>(std::move(guard));
    // The mutex lives in the hub, which the guard keeps alive.
    co_return std::shared_ptr<void>(held.get(), [held, mutex](void*) mutable { held.reset(); });
  }

  // With no policy loaded there is nothing to reference the node, so the result is empty.
  std::vector<std::string> find_acl_references(std::string_view node_name) const override {
    auto policy = policy_->load();
    if (!policy) return {};
    return mesh::acl::find_acl_references(*policy, node_name);
  }

  // The ACL snapshot is built from the policy epoch and batch id in `epochs`. Only the peer-map
  // rebuild can fail, and it is reported with the PeerMap stage and its message. On success both
  // snapshots are packed with the epochs into one shared const PreparedPair.
  std::expected<srv::PreparedBroadcast, srv::SnapshotBuildError> build_snapshots(
      const store::StoreEpochs& epochs) override {
    auto acl = control::build_acl_snapshot(*hub_->server, epochs.last_acl_policy_epoch, epochs.last_snapshot_batch_id);
    auto peer_map = control::rebuild_peer_map_snapshot(*hub_, epochs);
    if (!peer_map) return std::unexpected(srv::SnapshotBuildError{srv::SnapshotBuildError::Stage::PeerMap, peer_map.error().message()});
    return std::make_shared<const PreparedPair>(PreparedPair{
        epochs, {control::share_message(std::move(acl)), std::move(*peer_map)}});
  }

  void broadcast(const srv::PreparedBroadcast& snapshots) override {
    // The cast is unchecked: `snapshots` must be a value returned by build_snapshots of this
    // class, which always holds a PreparedPair.
    auto prepared = std::static_pointer_cast<const PreparedPair>(snapshots);
    control::broadcast_acl_and_peer_map(*hub_, prepared->epochs, prepared->pair);
  }

  // The route's node id is rewrapped as the crypto NodeId the control layer expects.
  void evict_node_sessions(const srv::NodeId& node) override { control::evict_node_sessions(*hub_, commons::crypto::NodeId{node}); }

  // Produces one entry per liveness row, in the order of the rows. online_count counts the rows
  // with a live session, so it never exceeds the number of entries.
  srv::NodePresenceSnapshot presence_snapshot() const override {
    const control::LivenessRows rows = control::snapshot_liveness_rows(*hub_);
    srv::NodePresenceSnapshot out;
    for (const control::LivenessRow& row : rows.rows) {
      const bool session = row.has_session;
      out.nodes.push_back({row.node_id.bytes, session, static_cast<std::int64_t>(row.last_seen_unix_seconds),
                           row.seconds_since_seen});
      if (session) ++out.online_count;
    }
    return out;
  }

  // Session count, path reports and snapshot statistics are always filled. The STUN counters and
  // the endpoint figures are filled only when the hub holds the matching handles; otherwise those
  // fields keep their defaults.
  srv::ControlHubStatus status() const override {
    srv::ControlHubStatus out;
    out.session_count = hub_->sessions().size();
    for (const auto& [node, report] : hub_->path_summaries().all()) {
      srv::DirectPathReport entry;
      if (commons::crypto::hex_decode_into(report.reporter_node_id, entry.reporter.bytes)) entry.reporter = node;
      entry.reported_at_unix_seconds = static_cast<std::int64_t>(report.reported_at_unix_seconds);
      entry.entries = report.entries;
      out.direct_path_reports.push_back(std::move(entry));
    }
    // Sorting by reporter gives a stable order, independent of the path-summary map.
    std::ranges::sort(out.direct_path_reports, {}, &srv::DirectPathReport::reporter);
    const control::SnapshotStats built = hub_->snapshots().stats();
    out.last_peer_map = built.last_peer_map;
    // Each counter is loaded on its own, so the four values are not taken at one instant and need
    // not agree with each other.
    if (auto stun = hub_->handles().stun_counters()) {
      out.stun = srv::StunServerCounters{stun->binding_success_total.load(), stun->rate_limited_total.load(),
                                         stun->dropped_malformed_total.load(),
                                         stun->dropped_non_trovane_usage_total.load()};
    }
    if (auto registry = hub_->handles().direct_endpoints()) {
      out.endpoint_epoch = registry->endpoint_epoch.load();
      out.server_reflexive_candidate_change_total = registry->server_reflexive_candidate_change_total.load();
    }
    out.snapshot_push_total = built.snapshot_push_total;
    return out;
  }

 private:
  std::shared_ptr<control::ControlHub> hub_;
  std::shared_ptr<mesh::acl::AclPolicyCell> policy_;
};

// The overflow policy becomes a single flag that is true only for DropOldest; any other policy
// yields false.
srv::RelayQueueState queue_state(const relay::DataQueueSnapshot& q) {
  return {q.capacity, q.overflow_policy == config::DataQueueOverflowPolicy::DropOldest, q.enqueued,
          q.dropped_oldest, q.dropped_newest, q.depth_max};
}

// Returns 0 whenever `then` is not before `now`. For example, then = now + 3 ms gives 0 instead of
// a negative or wrapped age.
std::uint64_t age_ms(relay::Instant then, relay::Instant now) {
  return now > then ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count())
                    : 0;
}

// Shares ownership of the relay hub; status reads go to the hub's status record and to its UDP
// sidecar.
class LiveRelayHub final : public srv::RelayHubView {
 public:
  explicit LiveRelayHub(std::shared_ptr<relay::RelayHub> hub) : hub_(std::move(hub)) {}

  // Sessions keep the hub's own order, lifetime totals are sorted by node id, and the sidecar
  // section is filled only when the hub reports a sidecar.
  srv::RelayHubStatus status() const override {
    const relay::RelayHubStatus live = hub_->relay_hub_status();
    srv::RelayHubStatus out;
    for (const relay::RelaySessionStatus& s : live.sessions) {
      out.sessions.push_back({s.node.bytes, s.seq, queue_state(s.data_queue)});
    }
    const relay::RelayHubCounters& c = live.counters;
    out.forward = {c.sessions_total, c.max_conns_rejected, c.enqueued_control, c.enqueued_data,
                   c.no_session,     c.rate_limited,       c.queue_full_control, c.queue_full_data};
    for (const auto& [node, totals] : live.data_queue_lifetime) {
      out.lifetime.push_back({node.bytes, totals.enqueued, totals.dropped_oldest, totals.dropped_newest,
                              totals.depth_max, totals.detached_sessions});
    }
    std::ranges::sort(out.lifetime, {}, &srv::RelayLifetimeTotals::node_id);
    if (live.udp_sidecar) out.udp_sidecar = sidecar_status(*live.udp_sidecar);
    return out;
  }

 private:
  // `now` is read once, so every peer's age is measured against the same instant. Peers are sorted
  // by node id.
  srv::UdpSidecarStatus sidecar_status(const relay::udp_relay::UdpRelaySidecar& sidecar) const {
    const auto& s = sidecar.stats();
    srv::UdpSidecarStatus out;
    out.listen_addr = runtime::socket_address_text(s.listen_addr.address(), s.listen_addr.port());
    out.pending_probe_count = sidecar.pending_count();
    const relay::Instant now = hub_->clock().steady_now();
    for (const auto& [node, binding] : sidecar.bindings()) {
      out.peers.push_back({node.bytes, runtime::socket_address_text(binding.addr.address(), binding.addr.port()),
                           age_ms(binding.last_seen, now)});
    }
    std::ranges::sort(out.peers, {}, &srv::UdpSidecarStatus::Peer::node_id);
    out.counters = {s.register_probe_rx.load(),  s.register_bound.load(),     s.register_bind_miss.load(),
                    s.register_ack_sent.load(),  s.register_ack_send_errors.load(), s.session_invalidated_peers.load(),
                    s.data_rx.load(),            s.data_rx_bytes.load(),      s.data_tx.load(),
                    s.data_tx_bytes.load(),      s.source_unknown.load(),     s.destination_unknown.load(),
                    s.data_fallback_tcp_enqueued.load(), s.data_fallback_tcp_enqueued_bytes.load(),
                    s.data_fallback_tcp_dropped.load(),  s.send_errors.load(), s.decode_errors.load(),
                    s.expired_peers.load()};
    const auto& pacing = sidecar.pacing();
    out.pacing_mode = pacing.mode;
    out.target_bps = pacing.target_bps;
    out.burst_bytes = pacing.burst_bytes;
    const auto& p = *s.pacing;
    out.pacing_counters = {p.sent_datagrams.load(),     p.sent_bytes.load(),       p.sleep_count.load(),
                           p.sleep_requested_us.load(), p.sleep_elapsed_us.load(), p.sleep_elapsed_max_us.load()};
    return out;
  }

  std::shared_ptr<relay::RelayHub> hub_;
};

}  // namespace

// Returns the control view as its interface type; the hub and the policy cell are moved into it.
std::shared_ptr<srv::ControlHubView> control_hub_view(std::shared_ptr<control::ControlHub> hub,
                                                      std::shared_ptr<mesh::acl::AclPolicyCell> policy) {
  return std::make_shared<LiveControlHub>(std::move(hub), std::move(policy));
}

std::shared_ptr<srv::RelayHubView> relay_hub_view(std::shared_ptr<relay::RelayHub> hub) {
  return std::make_shared<LiveRelayHub>(std::move(hub));
}

// Returns nothing without a mesh. Control handles are set only when the control role exists, and
// the relay view only when the relay role exists. The configuration is loaded once, so the context
// keeps the values current at this call.
std::optional<srv::MeshAdminContext> build_mesh_admin_context(const Instance& s) {
  if (!s.mesh) return std::nullopt;
  const mesh::roles::MeshRoles& roles = *s.mesh;
  srv::MeshAdminContext ctx;
  srv::MeshAdminContext::ServerHandles handles;
  if (roles.control) {
    handles.control_store = roles.control->store;
    handles.control_hub = control_hub_view(roles.control->hub, roles.context->acl_policy);
  }
  if (roles.relay) handles.relay_hub = relay_hub_view(roles.relay->hub);
  ctx.server_handles = std::move(handles);
  ctx.storage_paths = s.paths;
  ctx.config = s.config->load();
  auto runtime = std::make_shared<srv::MeshRuntime>();
  runtime->domain = roles.context->mesh_domain;
  runtime->own_node_id = roles.context->identity->node_id();
  runtime->acl_policy = roles.context->acl_policy;
  ctx.mesh_runtime = std::move(runtime);
  // The four role flags are copied in control, edge, relay, gateway order.
  ctx.roles = {roles.roles.control, roles.roles.edge, roles.roles.relay, roles.roles.gateway};
  ctx.served_certificates = s.served_certificates;
  return ctx;
}

}  // namespace trovane::app

// GET "/api/v1/mesh/status": the local mesh node as the running service sees it.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>

#include "admin/api/mesh_status.hpp"
#include "admin/server/mesh_common.hpp"
#include "admin/server/mesh_routes.hpp"
#include "admin/server/mesh_status.hpp"
#include "commons/unicode.hpp"

namespace trovane::admin::server {

namespace asio = boost::asio;
namespace store = mesh::store;

namespace {

// Design target for the stored node count. A count above 100 warns that it is exceeded; a count
// from 80 to 100 warns that it is near.
constexpr std::uint64_t kNodeLimit = 100;
constexpr std::uint64_t kNodeLimitWarnAt = 80;

// Any value outside the three enumerators falls past the switch and reads as "info".
std::string_view severity_name(WarningSeverity s) {
  switch (s) {
    case WarningSeverity::Info: return "info";
    case WarningSeverity::Warn: return "warn";
    case WarningSeverity::Error: return "error";
  }
  return "info";
}

// Yields a value only when present is true, so the fields of an inactive pacing mode are left out
// of the document.
std::optional<std::uint64_t> only_if(bool present, std::uint64_t value) {
  return present ? std::optional<std::uint64_t>(value) : std::nullopt;
}

// The relay's counters arrive as lists in the order of these members; a short list reads as zeros.
template <class T, std::size_t N>
void fill_counters(T& out, const std::array<std::uint64_t T::*, N>& members, const std::vector<std::uint64_t>& values) {
  // With 18 members and a 10-value list, members 10 to 17 are set to 0. Values beyond N are
  // ignored.
  for (std::size_t i = 0; i < N; ++i) out.*members[i] = i < values.size() ? values[i] : 0;
}

// Position in this array is the index into the relay's sidecar counter list. Reordering it moves
// values into the wrong fields.
constexpr std::array<std::uint64_t api::UdpSidecar::*, 18> kSidecarCounters{
    &api::UdpSidecar::register_probe_rx,
    &api::UdpSidecar::register_bound,
    &api::UdpSidecar::register_bind_miss,
    &api::UdpSidecar::register_ack_sent,
    &api::UdpSidecar::register_ack_send_errors,
    &api::UdpSidecar::session_invalidated_peers,
    &api::UdpSidecar::data_rx,
    &api::UdpSidecar::data_rx_bytes,
    &api::UdpSidecar::data_tx,
    &api::UdpSidecar::data_tx_bytes,
    &api::UdpSidecar::source_unknown,
    &api::UdpSidecar::destination_unknown,
    &api::UdpSidecar::data_fallback_tcp_enqueued,
    &api::UdpSidecar::data_fallback_tcp_enqueued_bytes,
    &api::UdpSidecar::data_fallback_tcp_dropped,
    &api::UdpSidecar::send_errors,
    &api::UdpSidecar::decode_errors,
    &api::UdpSidecar::expired_peers,
};
// Indexes the pacing counter list in the same positional way as the sidecar counters.
constexpr std::array<std::uint64_t api::SidecarPacing::*, 6> kPacingCounters{
    &api::SidecarPacing::sent_datagrams,   &api::SidecarPacing::sent_bytes,
    &api::SidecarPacing::sleep_count,      &api::SidecarPacing::sleep_requested_us,
    &api::SidecarPacing::sleep_elapsed_us, &api::SidecarPacing::sleep_elapsed_max_us,
};
// Indexes the hub's forward counter list positionally.
constexpr std::array<std::uint64_t api::RelayForward::*, 8> kForwardCounters{
    &api::RelayForward::sessions_total,     &api::RelayForward::max_conns_rejected,
    &api::RelayForward::enqueued_control,   &api::RelayForward::enqueued_data,
    &api::RelayForward::no_session,         &api::RelayForward::rate_limited,
    &api::RelayForward::queue_full_control, &api::RelayForward::queue_full_data,
};

// The legacy pacing's fixed burst and pause, reported so that operators can compare the modes.
constexpr std::uint64_t kLegacyBurstFrames = 8;
constexpr std::uint64_t kLegacySleepMicros = 1000;

// Converts the relay's UDP sidecar status into its document. Legacy is tested before bandwidth.
// Any other mode is reported as "unlimited", with all four pacing settings left empty.
api::UdpSidecar sidecar_document(const UdpSidecarStatus& u) {
  using M = config::RelayUdpSidecarPacingMode;
  const bool bandwidth = u.pacing_mode == M::Bandwidth, legacy = u.pacing_mode == M::Legacy;
  api::UdpSidecar d;
  d.listen_addr = u.listen_addr;
  d.peer_count = u.peers.size();
  d.pending_probe_count = u.pending_probe_count;
  fill_counters(d, kSidecarCounters, u.counters);
  d.pacing.mode = legacy ? "legacy" : bandwidth ? "bandwidth" : "unlimited";
  d.pacing.target_bps = only_if(bandwidth, u.target_bps);
  d.pacing.burst_bytes = only_if(bandwidth, u.burst_bytes);
  d.pacing.legacy_burst_frames = only_if(legacy, kLegacyBurstFrames);
  d.pacing.legacy_sleep_us = only_if(legacy, kLegacySleepMicros);
  fill_counters(d.pacing, kPacingCounters, u.pacing_counters);
  // Peers are listed by short id, in the order the status gives them.
  for (const auto& p : u.peers) d.peers.push_back({store::node_id_short_hex(p.node_id), p.addr, p.last_seen_age_ms});
  return d;
}

// With no relay hub, the document holds only hub_available = false. With a hub, forward counters
// are always present (zeros if the list is empty). Per-session queues are added only when sessions
// exist.
api::RelayStatus relay_document(const MeshStatusDoc::Relay& r) {
  api::RelayStatus d;
  d.hub_available = r.hub.has_value();
  if (!r.hub) return d;
  const RelayHubStatus& hub = *r.hub;
  d.session_count = hub.sessions.size();
  fill_counters(d.forward.emplace(), kForwardCounters, hub.forward);
  if (hub.udp_sidecar) d.udp_sidecar = sidecar_document(*hub.udp_sidecar);
  if (!hub.sessions.empty()) {
    auto& queues = d.data_queues.emplace();
    for (const auto& s : hub.sessions) {
      queues.push_back({store::node_id_short_hex(s.node_id), s.session_seq, s.queue.capacity,
                        s.queue.drop_oldest ? "drop_oldest" : "drop_newest", s.queue.enqueued, s.queue.dropped_oldest,
                        s.queue.dropped_newest, s.queue.depth_max});
    }
  }
  // Lifetime totals of ended sessions plus what the live ones hold now.
  struct Totals {
    // Lifetime totals for one node, with active counting its live sessions.
    RelayLifetimeTotals sum;
    std::uint64_t active = 0;
  };
  std::map<NodeId, Totals> lifetime;
  // Each lifetime record is copied in; if a node appears twice, the later record replaces the
  // earlier.
  for (const auto& t : hub.lifetime) lifetime[t.node_id].sum = t;
  for (const auto& s : hub.sessions) {
    // A live session adds its counters onto its node's totals, but depth_max takes the larger
    // value. With lifetime enqueued 50 and depth 7, plus a session with enqueued 5 and depth 9,
    // the totals are 55 and 9, with active 1. A node with no lifetime record starts from a default
    // sum, with node_id set here.
    Totals& t = lifetime[s.node_id];
    t.sum.node_id = s.node_id;
    t.sum.enqueued += s.queue.enqueued;
    t.sum.dropped_oldest += s.queue.dropped_oldest;
    t.sum.dropped_newest += s.queue.dropped_newest;
    t.sum.depth_max = std::max(t.sum.depth_max, s.queue.depth_max);
    ++t.active;
  }
  // The lifetime list is omitted only when there are neither lifetime records nor live sessions.
  if (!lifetime.empty()) {
    auto& totals = d.data_queue_lifetime.emplace();
    for (const auto& [id, t] : lifetime) {
      totals.push_back({store::node_id_short_hex(id), t.sum.enqueued, t.sum.dropped_oldest, t.sum.dropped_newest,
                        t.sum.depth_max, t.sum.detached_sessions, t.active});
    }
  }
  return d;
}

// Builds the control section. Session count is 0 without a hub. Epoch fields are set only when the
// epochs were read.
api::ControlStatus control_document(const MeshStatusDoc& d) {
  api::ControlStatus c;
  c.store_open = d.store_open;
  c.hub_available = d.hub_available;
  c.node_limit = kNodeLimit;
  c.node_limit_warn_at = kNodeLimitWarnAt;
  c.node_count = d.node_count;
  c.enabled_node_count = d.enabled_node_count;
  c.session_count = d.hub ? d.hub->session_count : 0;
  if (d.epochs) {
    c.peer_map_epoch = d.epochs->last_peer_map_epoch;
    c.acl_policy_epoch = d.epochs->last_acl_policy_epoch;
    c.snapshot_batch_id = d.epochs->last_snapshot_batch_id;
  }
  if (d.hub) {
    for (const auto& r : d.hub->direct_path_reports) {
      c.global_matrix.push_back({hex_node_id(r.reporter), r.reported_at_unix_seconds, r.entries});
    }
    const auto& built = d.hub->last_peer_map;
    // A built_at of 0 is treated as no peer map built, so no snapshot is reported.
    if (built.built_at_unix_seconds != 0) {
      c.last_peer_map_snapshot = built;
    }
  }
  if (d.presence) {
    const auto& p = *d.presence;
    auto& liveness = c.liveness.emplace();
    liveness.tracked_heartbeat_count = p.nodes.size();
    liveness.online_count = p.online_count;
    // Offline is clamped at 0, so an online count above the tracked count cannot underflow.
    liveness.offline_count = p.nodes.size() > p.online_count ? p.nodes.size() - p.online_count : 0;
    liveness.offline_threshold_seconds = NodePresenceSnapshot::kOfflineThresholdSeconds;
    for (const auto& e : p.nodes) {
      liveness.nodes.push_back({store::node_id_short_hex(e.node_id), hex_node_id(e.node_id), e.session_present,
                                e.session_present, e.last_heartbeat_unix_seconds, e.seconds_since_last_heartbeat});
    }
  }
  // stun_config is set only on control nodes. Server totals also need a hub that reports STUN.
  if (d.stun_config) {
    auto& stun = c.stun.emplace();
    stun.enabled = d.stun_config->enabled;
    stun.listen = d.stun_config->listen;
    stun.public_endpoint = d.stun_config->public_endpoint;
    if (d.hub && d.hub->stun) {
      const auto& s = *d.hub->stun;
      stun.server = api::StunServerTotals{s.binding_success_total, s.rate_limited_total, s.dropped_malformed_total,
                                          s.dropped_non_trovane_usage_total};
    }
    if (d.hub) {
      stun.endpoint_epoch = d.hub->endpoint_epoch;
      stun.snapshot_push_total = d.hub->snapshot_push_total;
      stun.server_reflexive_candidate_change_total = d.hub->server_reflexive_candidate_change_total;
    }
  }
  return c;
}

// Builds the security section. The ACL mode is "default_allow" exactly when there are no rules.
// applied mirrors the control role.
api::SecurityStatus security_document(const MeshStatusDoc& d) {
  api::SecurityStatus s;
  s.control_store_open = d.store_open;
  s.disabled_node_count = d.disabled_node_count;
  s.dynamic_join_token_count = d.dynamic_join_token_count;
  s.static_bootstrap_token_count = d.static_bootstrap_token_count;
  s.acl_group_count = d.acl_group_count;
  s.acl_rule_count = d.acl_rule_count;
  s.acl.mode = d.acl_rule_count == 0 ? "default_allow" : "explicit";
  s.acl.applied = d.roles.control;
  s.acl.group_count = d.acl_group_count;
  s.acl.rule_count = d.acl_rule_count;
  if (d.epochs) s.acl.policy_epoch = d.epochs->last_acl_policy_epoch;
  s.trust = {d.control_trust_mode, d.control_cert_pin_configured, d.relay_cert_pin_configured};
  return s;
}

api::MeshStatusWarning warning_document(const MeshStatusWarning& w) {
  return {w.code, std::string(severity_name(w.severity)), w.message, w.suggested_action, w.since_unix_seconds};
}

// A pin of only whitespace counts as not configured.
bool pin_configured(const std::string& pin) { return !commons::unicode_trim(pin).empty(); }

}  // namespace

// Creates a warning with no since time.
MeshStatusWarning new_mesh_status_warning(std::string code, WarningSeverity severity, std::string message,
                                          std::string suggested_action) {
  return {std::move(code), severity, std::move(message), std::move(suggested_action), std::nullopt};
}

// Turns the three readiness reasons build_mesh_status can record into error warnings. Any other
// reason yields nothing.
std::optional<MeshStatusWarning> readiness_reason_warning(std::string_view reason) {
  if (reason == "control_store_not_open") {
    return new_mesh_status_warning("mesh.control.store_not_open", WarningSeverity::Error, "Control store is not open.",
                                   "Check mesh.control.state_path and storage permissions, then restart Trovane.");
  }
  if (reason == "control_hub_not_available") {
    return new_mesh_status_warning("mesh.control.hub_not_available", WarningSeverity::Error,
                                   "Control hub is not available.",
                                   "Check control role startup logs and TLS/control configuration.");
  }
  if (reason == "relay_hub_not_available") {
    return new_mesh_status_warning("mesh.relay.hub_not_available", WarningSeverity::Error, "Relay hub is not available.",
                                   "Check relay role startup logs and mesh.relay configuration.");
  }
  return std::nullopt;
}

// Only five exact role sets have a name. Control with relay and no edge gives "control_relay";
// control alone, or relay without control, gives "invalid".
std::string_view role_mode(const RoleSet& r) {
  if (r.control && !r.edge && r.relay && !r.gateway) return "control_relay";
  if (r.control && r.edge && r.relay && !r.gateway) return "control_relay_edge_local";
  if (r.control && r.edge && r.relay && r.gateway) return "control_relay_edge_gateway_local";
  if (!r.control && r.edge && !r.relay && !r.gateway) return "edge";
  if (!r.control && r.edge && !r.relay && r.gateway) return "edge_gateway";
  return "invalid";
}

// Gathers the node's mesh status from config, the control store, the control hub and the relay
// hub. A clock failure, or a failure of the first node read, fails the whole call. Later store
// reads that fail only add warnings. It reads the store directly, so mesh_status_response runs it
// through on_store.
std::expected<MeshStatusDoc, MeshAdminError> build_mesh_status(const MeshAdminContext& ctx, const runtime::Clock& clock) {
  auto now = current_unix_seconds(clock);
  if (!now) return std::unexpected(now.error());
  MeshStatusDoc d;
  d.generated_at_unix_seconds = *now;
  // Without a mesh config: enabled is false, names are empty, pins count as unconfigured and there
  // are no static tokens.
  const config::MeshConfig* mesh = ctx.config && ctx.config->mesh ? &*ctx.config->mesh : nullptr;
  d.enabled = mesh && mesh->enabled;
  d.roles = ctx.roles;
  auto* control = ctx.control_store();
  auto* hub = ctx.control_hub();
  auto* relay = ctx.relay_hub();
  // A missing component is a readiness reason only for the role that needs it.
  if (ctx.roles.control && !control) d.ready_reason.push_back("control_store_not_open");
  if (ctx.roles.control && !hub) d.ready_reason.push_back("control_hub_not_available");
  if (ctx.roles.relay && !relay) d.ready_reason.push_back("relay_hub_not_available");
  d.store_open = control != nullptr;
  d.hub_available = hub != nullptr;

  // The largest join result the stored nodes make, when it does not fit in a control frame.
  std::optional<std::size_t> oversized_join_result;
  std::size_t frame_body_limit = 0;
  if (control) {
    auto nodes = control->list_nodes();
    if (!nodes) return std::unexpected(store_error_to_admin_error(nodes.error()));
    d.node_count = nodes->size();
    d.enabled_node_count = std::count_if(nodes->begin(), nodes->end(), [](const auto& n) { return n.active(); });
    if (auto epochs = control->read_epochs()) d.epochs = *epochs;
    // The join-result size check needs both a peer map budget and the epochs; if either is
    // missing, no oversize warning can appear.
    if (const auto& budget = control->peer_map_budget(); budget && d.epochs) {
      const std::size_t largest = mesh::store::largest_join_result_bytes(*budget, *nodes, *d.epochs);
      frame_body_limit = budget->frame_body_limit();
      if (largest > frame_body_limit) oversized_join_result = largest;
    }
  }
  if (hub) d.hub = hub->status();
  if (hub) d.presence = hub->presence_snapshot();
  // Sorting by reporter gives the direct path matrix a fixed order.
  if (d.hub) {
    std::sort(d.hub->direct_path_reports.begin(), d.hub->direct_path_reports.end(),
              [](const auto& a, const auto& b) { return a.reporter < b.reporter; });
  }
  for (const auto& reason : d.ready_reason) {
    if (auto w = readiness_reason_warning(reason)) d.warnings.push_back(*w);
  }
  // Without a control store, node_count stays empty and neither node-limit warning is added.
  if (d.node_count) {
    if (*d.node_count > kNodeLimit) {
      d.warnings.push_back(new_mesh_status_warning(
          "mesh.control.node_limit_exceeded", WarningSeverity::Warn,
          fmt::format("Control store tracks {} nodes, above the v1 full-snapshot design target of {}.", *d.node_count,
                      kNodeLimit),
          "Keep v1 deployments within the documented scale target or implement indexed/diff snapshot work before "
          "expanding."));
    } else if (*d.node_count >= kNodeLimitWarnAt) {
      d.warnings.push_back(new_mesh_status_warning(
          "mesh.control.node_limit_near", WarningSeverity::Warn,
          fmt::format("Control store tracks {} nodes, approaching the v1 full-snapshot design target of {}.",
                      *d.node_count, kNodeLimit),
          "Plan capacity work before growing this mesh beyond the documented v1 node envelope."));
    }
  }
  if (oversized_join_result) {
    d.warnings.push_back(new_mesh_status_warning(
        "mesh.control.peer_map_too_large", WarningSeverity::Error,
        fmt::format("A join result with the peer map of the {} enabled nodes takes {} bytes, above the control frame "
                    "limit of {} bytes: peer maps that do not fit are not sent (live nodes keep their last one), and "
                    "joins and resumes that cannot be answered are refused.",
                    d.enabled_node_count.value_or(0), *oversized_join_result, frame_body_limit),
        "Disable or remove nodes until the peer map fits again; then nodes resume and receive the current peer "
        "map."));
  }
  if (relay) d.relay.hub = relay->status();

  // Token and disabled counts come from separate reads. Either one failing only adds a warning,
  // and leaves its count as MeshStatusDoc sets it.
  if (control) {
    auto tokens = control->list_join_token_specs();
    if (tokens) {
      d.dynamic_join_token_count = tokens->size();
    } else {
      d.warnings.push_back(new_mesh_status_warning(
          "mesh.security.dynamic_join_tokens_unavailable", WarningSeverity::Warn,
          "Dynamic join token state could not be read.",
          "Inspect mesh.control.state_path and token storage health; error: " + tokens.error().message()));
    }
    auto nodes = control->list_nodes();
    if (nodes) {
      d.disabled_node_count = std::count_if(nodes->begin(), nodes->end(), [](const auto& n) { return !n.active(); });
    } else {
      d.warnings.push_back(new_mesh_status_warning(
          "mesh.security.nodes_unavailable", WarningSeverity::Warn, "Mesh node state could not be read.",
          "Inspect mesh.control.state_path and node storage health; error: " + nodes.error().message()));
    }
  }
  // Static tokens are counted from config on any node, but warned about only on control nodes.
  d.static_bootstrap_token_count = mesh && mesh->control ? mesh->control->join_tokens.size() : 0;
  if (d.static_bootstrap_token_count > 0 && ctx.roles.control) {
    d.warnings.push_back(new_mesh_status_warning(
        "mesh.security.static_bootstrap_tokens_present", WarningSeverity::Warn,
        "Static bootstrap join tokens are still configured on this control node.",
        "Prefer dynamic join tokens for new nodes and remove bootstrap tokens after initial enrollment."));
  }
  // Without a mesh runtime, an empty policy is used: zero groups and rules, so the mode reads as
  // default_allow.
  auto policy = ctx.mesh_runtime ? ctx.mesh_runtime->acl_policy->load() : std::make_shared<const mesh::acl::AclPolicy>();
  d.acl_group_count = policy->groups.size();
  d.acl_rule_count = policy->rules.size();
  if (policy->rules.empty() && ctx.roles.control) {
    d.warnings.push_back(new_mesh_status_warning(
        "mesh.security.acl_default_allow", WarningSeverity::Info,
        "The control node is currently using the default-allow mesh ACL policy.",
        "Configure explicit mesh ACL rules when peer-to-peer access should be restricted."));
  }
  d.control_cert_pin_configured = mesh && pin_configured(mesh->control_cert_sha256);
  d.relay_cert_pin_configured = mesh && pin_configured(mesh->relay_cert_sha256);
  // Trust mode is worked out only for edge nodes without the control role. Such a node reads "pin"
  // if a control pin is configured, otherwise "webpki".
  if (ctx.roles.control || !ctx.roles.edge) {
    d.control_trust_mode = "unknown";
  } else {
    d.control_trust_mode = d.control_cert_pin_configured ? "pin" : "webpki";
  }
  d.configured_node_name = mesh ? mesh->node_name : std::string();
  d.node_name = d.configured_node_name;
  // The name stored in the control store for this node replaces the configured one. A failed or
  // empty lookup keeps the configured name.
  if (control && ctx.mesh_runtime) {
    if (auto own = control->get_node(ctx.mesh_runtime->own_node_id); own && *own) d.node_name = (*own)->node_name;
  }
  // Any difference between the stored and configured names is reported, including a stored name
  // when none is configured.
  if (d.node_name != d.configured_node_name) {
    d.warnings.push_back(new_mesh_status_warning(
        "mesh.node_name.config_stale", WarningSeverity::Info,
        "The control plane is authoritative for this node's name and it differs from the local [mesh].node_name.",
        "Run `trovane mesh sync-node-name` and restart to align the persisted config; the running node already uses "
        "the canonical name."));
  }
  if (ctx.mesh_runtime) {
    d.node_id_short = store::node_id_short_hex(ctx.mesh_runtime->own_node_id);
    d.domain = ctx.mesh_runtime->domain;
  }
  // STUN config is reported only on control nodes; without a mesh config, a disabled default with
  // empty listen is used.
  if (ctx.roles.control && mesh) d.stun_config = mesh->direct.stun;
  if (ctx.roles.control && !mesh) d.stun_config = config::MeshDirectStunConfig{false, "", std::nullopt};
  return d;
}

// Converts the gathered status into the API document. Roles are listed in a fixed order. ready is
// true exactly when no readiness reason was recorded. peer_count is 0 when the node count is
// unknown.
api::MeshStatus mesh_status_document(const MeshStatusDoc& d) {
  api::MeshStatus out;
  out.generated_at_unix_seconds = d.generated_at_unix_seconds;
  out.enabled = d.enabled;
  if (d.roles.control) out.roles.push_back("control");
  if (d.roles.edge) out.roles.push_back("edge");
  if (d.roles.relay) out.roles.push_back("relay");
  if (d.roles.gateway) out.roles.push_back("gateway");
  out.role_mode = role_mode(d.roles);
  out.node_name = d.node_name;
  out.configured_node_name = d.configured_node_name;
  out.node_id_short = d.node_id_short;
  out.domain = d.domain;
  out.peer_count = d.node_count.value_or(0);
  out.ready = d.ready_reason.empty();
  out.ready_reason = d.ready_reason;
  for (const auto& w : d.warnings) out.warnings.push_back(warning_document(w));
  // Readiness is given as store open, control hub present and relay hub present, in that order.
  out.component_readiness = {d.store_open, d.hub_available, d.relay.hub.has_value()};
  out.control = control_document(d);
  out.relay = relay_document(d.relay);
  out.security = security_document(d);
  return out;
}

std::string write_mesh_status_json(const MeshStatusDoc& doc) {
  return api::write_document(api::kMeshStatus, mesh_status_document(doc));
}

// Copies the mesh context and clock into the job, so the status build runs through on_store. A
// build error is answered as an admin error.
asio::awaitable<AdminResponse> mesh_status_response(AdminServerState state) {
  if (!state.mesh) co_return mesh_admin_error_response(MeshAdminError::mesh_not_enabled());
  MeshAdminContext ctx = *state.mesh;
  auto clock = state.clock;
  auto doc_op = on_store([ctx, clock] { return build_mesh_status(ctx, *clock); });
  auto doc = co_await std::move(doc_op);
  if (!doc) co_return mesh_admin_error_response(doc.error());
  co_return admin_success_response(200, write_mesh_status_json(*doc));
}

}  // namespace trovane::admin::server

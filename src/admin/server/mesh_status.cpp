// GET "/api/v1/mesh/status": the local mesh node as the running service sees it.

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "admin/server/mesh_common.hpp"
#include "admin/server/mesh_routes.hpp"
#include "admin/server/mesh_status.hpp"
#include "commons/unicode.hpp"
#include "formats/json/writer.hpp"

namespace trovane::admin::server {

namespace asio = boost::asio;
namespace json = formats::json;
namespace store = mesh::store;

namespace {

constexpr std::uint64_t kNodeLimit = 100;
constexpr std::uint64_t kNodeLimitWarnAt = 80;

std::string_view severity_name(WarningSeverity s) {
  switch (s) {
    case WarningSeverity::Info: return "info";
    case WarningSeverity::Warn: return "warn";
    case WarningSeverity::Error: return "error";
  }
  return "info";
}

void key(std::string& out, std::string_view name, bool first = false) {
  if (!first) out += ',';
  json::write_key(out, name);
}

void write_u64_member(std::string& out, std::string_view name, std::uint64_t v) {
  key(out, name);
  json::write_u64(out, v);
}

void write_path_entry(std::string& out, const HeartbeatPathEntry& e) {
  out += '{';
  key(out, "node_id", true);
  json::write_string(out, e.node_id);
  key(out, "mode");
  json::write_string(out, e.mode);
  key(out, "verified_endpoint");
  write_optional_text(out, e.verified_endpoint);
  write_u64_member(out, "candidate_count", e.candidate_count);
  key(out, "candidate_sources");
  write_string_list(out, e.candidate_sources);
  key(out, "verified_at_unix_seconds");
  write_optional_number(out, e.verified_at_unix_seconds);
  key(out, "last_transition_reason");
  write_optional_text(out, e.last_transition_reason);
  key(out, "last_transition_at_unix_seconds");
  write_optional_number(out, e.last_transition_at_unix_seconds);
  key(out, "wireguard_verified");
  json::write_bool(out, e.wireguard_verified);
  key(out, "qualification_endpoint");
  write_optional_text(out, e.qualification_endpoint);
  write_u64_member(out, "qualification_successes", e.qualification_successes);
  key(out, "qualification_first_success_at_unix_seconds");
  write_optional_number(out, e.qualification_first_success_at_unix_seconds);
  key(out, "last_pong_rtt_millis");
  write_optional_number(out, e.last_pong_rtt_millis);
  key(out, "direct_trust_remaining_millis");
  write_optional_number(out, e.direct_trust_remaining_millis);
  write_u64_member(out, "consecutive_direct_send_failures", e.consecutive_direct_send_failures);
  write_u64_member(out, "direct_tx_bytes", e.direct_tx_bytes);
  write_u64_member(out, "direct_rx_bytes", e.direct_rx_bytes);
  write_u64_member(out, "relay_tx_bytes", e.relay_tx_bytes);
  write_u64_member(out, "relay_rx_bytes", e.relay_rx_bytes);
  write_u64_member(out, "direct_send_fallback_tx_bytes", e.direct_send_fallback_tx_bytes);
  write_u64_member(out, "direct_send_fallback_tx_packets", e.direct_send_fallback_tx_packets);
  out += '}';
}

template <class T, class F>
void write_array(std::string& out, const std::vector<T>& items, F&& each) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    each(items[i]);
  }
  out += ']';
}

constexpr std::array<std::string_view, 18> kSidecarCounters{
    "register_probe_rx", "register_bound", "register_bind_miss", "register_ack_sent", "register_ack_send_errors",
    "session_invalidated_peers", "data_rx", "data_rx_bytes", "data_tx", "data_tx_bytes", "source_unknown",
    "destination_unknown", "data_fallback_tcp_enqueued", "data_fallback_tcp_enqueued_bytes",
    "data_fallback_tcp_dropped", "send_errors", "decode_errors", "expired_peers"};
constexpr std::array<std::string_view, 6> kPacingCounters{"sent_datagrams",     "sent_bytes",       "sleep_count",
                                                            "sleep_requested_us", "sleep_elapsed_us", "sleep_elapsed_max_us"};
constexpr std::array<std::string_view, 8> kForwardCounters{"sessions_total",   "max_conns_rejected", "enqueued_control",
                                                             "enqueued_data",    "no_session",         "rate_limited",
                                                             "queue_full_control", "queue_full_data"};

template <std::size_t N>
void write_counters(std::string& out, const std::array<std::string_view, N>& names, const std::vector<std::uint64_t>& v) {
  for (std::size_t i = 0; i < N; ++i) write_u64_member(out, names[i], i < v.size() ? v[i] : 0);
}

void write_relay(std::string& out, const MeshStatusDoc::Relay& r) {
  out += '{';
  key(out, "hub_available", true);
  json::write_bool(out, r.hub.has_value());
  std::uint64_t sessions = r.hub ? r.hub->sessions.size() : 0;
  write_u64_member(out, "session_count", sessions);
  if (!r.hub) {
    out += '}';
    return;
  }
  const RelayHubStatus& hub = *r.hub;
  key(out, "forward");
  out += '{';
  for (std::size_t i = 0; i < kForwardCounters.size(); ++i) {
    if (i) out += ',';
    json::write_key(out, kForwardCounters[i]);
    json::write_u64(out, i < hub.forward.size() ? hub.forward[i] : 0);
  }
  out += '}';
  if (hub.udp_sidecar) {
    const UdpSidecarStatus& u = *hub.udp_sidecar;
    key(out, "udp_sidecar");
    out += '{';
    key(out, "listen_addr", true);
    json::write_string(out, u.listen_addr);
    write_u64_member(out, "peer_count", u.peers.size());
    write_u64_member(out, "pending_probe_count", u.pending_probe_count);
    write_counters(out, kSidecarCounters, u.counters);
    key(out, "pacing");
    out += '{';
    key(out, "mode", true);
    using M = config::RelayUdpSidecarPacingMode;
    json::write_string(out, u.pacing_mode == M::Legacy ? "legacy" : u.pacing_mode == M::Bandwidth ? "bandwidth" : "unlimited");
    bool bw = u.pacing_mode == M::Bandwidth, legacy = u.pacing_mode == M::Legacy;
    key(out, "target_bps");
    write_optional_number(out, bw ? std::optional<std::uint64_t>(u.target_bps) : std::nullopt);
    key(out, "burst_bytes");
    write_optional_number(out, bw ? std::optional<std::uint64_t>(u.burst_bytes) : std::nullopt);
    key(out, "legacy_burst_frames");
    write_optional_number(out, legacy ? std::optional<std::uint64_t>(8) : std::nullopt);
    key(out, "legacy_sleep_us");
    write_optional_number(out, legacy ? std::optional<std::uint64_t>(1000) : std::nullopt);
    write_counters(out, kPacingCounters, u.pacing_counters);
    out += '}';
    key(out, "peers");
    write_array(out, u.peers, [&](const UdpSidecarStatus::Peer& p) {
      out += '{';
      key(out, "node_id_short", true);
      json::write_string(out, store::node_id_short_hex(p.node_id));
      key(out, "addr");
      json::write_string(out, p.addr);
      write_u64_member(out, "last_seen_age_ms", p.last_seen_age_ms);
      out += '}';
    });
    out += '}';
  }
  if (!hub.sessions.empty()) {
    key(out, "data_queues");
    write_array(out, hub.sessions, [&](const RelaySessionState& s) {
      out += '{';
      key(out, "node_id_short", true);
      json::write_string(out, store::node_id_short_hex(s.node_id));
      write_u64_member(out, "session_seq", s.session_seq);
      write_u64_member(out, "capacity", s.queue.capacity);
      key(out, "overflow_policy");
      json::write_string(out, s.queue.drop_oldest ? "drop_oldest" : "drop_newest");
      write_u64_member(out, "enqueued", s.queue.enqueued);
      write_u64_member(out, "dropped_oldest", s.queue.dropped_oldest);
      write_u64_member(out, "dropped_newest", s.queue.dropped_newest);
      write_u64_member(out, "depth_max", s.queue.depth_max);
      out += '}';
    });
  }
  // Lifetime totals of ended sessions plus what the live ones hold now.
  struct Totals {
    RelayLifetimeTotals sum;
    std::uint64_t active = 0;
  };
  std::map<NodeId, Totals> lifetime;
  for (const auto& t : hub.lifetime) lifetime[t.node_id].sum = t;
  for (const auto& s : hub.sessions) {
    Totals& t = lifetime[s.node_id];
    t.sum.node_id = s.node_id;
    t.sum.enqueued += s.queue.enqueued;
    t.sum.dropped_oldest += s.queue.dropped_oldest;
    t.sum.dropped_newest += s.queue.dropped_newest;
    t.sum.depth_max = std::max(t.sum.depth_max, s.queue.depth_max);
    ++t.active;
  }
  if (!lifetime.empty()) {
    key(out, "data_queue_lifetime");
    out += '[';
    bool first = true;
    for (const auto& [id, t] : lifetime) {
      if (!first) out += ',';
      first = false;
      out += '{';
      key(out, "node_id_short", true);
      json::write_string(out, store::node_id_short_hex(id));
      write_u64_member(out, "enqueued", t.sum.enqueued);
      write_u64_member(out, "dropped_oldest", t.sum.dropped_oldest);
      write_u64_member(out, "dropped_newest", t.sum.dropped_newest);
      write_u64_member(out, "depth_max", t.sum.depth_max);
      write_u64_member(out, "detached_sessions", t.sum.detached_sessions);
      write_u64_member(out, "active_sessions", t.active);
      out += '}';
    }
    out += ']';
  }
  out += '}';
}

bool pin_configured(const std::string& pin) { return !commons::unicode_trim(pin).empty(); }

}  // namespace

MeshStatusWarning new_mesh_status_warning(std::string code, WarningSeverity severity, std::string message,
                                          std::string suggested_action) {
  return {std::move(code), severity, std::move(message), std::move(suggested_action), std::nullopt};
}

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

std::string_view role_mode(const RoleSet& r) {
  if (r.control && !r.edge && r.relay && !r.gateway) return "control_relay";
  if (r.control && r.edge && r.relay && !r.gateway) return "control_relay_edge_local";
  if (r.control && r.edge && r.relay && r.gateway) return "control_relay_edge_gateway_local";
  if (!r.control && r.edge && !r.relay && !r.gateway) return "edge";
  if (!r.control && r.edge && !r.relay && r.gateway) return "edge_gateway";
  return "invalid";
}

std::expected<MeshStatusDoc, MeshAdminError> build_mesh_status(const MeshAdminContext& ctx, const runtime::Clock& clock) {
  auto now = current_unix_seconds(clock);
  if (!now) return std::unexpected(now.error());
  MeshStatusDoc d;
  d.generated_at_unix_seconds = *now;
  const config::MeshConfig* mesh = ctx.config && ctx.config->mesh ? &*ctx.config->mesh : nullptr;
  d.enabled = mesh && mesh->enabled;
  d.roles = ctx.roles;
  auto* control = ctx.control_store();
  auto* hub = ctx.control_hub();
  auto* relay = ctx.relay_hub();
  if (ctx.roles.control && !control) d.ready_reason.push_back("control_store_not_open");
  if (ctx.roles.control && !hub) d.ready_reason.push_back("control_hub_not_available");
  if (ctx.roles.relay && !relay) d.ready_reason.push_back("relay_hub_not_available");
  d.store_open = control != nullptr;
  d.hub_available = hub != nullptr;

  if (control) {
    auto nodes = control->list_nodes();
    if (!nodes) return std::unexpected(store_error_to_admin_error(nodes.error()));
    d.node_count = nodes->size();
    d.enabled_node_count = std::count_if(nodes->begin(), nodes->end(), [](const auto& n) { return n.active(); });
    if (auto epochs = control->read_epochs()) d.epochs = *epochs;
  }
  if (hub) d.hub = hub->status();
  if (hub) d.presence = hub->presence_snapshot();
  if (d.hub) {
    std::sort(d.hub->direct_path_reports.begin(), d.hub->direct_path_reports.end(),
              [](const auto& a, const auto& b) { return a.reporter < b.reporter; });
  }
  for (const auto& reason : d.ready_reason) {
    if (auto w = readiness_reason_warning(reason)) d.warnings.push_back(*w);
  }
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
  if (relay) d.relay.hub = relay->status();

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
  d.static_bootstrap_token_count = mesh && mesh->control ? mesh->control->join_tokens.size() : 0;
  if (d.static_bootstrap_token_count > 0 && ctx.roles.control) {
    d.warnings.push_back(new_mesh_status_warning(
        "mesh.security.static_bootstrap_tokens_present", WarningSeverity::Warn,
        "Static bootstrap join tokens are still configured on this control node.",
        "Prefer dynamic join tokens for new nodes and remove bootstrap tokens after initial enrollment."));
  }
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
  if (ctx.roles.control || !ctx.roles.edge) {
    d.control_trust_mode = "unknown";
  } else {
    d.control_trust_mode = d.control_cert_pin_configured ? "pin" : "webpki";
  }
  d.configured_node_name = mesh ? mesh->node_name : std::string();
  d.node_name = d.configured_node_name;
  if (control && ctx.mesh_runtime) {
    if (auto own = control->get_node(ctx.mesh_runtime->own_node_id); own && *own) d.node_name = (*own)->node_name;
  }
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
  if (ctx.roles.control && mesh) d.stun_config = mesh->direct.stun;
  if (ctx.roles.control && !mesh) d.stun_config = config::MeshDirectStunConfig{false, "", std::nullopt};
  return d;
}

std::string write_mesh_status_json(const MeshStatusDoc& d) {
  std::string out;
  out.reserve(2048);
  out += '{';
  key(out, "status_schema_version", true);
  json::write_u64(out, 1);
  write_u64_member(out, "generated_at_unix_seconds", d.generated_at_unix_seconds);
  key(out, "enabled");
  json::write_bool(out, d.enabled);
  key(out, "roles");
  std::vector<std::string> roles;
  if (d.roles.control) roles.push_back("control");
  if (d.roles.edge) roles.push_back("edge");
  if (d.roles.relay) roles.push_back("relay");
  if (d.roles.gateway) roles.push_back("gateway");
  write_string_list(out, roles);
  key(out, "role_mode");
  json::write_string(out, role_mode(d.roles));
  key(out, "node_name");
  json::write_string(out, d.node_name);
  key(out, "configured_node_name");
  json::write_string(out, d.configured_node_name);
  key(out, "node_id_short");
  json::write_string(out, d.node_id_short);
  key(out, "mesh_ip");
  json::write_null(out);
  key(out, "domain");
  json::write_string(out, d.domain);
  write_u64_member(out, "peer_count", d.node_count.value_or(0));
  key(out, "ready");
  json::write_bool(out, d.ready_reason.empty());
  key(out, "ready_reason");
  write_string_list(out, d.ready_reason);
  key(out, "warnings");
  write_array(out, d.warnings, [&](const MeshStatusWarning& w) { write_mesh_status_warning_json(w, out); });
  key(out, "component_readiness");
  out += fmt::format(R"({{"control_store_open":{},"control_hub_available":{},"relay_hub_available":{}}})", d.store_open,
                     d.hub_available, d.relay.hub.has_value());

  key(out, "control");
  out += '{';
  key(out, "store_open", true);
  json::write_bool(out, d.store_open);
  key(out, "hub_available");
  json::write_bool(out, d.hub_available);
  write_u64_member(out, "node_limit", kNodeLimit);
  write_u64_member(out, "node_limit_warn_at", kNodeLimitWarnAt);
  key(out, "node_count");
  write_optional_number(out, d.node_count);
  key(out, "enabled_node_count");
  write_optional_number(out, d.enabled_node_count);
  write_u64_member(out, "session_count", d.hub ? d.hub->session_count : 0);
  auto epoch = [&](std::uint64_t store::StoreEpochs::*m) {
    return d.epochs ? std::optional<std::uint64_t>((*d.epochs).*m) : std::nullopt;
  };
  key(out, "peer_map_epoch");
  write_optional_number(out, epoch(&store::StoreEpochs::last_peer_map_epoch));
  key(out, "acl_policy_epoch");
  write_optional_number(out, epoch(&store::StoreEpochs::last_acl_policy_epoch));
  key(out, "snapshot_batch_id");
  write_optional_number(out, epoch(&store::StoreEpochs::last_snapshot_batch_id));
  key(out, "global_matrix");
  std::vector<DirectPathReport> none;
  write_array(out, d.hub ? d.hub->direct_path_reports : none, [&](const DirectPathReport& r) {
    out += '{';
    key(out, "reporter_node_id", true);
    json::write_string(out, hex_node_id(r.reporter));
    key(out, "reported_at_unix_seconds");
    json::write_i64(out, r.reported_at_unix_seconds);
    key(out, "entries");
    write_array(out, r.entries, [&](const HeartbeatPathEntry& e) { write_path_entry(out, e); });
    out += '}';
  });
  if (d.hub && d.hub->last_peer_map.built_at_unix_seconds != 0) {
    key(out, "last_peer_map_snapshot");
    out += fmt::format(R"({{"peer_count":{},"build_micros":{},"built_at_unix_seconds":{}}})",
                       d.hub->last_peer_map.peer_count, d.hub->last_peer_map.build_micros,
                       d.hub->last_peer_map.built_at_unix_seconds);
  }
  if (d.presence) {
    const auto& p = *d.presence;
    std::uint64_t tracked = p.nodes.size();
    key(out, "liveness");
    out += '{';
    key(out, "tracked_heartbeat_count", true);
    json::write_u64(out, tracked);
    write_u64_member(out, "online_count", p.online_count);
    write_u64_member(out, "offline_count", tracked > p.online_count ? tracked - p.online_count : 0);
    write_u64_member(out, "offline_threshold_seconds", NodePresenceSnapshot::kOfflineThresholdSeconds);
    key(out, "nodes");
    write_array(out, p.nodes, [&](const NodePresenceEntry& e) {
      out += '{';
      key(out, "node_id_short", true);
      json::write_string(out, store::node_id_short_hex(e.node_id));
      key(out, "node_id");
      json::write_string(out, hex_node_id(e.node_id));
      key(out, "online");
      json::write_bool(out, e.session_present);
      key(out, "session_present");
      json::write_bool(out, e.session_present);
      key(out, "last_heartbeat_unix_seconds");
      json::write_i64(out, e.last_heartbeat_unix_seconds);
      write_u64_member(out, "seconds_since_last_heartbeat", e.seconds_since_last_heartbeat);
      out += '}';
    });
    out += '}';
  }
  if (d.stun_config) {
    key(out, "stun");
    out += '{';
    key(out, "enabled", true);
    json::write_bool(out, d.stun_config->enabled);
    key(out, "listen");
    json::write_string(out, d.stun_config->listen);
    key(out, "public_endpoint");
    write_optional_text(out, d.stun_config->public_endpoint);
    key(out, "server");
    if (d.hub && d.hub->stun) {
      const auto& s = *d.hub->stun;
      out += fmt::format(
          R"({{"binding_success_total":{},"rate_limited_total":{},"dropped_malformed_total":{},"dropped_non_trovane_usage_total":{}}})",
          s.binding_success_total, s.rate_limited_total, s.dropped_malformed_total, s.dropped_non_trovane_usage_total);
    } else {
      json::write_null(out);
    }
    write_u64_member(out, "endpoint_epoch", d.hub ? d.hub->endpoint_epoch : 0);
    write_u64_member(out, "snapshot_push_total", d.hub ? d.hub->snapshot_push_total : 0);
    write_u64_member(out, "server_reflexive_candidate_change_total",
                     d.hub ? d.hub->server_reflexive_candidate_change_total : 0);
    out += '}';
  }
  out += '}';

  key(out, "relay");
  write_relay(out, d.relay);

  key(out, "security");
  out += '{';
  key(out, "control_store_open", true);
  json::write_bool(out, d.store_open);
  write_u64_member(out, "disabled_node_count", d.disabled_node_count);
  key(out, "dynamic_join_token_count");
  write_optional_number(out, d.dynamic_join_token_count);
  write_u64_member(out, "static_bootstrap_token_count", d.static_bootstrap_token_count);
  write_u64_member(out, "acl_group_count", d.acl_group_count);
  write_u64_member(out, "acl_rule_count", d.acl_rule_count);
  key(out, "acl");
  out += '{';
  key(out, "mode", true);
  json::write_string(out, d.acl_rule_count == 0 ? "default_allow" : "explicit");
  key(out, "applied");
  json::write_bool(out, d.roles.control);
  write_u64_member(out, "group_count", d.acl_group_count);
  write_u64_member(out, "rule_count", d.acl_rule_count);
  key(out, "policy_epoch");
  write_optional_number(out, epoch(&store::StoreEpochs::last_acl_policy_epoch));
  out += '}';
  key(out, "trust");
  out += '{';
  key(out, "control_trust_mode", true);
  json::write_string(out, d.control_trust_mode);
  key(out, "control_cert_pin_configured");
  json::write_bool(out, d.control_cert_pin_configured);
  key(out, "relay_cert_pin_configured");
  json::write_bool(out, d.relay_cert_pin_configured);
  out += "}}}";
  return out;
}

void write_mesh_status_warning_json(const MeshStatusWarning& w, std::string& out) {
  out += '{';
  key(out, "code", true);
  json::write_string(out, w.code);
  key(out, "severity");
  json::write_string(out, severity_name(w.severity));
  key(out, "message");
  json::write_string(out, w.message);
  key(out, "suggested_action");
  json::write_string(out, w.suggested_action);
  if (w.since_unix_seconds) write_u64_member(out, "since_unix_seconds", *w.since_unix_seconds);
  out += '}';
}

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

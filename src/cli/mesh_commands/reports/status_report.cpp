/*
 * Renders the `mesh status` admin reply as plain text. `render_mesh_status` unwraps the envelope
 * and passes the same document to eight section writers in a fixed order: overview, readiness,
 * control, relay, direct, data plane, security, warnings. Each writer appends lines to one shared
 * vector, and the lines are joined with newlines at the end. Every section other than the overview
 * is skipped when its member is absent, and some are also skipped when nothing in them is on.
 * Values are read leniently: a missing or odd-typed field turns into a default word such as
 * "unknown", "false" or "-" rather than an error.
 */
#include "cli/mesh_commands/reports/status_report.hpp"

#include <fmt/format.h>

#include <vector>

#include "admin/client/admin_client.hpp"
#include "cli/mesh_commands/reports/json_text.hpp"

namespace trovane::cli::mesh_commands::reports {
namespace {

using formats::ValueKind;

// Used for peer tallies that should read "0" rather than "-" when the count is missing or is not a
// count.
std::string count_or_zero(const Value* value) {
  auto count = count_of(value);
  return count ? std::to_string(*count) : std::string("0");
}

// `state` uses "unknown" as the default for tri-state readiness fields and `flag` uses "false" for
// plain switches, so a missing field reads differently in the two cases. `dash_count` formats a
// u64 field as `json_u64_text` renders it.
std::string state(const Value* object, std::string_view key) { return bool_text(member(object, key), "unknown"); }
std::string flag(const Value* object, std::string_view key) { return bool_text(member(object, key), "false"); }
std::string dash_count(const Value* object, std::string_view key) { return json_u64_text(member(object, key)); }

void overview(std::vector<std::string>& lines, const Value* data) {
  lines.emplace_back("Overview");
  // A missing or non-boolean `enabled` is shown as "disabled".
  const auto enabled = flag_of(member(data, "enabled"));
  lines.push_back(fmt::format("  State: {}", enabled.value_or(false) ? "enabled" : "disabled"));
  const std::string name = text_or(data, "node_name", "<unknown>");
  lines.push_back(fmt::format("  Node: {} ({})", name, text_or(data, "node_id_short", "<unknown>")));
  // The configured name is shown only when it differs from the running name, for example a running
  // "alpha" with a configured "beta", because the running node keeps its old name until a sync and
  // a restart.
  if (const std::string* configured = text_member(data, "configured_node_name"); configured && *configured != name) {
    lines.push_back(
        fmt::format("  Configured name: {} (stale; run `trovane mesh sync-node-name`, then restart)", *configured));
  }
  lines.push_back(fmt::format("  Roles: {}", json_string_list_text(member(data, "roles"))));
  lines.push_back(fmt::format("  Role mode: {}", text_or(data, "role_mode", "unknown")));
  lines.push_back(fmt::format("  Domain: {}", text_or(data, "domain", "<unknown>")));
  if (const std::string* ip = text_member(data, "mesh_ip")) lines.push_back(fmt::format("  Mesh IP: {}", *ip));
  lines.push_back(fmt::format("  Peers: {}", count_or_zero(member(data, "peer_count"))));
  lines.push_back(fmt::format("  Ready: {}", flag(data, "ready")));
  // `json_string_list_text` renders an empty or missing list as "-", so the reason line appears
  // only when there is at least one reason.
  if (std::string reason = json_string_list_text(member(data, "ready_reason")); reason != "-") {
    lines.push_back(fmt::format("  Ready reason: {}", reason));
  }
}

void readiness(std::vector<std::string>& lines, const Value* data) {
  const Value* r = member(data, "component_readiness");
  if (r == nullptr) return;
  push_section_heading(lines, "Readiness");
  lines.push_back(fmt::format("  Server: control-store={} control-hub={} relay-hub={}", state(r, "control_store_open"),
                              state(r, "control_hub_available"), state(r, "relay_hub_available")));
  // Only edge nodes report `control_connected`, so without it the report stops after the server
  // line and prints none of the edge lines.
  if (member(r, "control_connected") == nullptr) return;
  lines.push_back(fmt::format("  Edge control: connected={} peer-map={} acl={} relay={}", state(r, "control_connected"),
                              state(r, "peer_map_applied"), state(r, "acl_applied"), state(r, "relay_connected")));
  lines.push_back(fmt::format("  Edge data plane: packet-plane={} tun-writer={} routes={}",
                              state(r, "packet_plane_running"), state(r, "tun_writer_attached"),
                              state(r, "platform_route_state_available")));
  lines.push_back(fmt::format("  Edge direct: manager={} socket={}", state(r, "direct_path_manager_present"),
                              state(r, "direct_socket_available")));
}

void control(std::vector<std::string>& lines, const Value* data) {
  const Value* c = member(data, "control");
  if (c == nullptr) return;
  push_section_heading(lines, "Control");
  const Value* client = member(c, "client");
  // The server lines are shown when there is no client sub-object, or when any server-side field
  // is set. Example: a client is present, `store_open` is false, `hub_available` is absent and
  // there is no `node_count`, so only the Client lines print.
  const bool server_view = client == nullptr || flag_of(member(c, "store_open")).value_or(false) ||
                           flag_of(member(c, "hub_available")).value_or(false) ||
                           count_of(member(c, "node_count")).has_value();
  if (server_view) {
    std::string nodes = "-";
    auto total = count_of(member(c, "node_count"));
    auto enabled = count_of(member(c, "enabled_node_count"));
    // Gives "enabled/total" when both counts exist (3 of 5 gives "3/5"), just the total ("5") when
    // only that exists, and otherwise keeps "-".
    if (total && enabled) {
      nodes = fmt::format("{}/{}", *enabled, *total);
    } else if (total) {
      nodes = std::to_string(*total);
    }
    lines.push_back(fmt::format("  Server: store={} hub={} sessions={} nodes={}", flag(c, "store_open"),
                                flag(c, "hub_available"), dash_count(c, "session_count"), nodes));
    lines.push_back(fmt::format("  Server epochs: peer-map={} acl={} batch={}", dash_count(c, "peer_map_epoch"),
                                dash_count(c, "acl_policy_epoch"), dash_count(c, "snapshot_batch_id")));
  }
  if (client != nullptr) {
    lines.push_back(
        fmt::format("  Client: state={} endpoint={}", text_or(client, "state", "-"), text_or(client, "join_endpoint", "-")));
    lines.push_back(fmt::format("  Client epochs: peer-map={} acl={} retry-ms={}",
                                dash_count(client, "last_peer_map_epoch"), dash_count(client, "last_acl_policy_epoch"),
                                dash_count(client, "last_retry_delay_ms")));
    if (const std::string* error = text_member(client, "last_error")) lines.push_back(fmt::format("  Error: {}", *error));
  }
}

void relay(std::vector<std::string>& lines, const Value* data) {
  const Value* r = member(data, "relay");
  // An empty or non-object relay member yields no section. A relay with no client and a hub that
  // is off or unknown is skipped as well.
  if (!is_object_with_members(r)) return;
  const Value* client = member(r, "client");
  const bool hub = flag_of(member(r, "hub_available")).value_or(false);
  if (client == nullptr && !hub) return;
  push_section_heading(lines, "Relay");
  if (client != nullptr) {
    lines.push_back(fmt::format("  Client: state={} relay={} endpoint={}", text_or(client, "state", "-"),
                                text_or(client, "relay_id", "-"), text_or(client, "endpoint", "-")));
    lines.push_back(fmt::format("  Protocol: envelope={} retry-ms={}", dash_count(client, "selected_envelope_version"),
                                dash_count(client, "last_retry_delay_ms")));
    if (const std::string* error = text_member(client, "last_error")) lines.push_back(fmt::format("  Error: {}", *error));
  }
  if (hub) lines.push_back(fmt::format("  Hub: sessions={}", dash_count(r, "session_count")));
}

// The fixed order in which fallback reasons appear on the Fallbacks line, regardless of their
// order in the document.
constexpr std::string_view kFallbackKeys[] = {"probe_timeout",   "recv_timeout",  "consecutive_failures",
                                                "reprobe_timeout", "network_changed", "route_conflict",
                                                "direct_unavailable"};

void direct(std::vector<std::string>& lines, const Value* data) {
  const Value* d = member(data, "direct_path");
  if (d == nullptr) return;
  push_section_heading(lines, "Direct");
  lines.push_back(fmt::format("  Path: enabled={} manager={} socket={}", flag(d, "enabled"),
                              state(d, "path_manager_present"), state(d, "socket_available")));
  const Value* peers = member(d, "peers_by_state");
  lines.push_back(fmt::format("  Peers: verified={} probing={} suspect={} relay-only={}",
                              count_or_zero(member(peers, "verified_direct")), count_or_zero(member(peers, "probing")),
                              count_or_zero(member(peers, "suspect")), count_or_zero(member(peers, "relay_only"))));
  // The Path and Peers lines above print for any present `direct_path`. The fallback, bypass and
  // STUN lines need an object that has members.
  if (!is_object_with_members(d)) return;
  std::string fallbacks;
  for (std::string_view key : kFallbackKeys) {
    // Reasons with zero or missing counts are dropped, so counts {probe_timeout: 2, suspect: 0,
    // route_conflict: 1} give "probe_timeout=2 route_conflict=1".
    if (auto entry = fallback_count_entry(member(d, "fallback_counts"), key)) {
      if (!fallbacks.empty()) fallbacks.push_back(' ');
      fallbacks += *entry;
    }
  }
  if (!fallbacks.empty()) lines.push_back(fmt::format("  Fallbacks: {}", fallbacks));
  if (const Value* bypass = member(d, "bypass")) {
    lines.push_back(fmt::format("  Bypass: status={} required={} configured={} full-vpn={} protect={}",
                                text_or(bypass, "status", "-"), state(bypass, "socket_bypass_required"),
                                state(bypass, "socket_bypass_configured"), state(bypass, "full_vpn_routes_detected"),
                                state(bypass, "protect_available")));
  }
  if (const Value* stun = member(d, "stun")) {
    lines.push_back(fmt::format("  STUN: configured={} observer={} reason={}", state(stun, "configured"),
                                state(stun, "observer_enabled"), text_or(stun, "observer_disabled_reason", "-")));
  }
}

void data_plane(std::vector<std::string>& lines, const Value* data) {
  const Value* bypass = member(data, "transport_bypass");
  const Value* packet = member(data, "packet_plane");
  const Value* platform = member(data, "platform");
  const Value* gateway = member(data, "gateway");
  // A gateway counts only when it is an object whose `enabled` is true. A disabled gateway on its
  // own does not produce a Data plane heading.
  const bool gateway_on =
      is_object_with_members(gateway) && flag_of(member(gateway, "enabled")).value_or(false);
  if (bypass == nullptr && packet == nullptr && platform == nullptr && !gateway_on) return;
  push_section_heading(lines, "Data plane");
  if (bypass != nullptr) {
    lines.push_back(fmt::format("  Transport bypass: policy={} routes={} protected-targets={} generation={}",
                                state(bypass, "no_bypass_policy_loaded"), dash_count(bypass, "no_bypass_route_count"),
                                dash_count(bypass, "protected_target_count"), dash_count(bypass, "no_bypass_generation")));
  }
  if (packet != nullptr) {
    std::string flows = "-";
    auto entries = count_of(member(packet, "flow_table_entries"));
    auto capacity = count_of(member(packet, "flow_table_capacity"));
    // Flows show "entries/capacity" only when both are counts. One without the other stays "-".
    if (entries && capacity) flows = fmt::format("{}/{}", *entries, *capacity);
    lines.push_back(fmt::format("  Packet plane: running={} tun-writer={} peers={} flows={}", state(packet, "running"),
                                state(packet, "tun_writer_attached"), dash_count(packet, "peer_count"), flows));
    lines.push_back(fmt::format("  Packet drops: total={} last={}", dash_count(packet, "total_drops"),
                                text_or(packet, "last_drop_reason", "-")));
  }
  if (platform != nullptr) {
    lines.push_back(fmt::format("  Platform routes: auto={} available={} iface={} state-iface={}",
                                state(platform, "auto_route"), state(platform, "route_state_available"),
                                text_or(platform, "current_iface", "-"), text_or(platform, "route_state_iface", "-")));
    lines.push_back(fmt::format("  Route ownership: routes={} addresses={} excludes={}",
                                dash_count(platform, "routes_owned"), dash_count(platform, "addresses_owned"),
                                dash_count(platform, "excludes_applied")));
    if (const std::string* error = text_member(platform, "last_reconcile_error")) {
      lines.push_back(fmt::format("  Route reconcile error: {}", *error));
    }
  }
  if (gateway_on) {
    std::string accepted = "-";
    // Counts routes whose `accepted` is true, for example 2 of 3 gives "2/3". A missing or
    // non-array list stays "-". Items without a boolean `accepted` count as not accepted.
    if (const Value* routes = member(gateway, "routes_accepted_by_control"); routes && routes->kind == ValueKind::Array) {
      std::size_t yes = 0;
      for (const Value& route : routes->items) {
        if (flag_of(member(&route, "accepted")).value_or(false)) ++yes;
      }
      accepted = fmt::format("{}/{}", yes, routes->items.size());
    }
    lines.push_back(fmt::format("  Gateway: auto-route={} nat-expected={} routes-accepted={}",
                                state(gateway, "auto_route"), state(gateway, "nat_rule_expected"), accepted));
  }
}

void security(std::vector<std::string>& lines, const Value* data) {
  const Value* s = member(data, "security");
  if (s == nullptr) return;
  push_section_heading(lines, "Security");
  const Value* acl = member(s, "acl");
  // Group and rule counts are read from the security object itself, not from its `acl` child.
  lines.push_back(fmt::format("  ACL: mode={} applied={} groups={} rules={}", text_or(acl, "mode", "-"),
                              state(acl, "applied"), dash_count(s, "acl_group_count"), dash_count(s, "acl_rule_count")));
  const Value* trust = member(s, "trust");
  lines.push_back(fmt::format("  Trust: mode={} control-pin={} relay-pin={}", text_or(trust, "control_trust_mode", "-"),
                              state(trust, "control_cert_pin_configured"), state(trust, "relay_cert_pin_configured")));
  lines.push_back(fmt::format("  Disabled nodes: {}", dash_count(s, "disabled_node_count")));
}

void warnings(std::vector<std::string>& lines, const Value* data) {
  const Value* w = member(data, "warnings");
  // Anything other than an array is ignored. Items are then filtered first so that the heading can
  // state how many are shown, as in "Warnings (2)".
  if (w == nullptr || w->kind != ValueKind::Array) return;
  std::vector<const Value*> shown;
  for (const Value& item : w->items) {
    if (is_reportable_warning(item)) shown.push_back(&item);
  }
  if (shown.empty()) return;
  push_section_heading(lines, fmt::format("Warnings ({})", shown.size()));
  for (const Value* item : shown) {
    // Dereferencing the severity relies on `is_reportable_warning` having already required a
    // string severity for every item in `shown`.
    lines.push_back(fmt::format("  [{}] {}: {}", *text_member(item, "severity"), text_or(item, "code", ""),
                                text_or(item, "message", "")));
    // An empty suggested action is treated the same as no action, and no Action line is printed.
    if (const std::string* action = text_member(item, "suggested_action"); action && !action->empty()) {
      lines.push_back(fmt::format("    Action: {}", *action));
    }
  }
}

}  // namespace

bool is_reportable_warning(const formats::Value& warning) {
  const std::string* severity = text_member(&warning, "severity");
  // Only the exact strings "warn" and "error" qualify. Other severities and a missing severity are
  // left out of the report.
  return severity != nullptr && (*severity == "warn" || *severity == "error");
}

std::optional<std::string> fallback_count_entry(const formats::Value* fallback_counts, std::string_view key) {
  auto count = count_of(member(fallback_counts, key));
  // A zero count is treated like a missing one, so a reason that never fired is never printed as
  // "key=0".
  if (!count || *count == 0) return std::nullopt;
  return fmt::format("{}={}", key, *count);
}

std::expected<std::string, std::string> render_mesh_status(std::string_view body) {
  auto data = admin::client::unwrap_admin_envelope(body);
  // An envelope that reports failure, or a body that cannot be read, returns the envelope's error
  // text in place of any report.
  if (!data) return std::unexpected(std::move(data.error()));
  const Value* doc = &*data;
  std::vector<std::string> lines;
  // The order of these calls is the order of the sections in the output. All the writers share
  // `lines` and only ever append to it.
  overview(lines, doc);
  readiness(lines, doc);
  control(lines, doc);
  relay(lines, doc);
  direct(lines, doc);
  data_plane(lines, doc);
  security(lines, doc);
  warnings(lines, doc);
  std::string out;
  // Every line, including the last, ends with "\n", and an empty report would be an empty string.
  for (const auto& line : lines) {
    out += line;
    out.push_back('\n');
  }
  return out;
}

}  // namespace trovane::cli::mesh_commands::reports

#pragma once

// The mesh status document: roles and readiness, operator warnings, control and relay
// statistics and the security summary, assembled from the live components for every request.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "admin/api/mesh_status.hpp"
#include "admin/server/envelope.hpp"
#include "admin/server/mesh_context.hpp"
#include "runtime/clock.hpp"

namespace trovane::admin::server {

enum class WarningSeverity : std::uint8_t { Info, Warn, Error };

struct MeshStatusWarning {
  std::string code;
  WarningSeverity severity = WarningSeverity::Info;
  std::string message;
  std::string suggested_action;
  std::optional<std::uint64_t> since_unix_seconds;
};

struct MeshStatusDoc {
  std::uint64_t generated_at_unix_seconds = 0;
  bool enabled = false;
  RoleSet roles;
  std::string node_name;
  std::string configured_node_name;
  std::string node_id_short;
  std::string domain;
  std::vector<std::string> ready_reason;
  std::vector<MeshStatusWarning> warnings;
  bool store_open = false;
  bool hub_available = false;
  std::optional<std::uint64_t> node_count;
  std::optional<std::uint64_t> enabled_node_count;
  std::optional<StoreEpochs> epochs;
  std::optional<ControlHubStatus> hub;
  std::optional<NodePresenceSnapshot> presence;
  std::optional<config::MeshDirectStunConfig> stun_config;  // with the control role only
  struct Relay {
    std::optional<RelayHubStatus> hub;
  } relay;
  std::uint64_t disabled_node_count = 0;
  std::optional<std::uint64_t> dynamic_join_token_count;
  std::uint64_t static_bootstrap_token_count = 0;
  std::uint64_t acl_group_count = 0;
  std::uint64_t acl_rule_count = 0;
  std::string control_trust_mode = "unknown";
  bool control_cert_pin_configured = false;
  bool relay_cert_pin_configured = false;
};

MeshStatusWarning new_mesh_status_warning(std::string code, WarningSeverity severity, std::string message,
                                          std::string suggested_action);
std::optional<MeshStatusWarning> readiness_reason_warning(std::string_view reason);
std::string_view role_mode(const RoleSet& roles);

// Blocking: reads the control store.
std::expected<MeshStatusDoc, MeshAdminError> build_mesh_status(const MeshAdminContext& ctx, const runtime::Clock& clock);
// The answer as declared in admin/api: what the document holds, in the declaration's shape.
api::MeshStatus mesh_status_document(const MeshStatusDoc& doc);
std::string write_mesh_status_json(const MeshStatusDoc& doc);

}  // namespace trovane::admin::server

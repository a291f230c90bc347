#pragma once

// The `mesh` section: this node's place in the overlay mesh and the tables of its roles. The
// section is optional in `Config`; inside a given section no key is required. Names, URLs,
// addresses, networks and pins are kept as written and judged by validation.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/mesh_lists.hpp"
#include "config/mesh_roles_config.hpp"
#include "config/read_error.hpp"
#include "formats/value.hpp"

namespace trovane::config {

struct MeshWireGuardConfig {
  std::uint16_t mtu = 1280;
  std::uint32_t max_peer_tunnels = 256;
  friend bool operator==(const MeshWireGuardConfig&, const MeshWireGuardConfig&) = default;
};

enum class RelayUdpSidecarPacingMode : std::uint8_t { Legacy, Bandwidth, Unlimited };

struct MeshRelayUdpSidecarPacingConfig {
  RelayUdpSidecarPacingMode mode = RelayUdpSidecarPacingMode::Legacy;
  std::uint64_t target_bps = 0;
  std::uint64_t burst_bytes = 125000;
  friend bool operator==(const MeshRelayUdpSidecarPacingConfig&, const MeshRelayUdpSidecarPacingConfig&) = default;
};

struct MeshDirectStunConfig {
  bool enabled = false;
  std::string listen = "0.0.0.0:3478";
  std::optional<std::string> public_endpoint;
  friend bool operator==(const MeshDirectStunConfig&, const MeshDirectStunConfig&) = default;
};

struct MeshDirectConfig {
  bool keep_discovery_warm = true;
  MeshDirectStunConfig stun;
  friend bool operator==(const MeshDirectConfig&, const MeshDirectConfig&) = default;
};

std::string default_mesh_domain();        // "trovane.mesh"
std::string default_mesh_address_pool();  // "100.64.0.0/10"

// Groups by name, in ascending byte order whatever the document's order.
using MeshGroups = std::map<std::string, std::vector<std::string>, std::less<>>;

struct MeshConfig {
  bool enabled = false;
  std::string node_name;
  std::vector<std::string> roles;
  std::vector<std::string> join;
  std::optional<std::string> join_token;
  std::string control_cert_sha256;
  std::string relay_cert_sha256;
  std::optional<std::string> identity_key_path;
  std::string domain = default_mesh_domain();
  std::string address_pool = default_mesh_address_pool();
  bool auto_route = true;
  std::vector<std::string> advertise_routes;
  std::vector<std::string> exclude_routes;
  std::vector<MeshAclRule> acl;
  MeshGroups groups;
  std::optional<MeshControlConfig> control;  // required in the positional form
  std::optional<MeshRelayConfig> relay;      // required in the positional form
  MeshWireGuardConfig wireguard;
  std::optional<std::string> bridge_relay_endpoint;
  bool relay_udp_sidecar_enabled = true;
  MeshRelayUdpSidecarPacingConfig relay_udp_sidecar_pacing;
  MeshDirectConfig direct;
  friend bool operator==(const MeshConfig&, const MeshConfig&) = default;
};

MeshDirectConfig default_mesh_direct_config();
MeshDirectStunConfig default_mesh_direct_stun_config();
MeshRelayUdpSidecarPacingConfig default_mesh_relay_udp_sidecar_pacing_config();
std::string_view relay_udp_sidecar_pacing_mode_name(RelayUdpSidecarPacingMode mode);

ReadResult<MeshConfig> deserialize_mesh_config(const formats::Value& value);
ReadResult<MeshWireGuardConfig> deserialize_mesh_wireguard_config(const formats::Value& value);
ReadResult<MeshDirectConfig> deserialize_mesh_direct_config(const formats::Value& value);
ReadResult<MeshDirectStunConfig> deserialize_mesh_direct_stun_config(const formats::Value& value);
ReadResult<MeshRelayUdpSidecarPacingConfig> deserialize_mesh_relay_udp_sidecar_pacing_config(
    const formats::Value& value);
ReadResult<RelayUdpSidecarPacingMode> deserialize_relay_udp_sidecar_pacing_mode(const formats::Value& value);

}  // namespace trovane::config

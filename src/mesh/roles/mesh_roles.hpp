#pragma once

// The roles of a mesh server: the context they share and the components of each role, built from
// the configuration but not yet started (no socket is bound and no task runs until start), then
// the tasks the start runs. Building opens (and locks) the control store, which stays open until
// the roles are dropped.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commons/net/socket_address.hpp"
#include "config/mesh_config.hpp"
#include "config/mesh_lists.hpp"
#include "config/mesh_roles_config.hpp"
#include "mesh/acl/acl_policy.hpp"
#include "mesh/acl/acl_policy_cell.hpp"
#include "mesh/control/control_hub.hpp"
#include "mesh/control/control_server.hpp"
#include "mesh/identity/node_identity.hpp"
#include "mesh/relay/admission.hpp"
#include "mesh/relay/relay_hub.hpp"
#include "mesh/roles/build_error.hpp"
#include "mesh/roles/readiness.hpp"
#include "mesh/roles/role_tasks.hpp"
#include "mesh/store/control_store.hpp"
#include "mesh/stun/stun_counters.hpp"
#include "mesh/wire/constants.hpp"
#include "runtime/clock.hpp"
#include "runtime/shutdown_token.hpp"

namespace trovane::mesh::roles {

using commons::crypto::Bytes32;
using commons::crypto::NodeId;

using store::Ipv4Network;

// The context every mesh component shares.
struct MeshContext {
  std::string mesh_domain;
  std::shared_ptr<const identity::NodeIdentity> identity;
  // Empty until the control store open publishes the reconciled policy.
  std::shared_ptr<acl::AclPolicyCell> acl_policy = std::make_shared<acl::AclPolicyCell>();
  runtime::ShutdownToken mesh_token;
};

struct TlsPaths {
  std::string cert_path;
  std::string key_path;
};

struct ControlSettings {
  commons::net::SocketAddress listen;
  std::optional<TlsPaths> tls;
  std::filesystem::path state_path;
  std::vector<config::MeshJoinToken> join_tokens;
  std::optional<acl::AclPolicy> acl_policy;  // compiled only when `mesh.acl` has rules
  // The largest body of a peer map or join result frame the control sends, and so the size past
  // which the store refuses node changes; at most the protocol's limit.
  std::uint32_t frame_body_limit = wire::kMaxControlFrameBody;
};

struct RelaySettings {
  commons::net::SocketAddress listen;
  std::optional<TlsPaths> tls;
  std::string relay_id;
  wire::Endpoint endpoint;
  std::uint64_t max_conns_per_node = 0;
  std::uint64_t data_queue_capacity = 0;
  config::DataQueueOverflowPolicy data_queue_overflow_policy = config::DataQueueOverflowPolicy::DropOldest;
};

struct SidecarPacing {
  config::RelayUdpSidecarPacingMode mode = config::RelayUdpSidecarPacingMode::Legacy;
  std::optional<std::uint64_t> target_bps;   // bandwidth mode only
  std::optional<std::uint64_t> burst_bytes;  // bandwidth mode only
};

struct MeshServerSettings {
  std::vector<std::string> roles;  // as configured, in order
  std::optional<ControlSettings> control;
  std::optional<Ipv4Network> address_pool;  // host bits cleared
  std::optional<RelaySettings> relay;
  std::optional<commons::net::SocketAddress> stun_listen;
  SidecarPacing sidecar_pacing;
  bool relay_udp_sidecar_enabled = true;
};

struct ControlComponents {
  ControlSettings settings;
  std::optional<Ipv4Network> address_pool;
  std::shared_ptr<store::ControlStore> store;
  std::shared_ptr<control::ControlServer> server;
  std::shared_ptr<control::ControlHub> hub;
  std::shared_ptr<control::SharedPushers> pushers;
  NodeId node_id{};
  // The direct-endpoint registry the hub and the push loop share, and the STUN service's counters,
  // which the hub shows once a STUN socket serves.
  std::shared_ptr<control::DirectEndpointRegistry> direct_endpoints;
  std::shared_ptr<stun::StunServerCounters> stun_counters;
};

inline constexpr std::chrono::seconds kRelayTicketClockSkew{60};

struct RelayComponents {
  RelaySettings settings;
  std::vector<std::uint8_t> envelope_versions{1};
  Bytes32 control_public_key{};
  std::chrono::seconds ticket_clock_skew = kRelayTicketClockSkew;
  std::uint64_t ticket_epoch_floor = 0;
  // Whether a node may attach and keep its sessions: it is in the control store and not disabled.
  std::shared_ptr<relay::RelayMembership> membership;
  std::shared_ptr<relay::RelayHub> hub;
};

// The leaf certificate each listener serves, as DER; set by a start that succeeded.
struct ServedCertificateDer {
  std::vector<std::uint8_t> control;
  std::vector<std::uint8_t> relay;
};

// Built, then started once; dropped after shutdown, which closes the control store.
struct MeshRoles {
  std::optional<ControlComponents> control;
  std::optional<RelayComponents> relay;
  std::shared_ptr<MeshContext> context;
  runtime::ShutdownToken token;  // the context's mesh token: cancelling either cancels both
  // Every protocol timer and timestamp of both roles: tickets the control issues are checked by
  // the relay against the same time.
  std::shared_ptr<runtime::Clock> clock;
  std::shared_ptr<MeshReadinessCell> readiness = std::make_shared<MeshReadinessCell>();
  RoleSet roles;
  bool relay_udp_sidecar_enabled = true;
  config::MeshRelayUdpSidecarPacingConfig sidecar_pacing;
  std::optional<commons::net::SocketAddress> stun_listen;
  // Set by a start that succeeded; stopping the roles empties it.
  std::optional<ServerTaskSet> tasks;
  ServedCertificateDer served;
};

// Accepts only the roles control + relay (in either order). The role checks come first, so a bad
// role list never touches the store; the control fields are checked in the order state path,
// address pool, domain, before any file is created. Every connection between the two roles is
// made here, and checked with require_roles_connected before the roles are returned.
std::expected<MeshRoles, SupervisorBuildError> build_mesh_roles(
    MeshServerSettings settings, std::shared_ptr<MeshContext> context,
    std::shared_ptr<runtime::Clock> clock = runtime::system_clock());

// Ends the process as a broken invariant (status 101) when a connection between the built roles is
// missing: the control server's relay presence, the control hub's relay evictor, the relay's
// membership view of the control store, one clock for both, the control hub's direct-endpoint
// registry, the control store's peer-map budget and the STUN counters; once started, also the
// control hub's endpoint push nudge. An
// empty slot would otherwise only show as a step that silently never happens (no reattach nudge,
// no relay eviction, every relay attach refused, endpoint reports dropped, no snapshot pushed).
void require_roles_connected(const MeshRoles& roles);

}  // namespace trovane::mesh::roles

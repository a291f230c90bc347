#pragma once

// How a mesh node describes itself to the rest of the process: the roles it runs and how far its
// data path has come up. A server carries no client-side data path, so its readiness stays all
// false for the life of the process; the cell still exists and appears in the start log.

#include <string>

#include "config/role_set.hpp"
#include "runtime/snapshot.hpp"

namespace trovane::mesh::roles {

using config::RoleSet;

struct MeshReadiness {
  bool control_connected = false;
  bool peer_map_applied = false;
  bool acl_applied = false;
  bool relay_connected = false;
  bool packet_plane_running = false;
  friend bool operator==(const MeshReadiness&, const MeshReadiness&) = default;
};

// Log-field forms: "RoleSet { control: true, edge: false, relay: true, gateway: false }".
std::string role_set_debug_text(const RoleSet& roles);
std::string readiness_debug_text(const MeshReadiness& readiness);

// The published readiness: an immutable value swapped whole. Readers never block and see the old
// value or the new one, never a mixture.
using MeshReadinessCell = runtime::Snapshot<MeshReadiness>;

MeshReadiness load_mesh_readiness(const MeshReadinessCell& cell);
// Publishes the all-false value again.
void reset_mesh_readiness(MeshReadinessCell& cell);

}  // namespace trovane::mesh::roles

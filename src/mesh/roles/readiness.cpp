/*
 * Formats role sets and readiness values as one-line log text, and reads or resets the readiness
 * cell. Resetting publishes a default-constructed MeshReadiness, whose five flags all start false.
 */
#include "mesh/roles/readiness.hpp"

#include <fmt/format.h>

namespace trovane::mesh::roles {

std::string role_set_debug_text(const RoleSet& roles) {
  return fmt::format("RoleSet {{ control: {}, edge: {}, relay: {}, gateway: {} }}", roles.control, roles.edge,
                     roles.relay, roles.gateway);
}

std::string readiness_debug_text(const MeshReadiness& r) {
  return fmt::format(
      "MeshReadiness {{ control_connected: {}, peer_map_applied: {}, acl_applied: {}, relay_connected: {}, "
      "packet_plane_running: {} }}",
      r.control_connected, r.peer_map_applied, r.acl_applied, r.relay_connected, r.packet_plane_running);
}

// Dereferences the snapshot's current value and returns it by value, so a later store does not
// change what the caller holds.
MeshReadiness load_mesh_readiness(const MeshReadinessCell& cell) { return *cell.load(); }

void reset_mesh_readiness(MeshReadinessCell& cell) { cell.store(MeshReadiness{}); }

}  // namespace trovane::mesh::roles

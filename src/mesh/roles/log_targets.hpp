#pragma once

// The log targets of the mesh supervision, fixed once (operators filter by them): they stay what
// they are when the code that logs them moves between folders. The roles' start also reports under
// the roles' own targets (`store::kControlSupervisionTarget`, `relay::kRelaySupervisionTarget`,
// `relay::kUdpRelayTarget`, `stun::kStunServerTarget`).

#include <string_view>

namespace trovane::mesh::roles {

// The supervisor's start and its shutdown's completion.
inline constexpr std::string_view kLifecycleTarget = "trovane_mesh::mesh::supervisor::lifecycle";
// The phased stop of the mesh tasks.
inline constexpr std::string_view kMeshShutdownTarget = "trovane_mesh::mesh::shutdown";
// The mesh core's initialisation, which the service's start asks for.
inline constexpr std::string_view kMeshCoreTarget = "trovane_core::app::mesh::runtime";
// Configuration the assembly leaves unused.
inline constexpr std::string_view kSupervisorTarget = "mesh.supervisor";
// The relay's membership question, answered over the control store.
inline constexpr std::string_view kRelayMembershipTarget = "mesh.relay.membership";

}  // namespace trovane::mesh::roles

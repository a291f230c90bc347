#pragma once

// The log targets of the control role's shared work, fixed once (operators filter by them). The
// role's supervision target, shared with the store's open, is `store::kControlSupervisionTarget`.

#include <string_view>

namespace trovane::mesh::control {

// The hub event loop and its queue: endpoint reports, disco forwards.
inline constexpr std::string_view kHubTarget = "mesh.control.hub";
// The hub's paced broadcast of ACL and peer-map snapshots to the sessions.
inline constexpr std::string_view kHubBroadcastTarget = "mesh.hub.broadcast";
// The hub's liveness updates to capable sessions.
inline constexpr std::string_view kHubLivenessTarget = "mesh.hub.liveness";
// The hub's broadcast of the current direct-endpoint snapshot.
inline constexpr std::string_view kHubDirectTarget = "mesh.hub.direct";
// The direct-endpoint push loop.
inline constexpr std::string_view kDirectSupervisionTarget = "mesh.supervisor.direct";
// Building the direct-endpoint snapshot from the store.
inline constexpr std::string_view kDirectSnapshotTarget = "mesh.control.direct";
// The control session's membership gate.
inline constexpr std::string_view kMembershipTarget = "mesh.control.membership";

}  // namespace trovane::mesh::control

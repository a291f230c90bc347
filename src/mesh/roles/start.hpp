#pragma once

// The start and stop of built mesh roles: the control role (hub event loop, listener, accept loop),
// the relay role (listener, UDP relay sidecar, accept loop) and the control role's direct-endpoint
// tasks, in that order, every task entered in the roles' task set by the phase that stops it. A
// failure stops what the start had started before it returns.

#include <boost/asio/awaitable.hpp>

#include <expected>

#include "mesh/roles/mesh_roles.hpp"
#include "mesh/roles/start_error.hpp"

namespace trovane::mesh::roles {

// Starts `roles` once; their task set and served certificates are kept only when every role
// started.
boost::asio::awaitable<std::expected<void, SupervisorError>> start_mesh_roles(MeshRoles& roles);

// Cancels the roles' token and stops their tasks phase by phase; the readiness goes back to all
// false, also after a start that failed. The roles stay built: dropping them closes the store.
boost::asio::awaitable<void> stop_mesh_roles(MeshRoles& roles);

}  // namespace trovane::mesh::roles

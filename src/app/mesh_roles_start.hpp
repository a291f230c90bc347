#pragma once

// The mesh roles of the service start: the control role (hub event loop, listener, accept loop),
// the relay role (listener, UDP relay sidecar, accept loop) and the control role's direct-endpoint
// tasks, every task entered in the server task set by the phase that stops it. A failure stops
// what this step had started before it returns.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <vector>

#include "app/supervisor.hpp"
#include "mesh/control/session/control_listener.hpp"
#include "mesh/roles/start_error.hpp"

namespace trovane::app {

// What the control role runs that its own subsystem provides: the session on a stream whose TLS
// handshake succeeded, the hub's event loop, and the direct-endpoint tasks (STUN receive loops,
// endpoint push loop), started after the relay role.
struct ControlRoleHooks {
  std::function<mesh::control::session::ControlSessionFn(const mesh::roles::ControlComponents&, runtime::ShutdownToken)>
      session;
  std::function<runtime::TaskHandle(boost::asio::any_io_executor, std::shared_ptr<mesh::control::ControlHub>,
                                    runtime::ShutdownToken)>
      event_loop;
  std::function<std::expected<std::vector<runtime::TaskHandle>, mesh::roles::SupervisorError>(
      boost::asio::any_io_executor, mesh::roles::MeshSupervisor&, runtime::ShutdownToken)>
      direct_endpoint;
};
ControlRoleHooks default_control_role_hooks();

// Starts the roles of `mesh` once; its task set is kept only when every role started.
boost::asio::awaitable<std::expected<void, mesh::roles::SupervisorError>> start_mesh_roles(
    MeshCore& mesh, ControlRoleHooks hooks = default_control_role_hooks());

}  // namespace trovane::app

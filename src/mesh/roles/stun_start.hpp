#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <expected>
#include <optional>
#include <vector>

#include "commons/net/socket_address.hpp"
#include "mesh/roles/build_error.hpp"
#include "mesh/roles/mesh_roles.hpp"
#include "runtime/shutdown_token.hpp"
#include "runtime/task.hpp"

namespace trovane::mesh::roles {

// What the control role hands the STUN service when it starts.
struct StunRoleSettings {
  runtime::ShutdownToken token;  // the control role's tasks end when it fires
  std::optional<commons::net::SocketAddress> listen;  // none: no STUN socket, only the push loop
};

// Starts the control role's direct-endpoint tasks: the endpoint push loop over the components'
// registry (with a new nudge stored in the hub) and, with a listen address, one receive task per
// socket that binds, sharing one limiter and the components' counters (shown by the hub once a
// socket serves). Returns the handles, the push loop first: nothing at all without settings, the
// missing-component error without built control components. A listen address that binds nothing
// is logged and leaves the role running.
std::expected<std::vector<runtime::TaskHandle>, SupervisorBuildError> start_stun_server(
    const boost::asio::any_io_executor& executor, const ControlComponents* control,
    const std::optional<StunRoleSettings>& settings);

}  // namespace trovane::mesh::roles

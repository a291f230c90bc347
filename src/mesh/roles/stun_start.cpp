/*
 * Starts the control role's direct-endpoint tasks: the push loop over the direct-endpoint
 * registry, and one STUN receive loop for each UDP socket bound for the listen address. Each task
 * captures shared pointers and the token by value, so it does not depend on this call's locals.
 * All bound sockets share one source limiter and the components' counters. The counters are
 * published to the hub only when at least one socket bound.
 */
#include "mesh/roles/stun_start.hpp"

#include "mesh/control/endpoint_push_loop.hpp"
#include "mesh/roles/hub_slots.hpp"
#include "mesh/stun/log_targets.hpp"
#include "mesh/stun/stun_server.hpp"
#include "runtime/log/log.hpp"

namespace trovane::mesh::roles {

namespace asio = boost::asio;
namespace log = runtime::log;
using asio::ip::udp;

std::expected<std::vector<runtime::TaskHandle>, SupervisorBuildError> start_stun_server(
    const asio::any_io_executor& executor, const ControlComponents* control,
    const std::optional<StunRoleSettings>& settings) {
  std::vector<runtime::TaskHandle> tasks;
  if (!settings) return tasks;
  // Every shared component is checked before anything is spawned, so a missing one returns an
  // error with no task started.
  if (!control || !control->hub || !control->direct_endpoints || !control->stun_counters) {
    SupervisorBuildError error;
    error.kind = SupervisorBuildError::Kind::MissingComponent;
    error.name = "control";
    return std::unexpected(std::move(error));
  }
  const std::shared_ptr<control::ControlHub> hub = control->hub;
  // The nudge is installed in the hub before the push loop spawns, and the loop receives the same
  // nudge.
  auto nudge = install_endpoint_push_nudge(*hub);
  const std::shared_ptr<control::DirectEndpointRegistry> registry = control->direct_endpoints;
  tasks.push_back(runtime::spawn_task(executor, [registry, hub, token = settings->token, nudge]() {
    return control::endpoint_push_loop(registry, hub, token, nudge);
  }));
  // Without a listen address, only the push loop runs.
  if (!settings->listen) return tasks;

  auto limiter = std::make_shared<stun::StunSourceLimiter>();
  const std::shared_ptr<stun::StunServerCounters> counters = control->stun_counters;
  const std::shared_ptr<runtime::Clock> clock = hub->server->clock;
  auto sockets = stun::bind_stun_sockets(executor, *settings->listen);
  for (udp::socket& socket : sockets) {
    // The socket is moved into a shared_ptr so that the lambda captures a pointer; the receive
    // loop moves the socket out when the task runs.
    auto shared = std::make_shared<udp::socket>(std::move(socket));
    tasks.push_back(runtime::spawn_task(executor, [shared, limiter, counters, clock, token = settings->token]() {
      return stun::stun_server_recv_loop(std::move(*shared), limiter, counters, clock, token);
    }));
  }
  if (sockets.empty()) {
    log::warn(stun::kStunServerTarget, "no STUN UDP sockets started; STUN observation disabled",
              {{"event_kind", "mesh_stun_server_start_failure"},
               {"owner", "control_role_start"},
               {"operation", "bind_stun_listeners"},
               {"failure_class", "no_listener_bound"},
               {"stun_listen", settings->listen->to_string()}});
  } else {
    publish_stun_counters(*hub, counters);
  }
  return tasks;
}

}  // namespace trovane::mesh::roles

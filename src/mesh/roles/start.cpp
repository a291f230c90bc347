/*
 * Starts the built mesh roles on the current coroutine's executor, and stops them.
 * start_mesh_roles runs the control role, then the relay role, then the control role's
 * direct-endpoint tasks. Each step adds its handles to a local ServerTaskSet through a RoleStart,
 * which also gathers the served certificates. The task set and the certificates move into the
 * roles only when every step succeeds. Otherwise the shared token is cancelled and the partial set
 * is shut down under a fresh five-second deadline. stop_mesh_roles cancels the same token, takes
 * the task set out and resets the readiness cell.
 */
#include "mesh/roles/start.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "mesh/control/hub_event_loop.hpp"
#include "mesh/control/session/control_session.hpp"
#include "mesh/relay/log_targets.hpp"
#include "mesh/relay/relay_listener.hpp"
#include "mesh/roles/hub_slots.hpp"
#include "mesh/roles/listeners.hpp"
#include "mesh/roles/log_targets.hpp"
#include "mesh/roles/stun_start.hpp"
#include "mesh/roles/tls_config.hpp"
#include "mesh/store/log_targets.hpp"
#include "runtime/log/log.hpp"
#include "runtime/socket_address.hpp"
#include "runtime/tcp_listener.hpp"

namespace trovane::mesh::roles {

namespace asio = boost::asio;
namespace log = runtime::log;
namespace session = control::session;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Builds the error result shared by every start step; detail stays empty for kinds that carry no
// text, such as ComponentMissing.
std::unexpected<SupervisorError> fail(SupervisorError::Kind kind, std::string name, std::string detail = {}) {
  return std::unexpected(SupervisorError{kind, std::move(name), std::move(detail)});
}

// The listen address is parsed when the roles are built, so only the TLS paths can be absent here:
// the certificate path is checked before the key path.
std::optional<std::string> missing_tls_field(std::string_view role, const std::optional<TlsPaths>& tls) {
  // An absent TLS block is reported as a missing certificate: role "relay" with no TLS settings
  // gives the field "relay_tls_cert".
  if (!tls || tls->cert_path.empty()) return fmt::format("{}_tls_cert", role);
  if (tls->key_path.empty()) return fmt::format("{}_tls_key", role);
  return std::nullopt;
}

}  // namespace

namespace {

// Carries the state of one start call: the roles being started, the task set being filled and the
// certificates gathered so far, which reach the roles only if the whole start succeeds.
struct RoleStart {
  MeshRoles& roles;
  ServerTaskSet& tasks;
  ServedCertificateDer served;
};

control::session::ControlSessionFn control_session(const ControlComponents& control) {
  return session::control_session_fn(
      session::ControlSessionContext{control.server, control.hub, session::relay_ticket_hooks()});
}

// The push loop and the STUN sockets, after the relay role started.
std::expected<std::vector<runtime::TaskHandle>, SupervisorError> start_direct_endpoint(asio::any_io_executor executor,
                                                                                       MeshRoles& roles) {
  // A missing control component becomes a null pointer, which start_stun_server reports as its own
  // error; any error it returns is mapped here to ComponentMissing for "control".
  const ControlComponents* control = roles.control ? &*roles.control : nullptr;
  // Settings are always passed, so a successful result holds at least the push loop;
  // roles.stun_listen decides whether STUN sockets are bound too.
  auto started = start_stun_server(executor, control, StunRoleSettings{roles.token, roles.stun_listen});
  if (!started) return fail(SupervisorError::Kind::ComponentMissing, "control");
  return std::move(*started);
}

asio::awaitable<std::expected<void, SupervisorError>> start_control_role(asio::any_io_executor executor,
                                                                         RoleStart& start) {
  MeshRoles& roles = start.roles;
  if (!roles.control) co_return fail(SupervisorError::Kind::ComponentMissing, "control");
  ControlComponents& control = *roles.control;
  if (auto field = missing_tls_field("control", control.settings.tls)) {
    co_return fail(SupervisorError::Kind::MissingNetworkField, "control", *field);
  }
  // TLS is built before any task is spawned, so a bad certificate or key fails the role with
  // nothing to undo.
  auto tls = build_tls_server_config(control.settings.tls->cert_path, control.settings.tls->key_path,
                                         kControlAlpn);
  if (!tls) {
    co_return fail(SupervisorError::Kind::TlsConfig, {}, TlsConfigError{"control", tls.error()}.message());
  }
  // From here a task exists that is not yet in the task set: if the bind below fails, the token is
  // cancelled and the hub loop joined here, because the caller's shutdown would not see it.
  runtime::TaskHandle hub_loop = mesh::control::spawn_event_loop(executor, control.hub, roles.token);
  const tcp::endpoint configured = to_tcp_endpoint(control.settings.listen);
  auto listener = session::bind_control_listener(executor, configured);
  if (!listener) {
    roles.token.cancel();
    (void)co_await hub_loop.join();
    co_return fail(SupervisorError::Kind::ControlListenerBind, control.settings.listen.to_string(),
                   listener.error().message());
  }
  const tcp::endpoint bound = runtime::reported_address(*listener, configured);
  log::info(store::kControlSupervisionTarget, "control accept loop bound",
            {{"listen", runtime::socket_address_text(bound)}});
  // The certificate is recorded only after the bind succeeded, and it reaches roles.served only if
  // every later step succeeds too.
  start.served.control = served_certificate_der(**tls);

  session::ControlListener accept;
  accept.options_preset = session::preset_connection_options(*listener);
  accept.accept = session::accept_from(std::make_shared<tcp::acceptor>(std::move(*listener)));
  accept.tls = *tls;
  accept.session = control_session(control);
  accept.clock = roles.clock;
  // Because the spawned lambda copies accept, the gate is held through a shared_ptr so that every
  // copy refers to the same gate.
  accept.gate = std::make_shared<session::HandshakeGate>(session::kDefaultMaxHandshakes);
  // The listener settings and the token are captured by value, so the task does not refer to this
  // coroutine frame, which ends when start_control_role returns.
  auto loop = runtime::spawn_task(executor, [accept, token = roles.token]() -> asio::awaitable<void> {
    auto run = session::control_accept_loop(accept, token);
    co_await std::move(run);
  });
  // The accept loop comes first and the hub loop second, which is the order in which the
  // "control.listener" phase joins them.
  start.tasks.install_control_listener({std::move(loop), std::move(hub_loop)});
  co_return std::expected<void, SupervisorError>{};
}

std::expected<void, SupervisorError> start_relay_role(asio::any_io_executor executor, RoleStart& start) {
  MeshRoles& roles = start.roles;
  if (!roles.relay) return fail(SupervisorError::Kind::ComponentMissing, "relay");
  RelayComponents& relay = *roles.relay;
  if (auto field = missing_tls_field("relay", relay.settings.tls)) {
    return fail(SupervisorError::Kind::MissingNetworkField, "relay", *field);
  }
  auto tls = build_tls_server_config(relay.settings.tls->cert_path, relay.settings.tls->key_path, kRelayAlpn);
  if (!tls) return fail(SupervisorError::Kind::TlsConfig, {}, TlsConfigError{"relay", tls.error()}.message());
  const tcp::endpoint configured = to_tcp_endpoint(relay.settings.listen);
  auto listener = mesh::relay::bind_relay_listener(executor, configured);
  // A relay bind failure has spawned nothing, so it just returns; the caller then shuts down the
  // control tasks that are already installed.
  if (!listener) {
    return fail(SupervisorError::Kind::RelayListenerBind, relay.settings.listen.to_string(),
                listener.error().message());
  }
  const tcp::endpoint bound = runtime::reported_address(*listener, configured);
  log::info(relay::kRelaySupervisionTarget, "relay accept loop bound",
            {{"listen", runtime::socket_address_text(bound)}});
  start.served.relay = served_certificate_der(**tls);

  // The sidecar is set up next to the bound TCP address; whether it bound is read from its outcome
  // kind below, and its sidecar member goes into admission either way.
  auto sidecar = bind_udp_relay_sidecar(executor, bound, roles.relay_udp_sidecar_enabled,
                                            roles.sidecar_pacing, relay.hub, roles.token, roles.clock);

  auto settings = std::make_shared<mesh::relay::RelayAdmissionSettings>();
  settings->relay_id = relay.settings.relay_id;
  settings->supported_envelope_versions = relay.envelope_versions;
  settings->control_public_key = relay.control_public_key;
  // The skew is passed as a plain count of the duration's ticks.
  settings->ticket_skew_secs = relay.ticket_clock_skew.count();
  settings->min_peer_map_epoch = relay.ticket_epoch_floor;
  settings->membership = relay.membership;
  auto ctx = std::make_shared<mesh::relay::RelayListenerContext>();
  ctx->tls = *tls;
  ctx->admission = {relay.hub, settings, sidecar.sidecar, roles.clock};
  ctx->token = roles.token;
  auto acceptor = std::make_shared<tcp::acceptor>(std::move(*listener));
  // The loop receives the context as a pointer to const, so the admission settings built above are
  // read-only from here on.
  auto loop = runtime::spawn_task(executor, [acceptor, ctx = std::shared_ptr<const mesh::relay::RelayListenerContext>(ctx)]()
                                      -> asio::awaitable<void> {
    auto run = mesh::relay::relay_accept_loop(std::move(*acceptor), ctx);
    co_await std::move(run);
  });
  std::vector<runtime::TaskHandle> tasks;
  tasks.push_back(std::move(loop));
  // The sidecar's receive loop is kept only when the sidecar bound; otherwise the relay phase
  // holds just the accept loop.
  if (sidecar.kind == UdpSidecarOutcome::Kind::Bound) tasks.push_back(std::move(sidecar.receive_loop));
  start.tasks.install_relay_server(std::move(tasks));
  return {};
}

}  // namespace

asio::awaitable<std::expected<void, SupervisorError>> start_mesh_roles(MeshRoles& roles) {
  // A task set on the roles means an earlier start succeeded; a failed start never sets it, so a
  // later call is not refused by this check.
  if (roles.tasks) co_return fail(SupervisorError::Kind::AlreadyStarted, {});
  auto executor = co_await asio::this_coro::executor;
  ServerTaskSet tasks;
  RoleStart start{roles, tasks, {}};

  // A default-constructed expected<void> holds success, so a role that is not configured leaves
  // the chain going to the next step.
  std::expected<void, SupervisorError> started;
  if (roles.roles.control) started = co_await start_control_role(executor, start);
  if (started && roles.roles.relay) {
    started = start_relay_role(executor, start);
  }
  // This step runs only after both roles succeeded; install_control_direct_endpoint requires the
  // control listener, which the control start installed on this path.
  if (started && roles.roles.control) {
    auto direct = start_direct_endpoint(executor, roles);
    if (direct) tasks.install_control_direct_endpoint(std::move(*direct));
    else started = std::unexpected(direct.error());
  }
  // The token is cancelled before the join so running tasks can see it; the local set holds
  // exactly the tasks started so far, and nothing is stored in the roles.
  if (!started) {
    roles.token.cancel();
    co_await shutdown_server_tasks(tasks, std::chrono::steady_clock::now() + kShutdownJoinDeadline);
    co_return std::unexpected(started.error());
  }
  roles.served = std::move(start.served);
  roles.tasks = std::move(tasks);
  require_roles_connected(roles);
  log::info(kLifecycleTarget, "mesh supervisor started",
            {{"roles", role_set_debug_text(roles.roles)},
             {"packet_plane", roles.roles.edge},
             {"gateway", roles.roles.gateway},
             {"readiness", readiness_debug_text(load_mesh_readiness(*roles.readiness))}});
  co_return std::expected<void, SupervisorError>{};
}

asio::awaitable<void> stop_mesh_roles(MeshRoles& roles) {
  roles.token.cancel();
  // Taking the set out makes a repeated stop a no-op for tasks. The readiness reset still runs
  // each time, but the completion line is logged only when a task set was present.
  auto tasks = std::exchange(roles.tasks, std::nullopt);
  if (tasks) co_await shutdown_server_tasks(*tasks, std::chrono::steady_clock::now() + kShutdownJoinDeadline);
  reset_mesh_readiness(*roles.readiness);
  if (tasks) log::info(kLifecycleTarget, "mesh supervisor shutdown complete");
}

}  // namespace trovane::mesh::roles

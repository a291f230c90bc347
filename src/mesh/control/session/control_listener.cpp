/*
 * Accepts control connections and carries each one through TLS to the control session.
 * control_accept_loop adapts the listener's AcceptFn to the runtime accept loop, and each accepted
 * socket must first take a HandshakeGate slot; without one it is closed at once. An admitted
 * connection gets a detached control_connection_task on a new strand, which runs accept_tls
 * (socket options unless preset, TLS handshake and ALPN check under kHandshakeTimeout) and then
 * hands the stream, the peer text, the start instant and the slot to the listener's session
 * function. The gate's count is shared by all those tasks, hence atomic; a Slot gives its unit
 * back when released or destroyed.
 */
#include "mesh/control/session/control_listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cstring>
#include <string_view>

#include "mesh/store/log_targets.hpp"
#include "mesh/transport/log_targets.hpp"
#include "mesh/wire/constants.hpp"
#include "runtime/accept_loop.hpp"
#include "runtime/deadline.hpp"
#include "runtime/elapsed.hpp"
#include "runtime/log/log.hpp"
#include "runtime/shutdown_token.hpp"
#include "runtime/socket_address.hpp"
#include "runtime/task.hpp"
#include "runtime/tcp_listener.hpp"

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace trovane::mesh::control::session {

namespace asio = boost::asio;
namespace log = runtime::log;
using asio::ip::tcp;
using transport::TlsStream;
using wire::TlsTransportError;

namespace {

constexpr std::string_view kTarget = store::kControlSupervisionTarget;

void configure_socket(tcp::socket& socket) {
  if (const int error = runtime::set_connection_options(socket.native_handle()); error != 0) {
    log::warn(transport::kControlTlsTarget, "failed to configure control TCP keepalive/nodelay",
              {{"event_kind", "mesh_control_socket_config_failure"},
               {"owner", "control_tls_transport"},
               {"operation", "configure_tcp_stream"},
               {"failure_class", "socket_option"},
               {"phase", "socket_config"},
               {"error", std::string(std::strerror(error))}});
  }
}

}  // namespace

// ---- handshake gate ---------------------------------------------------------------------------

void HandshakeGate::Slot::release() {
  // Release can be called more than once: an empty or moved-from slot returns here, so the
  // destructor that follows an explicit release by the session does not decrement the count a
  // second time.
  if (!gate_) return;
  gate_->in_handshake_.fetch_sub(1);
  // Dropping the reference also means the gate, owned through shared pointers, lives as long as
  // any slot still holds it.
  gate_.reset();
}

std::shared_ptr<transport::PreAuthBudget> HandshakeGate::Slot::buffer_budget() const {
  // Every held slot returns the same budget, so all readers of connections in their handshake draw
  // from one cap.
  return gate_ ? gate_->buffers_ : nullptr;
}

HandshakeGate::Slot HandshakeGate::try_enter() {
  // Compare-and-swap rather than a plain increment: the count only rises while it is below the
  // limit. Example: limit 1024, two threads both load 1023; one swaps to 1024, the other's failed
  // swap reloads 1024 into current, the loop condition fails and that connection is refused.
  std::size_t current = in_handshake_.load();
  while (current < limit_) {
    if (in_handshake_.compare_exchange_weak(current, current + 1)) {
      // A value from admit() means refusals came before this grant, so the recovery is logged
      // once, with how many that episode refused.
      if (const auto refused = refusals_.admit()) {
        log::info(kTarget, "control handshake admission recovered",
                  {{"event_kind", "mesh_control_handshake_limit_recovered"},
                   {"owner", "control_accept_loop"},
                   {"operation", "admit_connection"},
                   {"refused_in_episode", *refused}});
      }
      // shared_from_this needs the gate to be owned by a shared_ptr, as ControlListener holds it;
      // a gate held any other way cannot hand out slots.
      return Slot(shared_from_this());
    }
  }
  const transport::RefusalEpisodes::Refusal refusal = refusals_.refuse();
  // Only the refusal that opens an episode logs, so a flood against a full gate writes one warning
  // while the total keeps counting.
  if (refusal.opened) {
    log::warn(kTarget, "control handshake limit reached; closing excess connections until a slot frees",
              {{"event_kind", "mesh_control_handshake_limit"},
               {"owner", "control_accept_loop"},
               {"operation", "admit_connection"},
               {"failure_class", "handshake_limit"},
               {"limit", limit_},
               {"refused_total", refusal.total}});
  }
  return Slot();
}

// ---- accept loop ------------------------------------------------------------------------------

std::expected<tcp::acceptor, boost::system::error_code> bind_control_listener(asio::any_io_executor executor,
                                                                             const tcp::endpoint& endpoint) {
  // The backlog equals the gate's default limit, 1024, narrowed to int for the listen call.
  return runtime::bind_tcp_listener(std::move(executor), endpoint, static_cast<int>(kDefaultMaxHandshakes));
}

bool preset_connection_options(tcp::acceptor& listener) {
  // set_connection_options reports success as 0; any other value is an error code.
  return runtime::set_connection_options(listener.native_handle()) == 0;
}

AcceptFn accept_from(std::shared_ptr<tcp::acceptor> acceptor) {
  // The lambda keeps the acceptor alive for as long as any copy of the AcceptFn exists, and uses
  // its executor for the socket of a failed accept.
  return [acceptor, accept = runtime::accept_from(acceptor)](
             asio::cancellation_slot cancel) -> asio::awaitable<AcceptedConnection> {
    auto op = accept(cancel);
    auto accepted = co_await std::move(op);
    // A failed accept still has to carry a socket: an unopened one on the acceptor's executor,
    // with a default peer.
    if (!accepted) co_return AcceptedConnection{accepted.error(), tcp::socket(acceptor->get_executor()), {}};
    co_return AcceptedConnection{{}, std::move(accepted->socket), accepted->peer};
  };
}

asio::awaitable<void> control_accept_loop(ControlListener listener, runtime::ShutdownToken token) {
  const auto executor = co_await asio::this_coro::executor;
  // Turns the AcceptFn's error-field result back into the expected form the runtime loop takes; a
  // set error becomes unexpected and no socket is passed on.
  runtime::AcceptOnce accept = [accept = std::move(listener.accept)](asio::cancellation_slot cancel)
      -> asio::awaitable<std::expected<runtime::AcceptedSocket, boost::system::error_code>> {
    auto op = accept(cancel);
    auto accepted = co_await std::move(op);
    if (accepted.error) co_return std::unexpected(accepted.error);
    co_return runtime::AcceptedSocket{std::move(accepted.socket), accepted.peer};
  };
  // The clock is copied out before the listener is moved into the handler below; after that move
  // listener.clock is empty.
  const std::shared_ptr<runtime::Clock> clock = listener.clock;
  // The listener moves into the handler: a copy would hold what its session hooks hold (the hub)
  // once more for the loop's whole life. Its connections share it: a copy in each would hold its
  // functions' captures once more for every live session.
  runtime::ConnectionHandler handle = [listener = std::make_shared<const ControlListener>(std::move(listener)),
                                       executor](runtime::AcceptedSocket connection) {
    HandshakeGate::Slot slot = listener->gate->try_enter();
    // The gate is full: the socket is closed before any TLS work, and a close error is ignored
    // because the connection is dropped either way.
    if (!slot.held()) {
      boost::system::error_code ignored;
      connection.socket.close(ignored);
      return;
    }
    // Each connection task on a strand of its own: the TLS handshakes of a burst of connections
    // run on all the runtime's threads at once rather than taking turns on this loop's strand.
    auto task = control_connection_task(std::move(connection.socket), connection.peer, listener, std::move(slot));
    // The slot moves into the task and stays held until the session releases it after its protocol
    // handshake, or until the task ends early.
    asio::co_spawn(runtime::new_strand(executor), std::move(task), asio::detached);
  };
  runtime::AcceptLoopSettings settings;
  settings.events.target = kTarget;
  settings.events.failure_message = "control accept became unavailable; suppressing repeats until recovery";
  settings.events.repeat_message = "control accept retry still failing";
  settings.events.recovered_message = "control listener accept recovered";
  settings.events.owner = "control_accept_loop";
  settings.events.failure_kind = "mesh_control_accept_failure";
  settings.events.recovered_kind = "mesh_control_accept_recovered";
  settings.events.stopped_message = "control accept loop exiting (shutdown cancelled)";
  settings.events.cancelled_message = "control accept loop exiting (cancelled)";
  // After a failed accept the loop retries every 50 ms, whatever the failure.
  settings.backoff = runtime::AcceptBackoff::fixed(kAcceptRetryDelay);
  auto loop = runtime::accept_loop(std::move(accept), std::move(handle), settings, *clock, std::move(token));
  co_await std::move(loop);
}

// ---- connection task --------------------------------------------------------------------------

asio::awaitable<std::expected<void, TlsTransportError>> control_tls_accept(transport::TlsStream& stream,
                                                                          asio::cancellation_slot cancel) {
  // as_tuple delivers failures, including a cancellation through the deadline's slot, as an error
  // code rather than an exception.
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                              asio::bind_cancellation_slot(cancel, asio::as_tuple(asio::use_awaitable)));
  // A handshake cancelled by the deadline also arrives here as an Io error; accept_tls tells the
  // two apart with deadline.expired().
  if (ec) co_return std::unexpected(TlsTransportError{TlsTransportError::Kind::Io, ec.message(), {}, {}});
  co_return transport::check_alpn(stream, wire::kControlAlpn);
}

namespace {

// The connection's TLS phase under its deadline: the stream once the handshake and the ALPN check
// succeeded, nothing when the connection ends here. A coroutine of its own, so that what the
// handshake and its log lines needed goes with its frame rather than staying in the connection
// task's frame for the whole life of the session.
asio::awaitable<std::unique_ptr<transport::TlsStream>> accept_tls(tcp::socket& socket, const ControlListener& listener,
                                                       const std::string& peer, runtime::Clock::SteadyTime start) {
  const runtime::Clock& clock = *listener.clock;
  if (!listener.options_preset) configure_socket(socket);
  // The caller's socket is moved into the stream and is empty from here on.
  auto stream = std::make_unique<transport::TlsStream>(std::move(socket), *listener.tls);
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The deadline counts from the connection's start rather than from now, so whatever ran before
  // the handshake uses up part of the 30 seconds.
  runtime::Deadline deadline(*listener.clock, start + kHandshakeTimeout, executor, cancellation.slot());
  auto result = co_await control_tls_accept(*stream, deadline.slot());
  // The timeout is checked first: a handshake that failed once the deadline had fired is logged as
  // a timeout, not as a TLS error.
  if (!result && deadline.expired()) {
    log::warn(kTarget, "control TLS handshake timed out; dropping connection",
              {{"event_kind", "mesh_control_server_connection_failure"},
               {"owner", "control_connection_task"},
               {"operation", "tls_handshake"},
               {"phase", "tls_handshake"},
               {"failure_class", "timeout"},
               {"peer", peer},
               {"timeout_ms", static_cast<std::uint64_t>(
                                  std::chrono::duration_cast<std::chrono::milliseconds>(kHandshakeTimeout).count())},
               {"elapsed_ms", runtime::elapsed_ms(start, clock.steady_now())}});
    // Returning null ends the connection; the stream, and the socket inside it, are destroyed with
    // this frame.
    co_return nullptr;
  }
  if (!result) {
    log::warn(kTarget, "control TLS handshake failed; dropping connection",
              {{"event_kind", "mesh_control_server_connection_failure"},
               {"owner", "control_connection_task"},
               {"operation", "tls_handshake"},
               {"phase", "tls_handshake"},
               {"failure_class", "tls_error"},
               {"peer", peer},
               {"error", result.error().message()},
               {"elapsed_ms", runtime::elapsed_ms(start, clock.steady_now())}});
    co_return nullptr;
  }
  log::debug(kTarget, "control TLS handshake completed",
             {{"event_kind", "mesh_control_server_connection_phase"},
              {"phase", "tls_handshake"},
              {"outcome", "completed"},
              {"peer", peer},
              {"elapsed_ms", runtime::elapsed_ms(start, clock.steady_now())}});
  co_return stream;
}

}  // namespace

asio::awaitable<void> control_connection_task(tcp::socket socket, tcp::endpoint peer_endpoint,
                                              std::shared_ptr<const ControlListener> listener, HandshakeGate::Slot slot) {
  // One start instant serves both the TLS deadline and the session's connection timing.
  const auto start = listener->clock->steady_now();
  const std::string peer = runtime::socket_address_text(peer_endpoint);
  auto accepting = accept_tls(socket, *listener, peer, start);
  std::unique_ptr<transport::TlsStream> stream = co_await std::move(accepting);
  // On a failed TLS phase the slot is destroyed with this frame, which frees its gate unit for the
  // next connection.
  if (!stream) co_return;
  // The slot passes to the session, which releases it once its protocol handshake ends.
  auto session = listener->session(std::move(stream), peer, start, std::move(slot));
  co_await std::move(session);
}

}  // namespace trovane::mesh::control::session

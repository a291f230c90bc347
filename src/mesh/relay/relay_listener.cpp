/*
 * Accepts relay TCP connections and runs each to its end: the socket gets its options, TLS is
 * accepted under a deadline with the relay ALPN checked, the session is admitted, and a watcher
 * then waits for whatever ends it first. Teardown goes in a fixed order: stop the reader and the
 * writer, drop the session's UDP sidecar binding, log the end, detach from the hub. The shared
 * RelayListenerContext carries the clock, hub, sidecar, TLS context and cancellation token to
 * every connection task. The accept loop runs beside a maintenance task that prunes the hub's idle
 * per-node state, and both stop on the token.
 */
#include "mesh/relay/relay_listener.hpp"

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns;
// the frame is allocated and freed by the same class operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "commons/os_error.hpp"
#include "mesh/relay/log_targets.hpp"
#include "mesh/relay/relay_frame.hpp"
#include "mesh/relay/udp_relay/udp_relay_sidecar.hpp"
#include "mesh/transport/tls_transport.hpp"
#include "mesh/wire/constants.hpp"
#include "runtime/accept_loop.hpp"
#include "runtime/deadline.hpp"
#include "runtime/log/log.hpp"
#include "runtime/socket_address.hpp"
#include "runtime/tcp_listener.hpp"
#include "runtime/wait_any.hpp"

namespace trovane::mesh::relay {

namespace asio = boost::asio;
namespace log = runtime::log;
using namespace asio::experimental::awaitable_operators;
using commons::crypto::node_id_short_hex;
using End = RelaySessionEndReason;

namespace {

constexpr std::string_view kTarget = kRelaySupervisionTarget;
// Completion token that hands the error code back in a tuple instead of throwing, so handshake
// failures become values.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Unix seconds from the wall clock; a time before the epoch gives 0 rather than a negative count.
std::int64_t wall_unix_seconds(const runtime::Clock& clock) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

// a - b that clamps instead of wrapping: if the subtraction overflows, a negative b means the true
// result was too large (e.g. INT64_MAX - (-1) gives INT64_MAX), otherwise too small (INT64_MIN - 1
// gives INT64_MIN).
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

// `error` is an errno-style code turned into text; with_mss adds the requested segment size, which
// only the TCP_MAXSEG failure passes.
void warn_socket_option(std::string_view message, std::string_view operation, int error, bool with_mss) {
  const std::string text = std::strerror(error);
  if (with_mss) {
    log::warn(kRelayTlsTarget, message,
              {{"event_kind", "mesh_relay_socket_option_failure"},
               {"owner", "relay_tls_transport"},
               {"operation", operation},
               {"failure_class", "socket_option"},
               {"error", text},
               {"max_segment_size", kRelayMaxSegment}});
    return;
  }
  log::warn(kRelayTlsTarget, message,
            {{"event_kind", "mesh_relay_socket_option_failure"},
             {"owner", "relay_tls_transport"},
             {"operation", operation},
             {"failure_class", "socket_option"},
             {"error", text}});
}

// `last` is the one field that differs between the failures: the timeout for a deadline miss, the
// error text for a failed accept.
void log_tls_failure(std::string_view message, std::string_view failure_class, const std::string& peer, const log::Field& last) {
  log::warn(kTarget, message,
            {{"event_kind", "mesh_relay_server_connection_failure"},
             {"owner", "relay_connection_task"},
             {"operation", "tls_handshake"},
             {"failure_class", failure_class},
             {"peer", peer},
             last});
}

// Server side of TLS with the relay application protocol checked; the error text on failure.
asio::awaitable<std::expected<void, std::string>> relay_tls_accept(transport::TlsStream& stream) {
  auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  if (error) co_return std::unexpected("tls io: " + error.message());
  // ALPN is checked only after a successful handshake; a peer that negotiated another protocol
  // fails the accept with the check's message.
  if (auto alpn = transport::check_alpn(stream, relay::kRelayAlpn); !alpn) co_return std::unexpected(alpn.error().message());
  co_return std::expected<void, std::string>{};
}

// The body's own reason is used only when the task exited as Finished and its outcome recorded a
// reason; any other exit (an error, or no exit yet) becomes a join error naming the task, with the
// exit's error text or "task did not finish".
End task_end(const RelaySessionTaskResult& task, RelaySessionTask which) {
  const auto exit = task.task.try_exit();
  if (exit && exit->kind == runtime::TaskExit::Kind::Finished && task.outcome->reason) return *task.outcome->reason;
  return End::join_error(which, exit ? exit->error : std::string("task did not finish"));
}

void log_session_end(const End& end, const std::string& peer, const AdmittedRelaySession& s, std::int64_t now_unix) {
  const std::string node = node_id_short_hex(s.node);
  const std::string session = s.session_id.debug();
  const std::string termination = end.debug();
  // Seconds left on the ticket, clamped instead of wrapping; negative once the deadline has
  // passed.
  const std::int64_t until_expiry = saturating_sub(s.deadline_unix, now_unix);
  // Shared shape for the failure kinds; with_reason adds the end's reason, left out only for
  // closed outbound queues, which carry none.
  auto failure = [&](std::string_view message, std::string_view owner, std::string_view operation,
                     std::string_view failure_class, bool with_reason) {
    if (with_reason) {
      log::warn(kTarget, message,
                {{"event_kind", "mesh_relay_server_session_failure"}, {"owner", owner}, {"operation", operation},
                 {"failure_class", failure_class}, {"peer", peer}, {"node_id", node}, {"session_id", session},
                 {"reason", end.reason}});
    } else {
      log::warn(kTarget, message,
                {{"event_kind", "mesh_relay_server_session_failure"}, {"owner", owner}, {"operation", operation},
                 {"failure_class", failure_class}, {"peer", peer}, {"node_id", node}, {"session_id", session}});
    }
  };
  switch (end.kind) {
    case End::Kind::Shutdown:
    case End::Kind::RelayTicketExpired:
      log::debug(kTarget, "relay session ended normally",
                 {{"event_kind", "mesh_relay_server_session_end"}, {"owner", "relay_session_supervisor"},
                  {"operation", "run_relay_session"}, {"outcome", "planned"}, {"peer", peer}, {"node_id", node},
                  {"session_id", session}, {"termination", termination}});
      break;
    case End::Kind::NodeDisabled:
      log::info(kTarget, "relay session closed because node is no longer active",
                {{"event_kind", "mesh_relay_server_session_end"}, {"owner", "relay_session_supervisor"},
                 {"operation", "membership_watch"}, {"outcome", "membership_revoked"}, {"peer", peer}, {"node_id", node},
                 {"session_id", session}, {"termination", termination}});
      break;
    case End::Kind::PeerClosed:
      // A peer close within kRotationWindowSecs of the ticket deadline (a passed deadline
      // included) is logged at debug as an expected rotation; an earlier close is logged at info.
      if (until_expiry < kRotationWindowSecs) {
        log::debug(kTarget, "relay peer closed transport near ticket rotation deadline",
                   {{"event_kind", "mesh_relay_server_session_end"}, {"owner", "relay_session_reader"},
                    {"operation", "receive_relay_frame"}, {"outcome", "planned_rotation_window"}, {"peer", peer},
                    {"node_id", node}, {"session_id", session}, {"seconds_until_expiry", until_expiry},
                    {"reason", end.reason}});
      } else {
        log::info(kTarget, "relay session transport closed by peer",
                  {{"event_kind", "mesh_relay_server_session_end"}, {"owner", "relay_session_reader"},
                   {"operation", "receive_relay_frame"}, {"outcome", "peer_closed"}, {"peer", peer}, {"node_id", node},
                   {"session_id", session}, {"seconds_until_expiry", until_expiry}, {"reason", end.reason}});
      }
      break;
    case End::Kind::ReceiveError:
      failure("relay session receive failed", "relay_session_reader", "receive_relay_frame", "transport_receive", true);
      break;
    case End::Kind::ProtocolError:
      failure("relay session protocol validation failed", "relay_session_reader", "validate_relay_frame",
              "protocol_violation", true);
      break;
    case End::Kind::OutboundQueuesClosed:
      failure("relay session outbound queues closed unexpectedly", "relay_session_writer", "receive_outbound_frame",
              "queue_closed", false);
      break;
    case End::Kind::SendError:
      failure("relay session writer failed", "relay_session_writer", "send_relay_frame", "transport_send", true);
      break;
    case End::Kind::TaskJoinError: {
      const bool reader = end.task == RelaySessionTask::Reader;
      log::warn(kTarget, "relay session task join failed",
                {{"event_kind", "mesh_relay_server_session_failure"},
                 {"owner", reader ? "relay_session_reader" : "relay_session_writer"},
                 {"operation", reader ? "join_reader_task" : "join_writer_task"},
                 {"failure_class", "task_join"},
                 {"task", reader ? "reader" : "writer"},
                 {"peer", peer},
                 {"node_id", node},
                 {"session_id", session},
                 {"reason", end.reason}});
      break;
    }
  }
}

// Abort, then join so the task has truly stopped before teardown goes on; how it exited is not
// needed here.
asio::awaitable<void> stop_task(const RelaySessionTaskResult& task) {
  task.task.abort();
  (void)co_await task.task.join();
}

// What ends a session first: shutdown, the ticket's deadline, the node's membership (asked at once
// and then every kMembershipWatchPeriod; a late tick delays the following ones, ticks never come
// in a burst) or the end of its reader or writer. The session waits for all of them in one
// wait_any on the tokens and the next time, so an idle session holds little while it waits.
asio::awaitable<End> watch_relay_session(AdmittedRelaySession& s, const RelayListenerContext& ctx,
                                         runtime::Clock::SteadyTime expiry) {
  runtime::Clock& clock = *ctx.admission.clock;
  RelayMembership& membership = *ctx.admission.settings->membership;
  // Starts at now, so the first membership check happens on the first pass.
  auto next_check = clock.steady_now();
  for (;;) {
    // Checks run in a fixed order (shutdown, then expiry, membership, reader, writer), so when
    // several hold at once the earlier one names the end.
    if (ctx.token.is_cancelled()) co_return End::of(End::Kind::Shutdown);
    const auto now = clock.steady_now();
    if (now >= expiry) co_return End::of(End::Kind::RelayTicketExpired);
    if (now >= next_check) {
      if (!membership.is_active_node(s.node)) co_return End::of(End::Kind::NodeDisabled);
      // The next check is counted from the scheduled time, not from now, so a slightly late check
      // keeps the schedule; if more than a period was missed it moves up to now instead of
      // replaying the missed ones.
      next_check = std::max(next_check + kMembershipWatchPeriod, now);
    }
    // A body that has ended makes its task count as finished a moment later.
    if (s.reader.outcome->ended) {
      (void)co_await s.reader.task.join();
      // The join comes first so that try_exit in task_end sees the finished exit.
      co_return task_end(s.reader, RelaySessionTask::Reader);
    }
    if (s.writer.outcome->ended) {
      (void)co_await s.writer.task.join();
      co_return task_end(s.writer, RelaySessionTask::Writer);
    }
    // Wakes at the earlier of the next membership check and expiry, on cancellation, or when
    // either task ends; the loop then checks everything again.
    auto wait = runtime::wait_any(clock, std::min(next_check, expiry), ctx.token.wake_source(),
                                  s.task_ended.wake_source());
    co_await std::move(wait);
  }
}

asio::awaitable<void> run_relay_session(AdmittedRelaySession s, const std::string& peer, const RelayListenerContext& ctx) {
  runtime::Clock& clock = *ctx.admission.clock;
  const std::int64_t now_unix = wall_unix_seconds(clock);
  // Seconds until the ticket deadline, 0 when it has already passed, so an expired ticket ends the
  // session on the watcher's first pass.
  const std::int64_t wait_secs = std::max<std::int64_t>(0, saturating_sub(s.deadline_unix, now_unix));
  // Cap of 100 years (3,153,600,000 s), so a far-future deadline such as INT64_MAX cannot overflow
  // when added to the steady clock.
  const auto max_secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::hours(24 * 365 * 100)).count();
  // The wall-clock deadline becomes a steady-clock expiry once, so later wall-clock jumps do not
  // move it.
  const auto expiry = clock.steady_now() + std::chrono::seconds(std::min<std::int64_t>(wait_secs, max_secs));

  const End end = co_await watch_relay_session(s, ctx, expiry);
  // A task that has ended already is left as it is.
  co_await stop_task(s.reader);
  co_await stop_task(s.writer);
  // The UDP relay binding is dropped for this session id only, before the hub lets go of the
  // session.
  if (ctx.admission.sidecar) ctx.admission.sidecar->forget_session_binding(s.session_id);
  // Fresh wall time, so the logged seconds-until-expiry reflect the moment the session ended.
  log_session_end(end, peer, s, wall_unix_seconds(clock));
  // Detaches by session id: a newer session of the same node stays attached.
  ctx.admission.hub->detach_relay_session(s.session_id);
}

}  // namespace

std::expected<asio::ip::tcp::acceptor, boost::system::error_code> bind_relay_listener(
    asio::any_io_executor executor, const asio::ip::tcp::endpoint& endpoint) {
  // Binds with the relay's listen backlog; the bind error is returned rather than thrown.
  return runtime::bind_tcp_listener(std::move(executor), endpoint, kRelayListenBacklog);
}

// Each option failure is only logged; the connection goes on without it. `set` performs every
// setsockopt, including the two done by the runtime helpers.
void configure_relay_socket(int fd, SetSockOpt set) {
  if (const int error = runtime::set_keepalive(fd, set); error != 0) {
    warn_socket_option("failed to enable TCP keepalive on relay TCP stream", "set_tcp_keepalive", error, false);
  }
  if (const int error = runtime::set_no_delay(fd, set); error != 0) {
    warn_socket_option("failed to enable TCP_NODELAY on relay TCP stream", "set_tcp_nodelay", error, false);
  }
  const int mss = kRelayMaxSegment;
  // The helpers return their error code, but this call reports through its return value, so errno
  // is read right after it fails.
  if (set(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss) != 0) {
    warn_socket_option("failed to set TCP_MAXSEG on relay TCP stream", "set_tcp_maxseg", errno, true);
  }
}

asio::awaitable<void> relay_connection_task(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer_endpoint,
                                            std::shared_ptr<const RelayListenerContext> ctx) {
  runtime::Clock& clock = *ctx->admission.clock;
  // The deadline is taken before socket setup and stream creation, so it bounds all of the TLS
  // accept.
  const auto tls_deadline = clock.steady_now() + kRelayTlsHandshakeTimeout;
  const std::string peer = runtime::socket_address_text(peer_endpoint);
  configure_relay_socket(socket.native_handle());
  auto stream = std::make_unique<transport::TlsStream>(std::move(socket), *ctx->tls);
  // The record buffers stay while the stream is busy and go whenever its reader or writer waits.
  keep_record_buffers(*stream);
  auto accepting = relay_tls_accept(*stream);
  // Empty when the deadline passed; otherwise holds the accept's own success or error text.
  auto tls = co_await runtime::run_with_deadline(clock, tls_deadline, std::move(accepting));
  if (!tls) {
    log_tls_failure("relay TLS handshake timed out; dropping connection", "timeout", peer, {"timeout_ms", std::uint64_t{30000}});
    co_return;
  }
  if (!*tls) {
    log_tls_failure("tls accept failed", "tls_error", peer, {"error", tls->error()});
    co_return;
  }
  // The I/O object is shared, since admission and the session's reader and writer all use it.
  auto io = std::make_shared<RelaySessionIo>(std::move(stream));
  // A child token, so cancelling the listener's token also cancels an admission in progress.
  auto admitted = co_await admit_relay_session(io, peer, ctx->admission, ctx->token.child());
  if (!admitted) co_return;
  // The admitted session is moved into the session runner, which owns it until teardown.
  co_await run_relay_session(std::move(*admitted), peer, *ctx);
}

namespace {

// The hub's upkeep once every kRelayMaintenanceInterval, the first at once, until the token is
// cancelled.
asio::awaitable<void> relay_maintenance(const RelayListenerContext& ctx) {
  runtime::Clock& clock = *ctx.admission.clock;
  RelayHub& hub = *ctx.admission.hub;
  // The first tick is due at once.
  auto next_tick = clock.steady_now();
  while (!ctx.token.is_cancelled()) {
    const auto now = clock.steady_now();
    if (now >= next_tick) {
      const std::size_t limiters = hub.prune_idle_rate_limiters(now);
      const std::size_t lifetimes = hub.prune_data_queue_lifetime(now);
      if (limiters != 0) log::debug(kTarget, "pruned idle per-node rate limiters", {{"removed", limiters}});
      if (lifetimes != 0) log::debug(kTarget, "pruned idle relay data queue lifetime entries", {{"removed", lifetimes}});
      // Counted from the schedule so ticks keep their spacing; a tick that fell behind is moved to
      // now instead of being repeated.
      next_tick = std::max(next_tick + kRelayMaintenanceInterval, now);
      // A tick just moved to now is pushed one full interval on, so the next upkeep comes a whole
      // interval after this one (interval 60, due 60, run at 200: next at 260).
      if (next_tick == now) next_tick += kRelayMaintenanceInterval;
    }
    // Wakes on cancellation or the next tick; the loop condition then checks the token.
    auto wait = ctx.token.cancelled() || clock.sleep_until(next_tick);
    co_await std::move(wait);
  }
}

}  // namespace

asio::awaitable<void> relay_accept_loop(asio::ip::tcp::acceptor acceptor, std::shared_ptr<const RelayListenerContext> ctx) {
  // The executor is taken before the acceptor is moved away.
  const auto executor = acceptor.get_executor();
  runtime::AcceptOnce accept = runtime::accept_from(std::make_shared<asio::ip::tcp::acceptor>(std::move(acceptor)));
  runtime::ConnectionHandler handle = [executor, ctx](runtime::AcceptedSocket connection) {
    // Detached: nobody waits for a connection task; it ends with its connection.
    (void)runtime::spawn_task(executor, [socket = std::make_shared<asio::ip::tcp::socket>(std::move(connection.socket)),
                                         peer = connection.peer, ctx]() {
      return relay_connection_task(std::move(*socket), peer, ctx);
    });
  };
  runtime::AcceptLoopSettings settings;
  settings.events.target = kTarget;
  settings.events.failure_message = "relay accept became unavailable; suppressing repeats until recovery";
  settings.events.repeat_message = "relay accept retry still failing";
  settings.events.recovered_message = "relay listener accept recovered";
  settings.events.owner = "relay_accept_loop";
  settings.events.failure_kind = "mesh_relay_accept_failure";
  settings.events.recovered_kind = "mesh_relay_accept_recovered";
  settings.events.stopped_message = "relay accept loop exiting (shutdown)";
  // Failed accepts are retried after a fixed delay, and repeated failures are logged once until
  // recovery.
  settings.backoff = runtime::AcceptBackoff::fixed(kRelayAcceptRetryDelay);
  // The upkeep runs beside the accepts rather than between them: a tick that interrupted an
  // accept could drop a connection the accept had just taken.
  auto maintenance = relay_maintenance(*ctx);
  auto accepting = runtime::accept_loop(std::move(accept), std::move(handle), settings, *ctx->admission.clock, ctx->token);
  // Waits for both the upkeep and the accept loop; each ends when the token is cancelled.
  auto both = std::move(maintenance) && std::move(accepting);
  co_await std::move(both);
}

}  // namespace trovane::mesh::relay

#include "mesh/control/session/control_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>
#include <optional>
#include <vector>

#include "commons/crypto/node_id.hpp"
#include "mesh/control/relay_tickets.hpp"
#include "mesh/control/session/handshake.hpp"
#include "mesh/control/session/session_driver.hpp"
#include "mesh/control/snapshots.hpp"
#include "mesh/store/log_targets.hpp"
#include "runtime/deadline.hpp"
#include "runtime/elapsed.hpp"
#include "runtime/log/log.hpp"
#include "runtime/runtime.hpp"

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace trovane::mesh::control::session {

namespace asio = boost::asio;
namespace log = runtime::log;
using commons::crypto::node_id_short_hex;
using control::ControlError;
using control::SessionEndReason;

namespace {

constexpr std::string_view kTarget = store::kControlSupervisionTarget;

std::string names_text(const std::vector<std::string>& names) {
  std::string out = "[";
  for (const std::string& name : names) {
    if (out.size() > 1) out += ",";
    out += "\"" + name + "\"";
  }
  return out + "]";
}

// The deadline, or about thirty years from now when the addition would overflow.
runtime::Clock::SteadyTime deadline_after(runtime::Clock::SteadyTime start, std::chrono::milliseconds timeout) {
  using Duration = runtime::Clock::SteadyTime::duration;
  const auto room = runtime::Clock::SteadyTime::max() - start;
  const auto wanted = std::chrono::duration_cast<Duration>(timeout);
  if (wanted < room) return start + wanted;
  return start + std::min<Duration>(room, std::chrono::duration_cast<Duration>(std::chrono::hours(24 * 365 * 30)));
}

std::string_view end_failure_class(const SessionEndReason& reason) {
  switch (reason.kind()) {
    case SessionEndReason::Kind::HeartbeatTimeout: return "heartbeat_timeout";
    case SessionEndReason::Kind::PeerClosed: return "peer_closed";
    case SessionEndReason::Kind::WireError:
      if (reason.error() && reason.error()->kind() == ControlError::Kind::TransportWriteTimeout) return "write_timeout";
      return "wire_error";
    default: return "";
  }
}

using IssueOutcome = std::expected<std::optional<wire::RelayTicket>, ControlError>;

using HandshakeResult = std::expected<HandshakeOutcome, ControlError>;

struct HandshakeEnd {
  std::exception_ptr aborted;
  HandshakeResult outcome;
  bool timed_out = false;  // the deadline cancelled it
};

// The protocol handshake under its deadline. A plain function returning the coroutine of the
// handshake's own: `handshake` is taken by value into it.
asio::awaitable<HandshakeEnd> handshake_within(asio::awaitable<HandshakeResult> handshake, runtime::Clock& clock,
                                               runtime::Clock::SteadyTime at, asio::any_io_executor executor) {
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  runtime::Deadline deadline(clock, at, executor, cancellation.slot());
  auto [aborted, outcome] = co_await asio::co_spawn(
      executor, std::move(handshake), asio::bind_cancellation_slot(deadline.slot(), asio::as_tuple(asio::use_awaitable)));
  const bool timed_out = deadline.expired() && (aborted || !outcome);
  co_return HandshakeEnd{aborted, std::move(outcome), timed_out};
}

// A session once it is attached to the hub, with its first sends prepared: what the session loop
// and the end need.
struct AttachedSession {
  control::NodeId node;
  std::string node_short;
  std::vector<std::string> capabilities;
  std::uint64_t session_id = 0;
  runtime::Receiver<control::SessionPush> push_rx;
  std::vector<control::SessionPush> first_items;
  std::optional<control::RelayTicketRenewal> renewal;
};

// The protocol handshake under its deadline, the attach, the first ticket, the renewals' start and
// the post-join state; nothing when the connection ends here. A coroutine of its own, so that what the
// handshake needed goes with its frame once the session is attached rather than staying for the
// session's life.
asio::awaitable<std::optional<AttachedSession>> attach_session(transport::TlsStream& stream,
                                                               transport::ControlFrameReader& reader,
                                                               const std::string& peer,
                                                               runtime::Clock::SteadyTime connection_start,
                                                               HandshakeGate::Slot slot, const ControlSessionContext& ctx) {
  const std::shared_ptr<runtime::Clock> clock = ctx.hub->clock_handle();
  const control::ControlServer& server = *ctx.server;
  const std::uint64_t session_start_unix = clock->unix_seconds();
  const auto handshake_start = clock->steady_now();

  // ---- the protocol handshake, under its deadline
  const auto executor = co_await asio::this_coro::executor;
  // Named: g++ 12 mishandles temporaries inside a co_await expression.
  auto protocol = protocol_handshake(stream, reader, *ctx.hub, session_start_unix);
  auto within = handshake_within(std::move(protocol), *clock, deadline_after(handshake_start, ctx.handshake_timeout),
                                 executor);
  HandshakeEnd handshake = co_await std::move(within);
  slot.release();
  if (handshake.timed_out) {
    log::warn(kTarget, "control protocol handshake timed out; dropping connection",
              {{"event_kind", "mesh_control_server_connection_failure"},
               {"owner", "control_connection_task"},
               {"operation", "protocol_handshake"},
               {"phase", "protocol_handshake"},
               {"failure_class", "timeout"},
               {"peer", peer},
               {"timeout_ms", static_cast<std::uint64_t>(ctx.handshake_timeout.count())},
               {"elapsed_ms", runtime::elapsed_ms(handshake_start, clock->steady_now())}});
    co_return std::nullopt;
  }
  HandshakeResult& outcome = handshake.outcome;
  if (handshake.aborted) outcome = std::unexpected(ControlError::transport_closed("protocol handshake aborted"));
  if (!outcome) {
    log::warn(kTarget, "control protocol handshake failed; dropping connection",
              {{"event_kind", "mesh_control_server_connection_failure"},
               {"owner", "control_connection_task"},
               {"operation", "protocol_handshake"},
               {"phase", "protocol_handshake"},
               {"failure_class", "protocol_rejection"},
               {"peer", peer},
               {"error", outcome.error().message()},
               {"elapsed_ms", runtime::elapsed_ms(handshake_start, clock->steady_now())}});
    co_return std::nullopt;
  }
  // The node has proven its key: what its reader holds no longer counts against the room that
  // connections still in their handshake share.
  reader.leave_budget();
  std::optional<AttachedSession> attached(std::in_place);
  attached->node = outcome->node_id;
  attached->node_short = node_id_short_hex(attached->node);
  attached->capabilities = outcome->capabilities;
  const control::NodeId& node = attached->node;
  const std::string& node_short = attached->node_short;
  const std::vector<std::string>& capabilities = attached->capabilities;

  // ---- attach
  auto [push_tx, push_rx] = runtime::make_channel<control::SessionPush>(control::kPushQueueCapacity);
  const std::uint64_t session_id = control::attach_control_session(*ctx.hub, node, capabilities, std::move(push_tx));
  attached->session_id = session_id;

  // ---- the first ticket
  std::optional<wire::RelayTicket> ticket;
  if (ctx.tickets.issue) {
    // Two store reads and one signature: on the session's own thread, as the renewals do.
    IssueOutcome result = ctx.tickets.issue(server, node, session_start_unix);
    if (!result && result.error().kind() == ControlError::Kind::NodeDisabled) {
      log::warn(kTarget, "post-attach membership gate rejected node; closing control session",
                {{"event_kind", "mesh_control_server_membership_rejection"},
                 {"owner", "control_connection_task"},
                 {"operation", "post_attach_membership_check"},
                 {"failure_class", "node_disabled"},
                 {"peer", peer},
                 {"node_id", node_short}});
      control::detach_control_session(*ctx.hub, node, session_id);
      co_return std::nullopt;
    }
    if (!result) {
      log::warn(kTarget, "relay ticket issuance failed (continue control session)",
                {{"event_kind", "mesh_control_relay_ticket_failure"},
                 {"owner", "control_connection_task"},
                 {"operation", "issue_initial_relay_ticket"},
                 {"failure_class", "ticket_issuance"},
                 {"peer", peer},
                 {"node_id", node_short},
                 {"error", result.error().message()}});
    } else {
      ticket = std::move(*result);
    }
  }

  const auto established_at = clock->steady_now();
  log::info(kTarget, "control session established",
            {{"event_kind", "mesh_control_server_session_established"},
             {"phase", "protocol_handshake"},
             {"peer", peer},
             {"node_id", node_short},
             {"session_id", session_id},
             {"negotiated_capability_count", capabilities.size()},
             {"negotiated_capabilities", names_text(capabilities)},
             {"handshake_ms", runtime::elapsed_ms(handshake_start, established_at)},
             {"connection_ms", runtime::elapsed_ms(connection_start, established_at)}});

  // The ticket is handed to the session's loop behind what is already queued, without a waiting
  // send: nothing drains the queue before the loop runs, so a burst of broadcasts in this window
  // would otherwise stall the session for good.
  std::vector<control::SessionPush>& first_items = attached->first_items;
  if (ticket) {
    if (control::is_current_session(*ctx.hub, node, session_id)) {
      while (auto item = push_rx.try_recv()) first_items.push_back(std::move(*item));
      first_items.push_back(control::push::RelayTicket{std::move(*ticket)});
    } else {
      log::debug(kTarget, "initial relay ticket not delivered because control session is no longer current",
                 {{"peer", peer}, {"node_id", node_short}, {"session_id", session_id}});
    }
  }

  // ---- the renewals, counted from the attach; the session loop runs them.
  if (ctx.tickets.renew) attached->renewal.emplace(clock->steady_now());

  // ---- the post-join state: every other session was sent it with the join result's pair; this one
  // takes the newest broadcast pair now that it is attached. That pair covers the join almost
  // always and is sent from here; only a rebuild needs the blocking pool.
  std::optional<ControlError> broadcast_error;
  if (!control::send_newest_broadcast(*ctx.hub, node, session_id, outcome->epochs)) {
    // The join result does not wait for a rebuild: what waits with the stream goes out first.
    if (stream.holds_unsent()) {
      auto flush = transport::flush_control_writes(stream, *clock);
      (void)co_await std::move(flush);
    }
    auto broadcast = co_await runtime::spawn_blocking([&]() -> std::expected<void, ControlError> {
      return control::send_newest_snapshots(*ctx.hub, node, session_id, outcome->epochs);
    });
    if (!broadcast) {
      broadcast_error = ControlError::transport_closed(broadcast.error().message());
    } else if (!*broadcast) {
      broadcast_error = broadcast->error();
    }
  }
  if (broadcast_error) {
    log::warn(kTarget, "post-join broadcast failed (continue session)",
              {{"event_kind", "mesh_control_state_broadcast_failure"},
               {"owner", "control_connection_task"},
               {"operation", "broadcast_post_join_state"},
               {"failure_class", "state_build"},
               {"error", broadcast_error->message()}});
  }
  attached->push_rx = std::move(push_rx);
  co_return std::move(attached);
}

// The one end event of a session in the log.
void log_session_end(const std::string& peer, const AttachedSession& session, const SessionEndReason& reason,
                     std::uint64_t session_age_ms) {
  const std::string termination = reason.debug();
  if (reason.kind() == SessionEndReason::Kind::Leave || reason.kind() == SessionEndReason::Kind::Shutdown) {
    log::info(kTarget, "control session ended",
              {{"event_kind", "mesh_control_server_session_end"},
               {"phase", "session"},
               {"outcome", "closed"},
               {"peer", peer},
               {"node_id", session.node_short},
               {"session_id", session.session_id},
               {"termination", termination},
               {"session_age_ms", session_age_ms}});
  } else {
    log::warn(kTarget, "control session ended abnormally",
              {{"event_kind", "mesh_control_server_session_end"},
               {"owner", "control_session_driver"},
               {"operation", "run_control_session"},
               {"failure_class", end_failure_class(reason)},
               {"phase", "session"},
               {"outcome", "failed"},
               {"peer", peer},
               {"node_id", session.node_short},
               {"session_id", session.session_id},
               {"termination", termination},
               {"session_age_ms", session_age_ms}});
  }
}

// Tells the hub that the session ended.
asio::awaitable<void> report_closed(const ControlSessionContext& ctx, const AttachedSession& session,
                                    const SessionEndReason& reason) {
  auto events = ctx.hub->events().sender();
  control::HubEvent closed{session.node, session.session_id, control::hub_event::SessionClosed{reason.code()}};
  (void)co_await events.send(std::move(closed));
}

// What waits with the stream goes out, whatever becomes of it. A coroutine of its own: the outcome
// it drops is as large as an error, and in the session's frame it would take room for the session's
// whole life.
asio::awaitable<void> flush_unsent(transport::TlsStream& stream, runtime::Clock& clock) {
  if (!stream.holds_unsent()) co_return;
  auto flush = transport::flush_control_writes(stream, clock);
  (void)co_await std::move(flush);
}

// The context is shared by the sessions of a listener: a copy in each would take room in a frame
// that lives as long as the session.
asio::awaitable<void> session_body(std::unique_ptr<transport::TlsStream> stream, std::string peer,
                                   runtime::Clock::SteadyTime connection_start, HandshakeGate::Slot slot,
                                   std::shared_ptr<const ControlSessionContext> shared_ctx) {
  const ControlSessionContext& ctx = *shared_ctx;
  const std::shared_ptr<runtime::Clock> clock = ctx.hub->clock_handle();
  transport::ControlFrameReader reader(*stream, slot.buffer_budget());
  auto attach = attach_session(*stream, reader, peer, connection_start, std::move(slot), ctx);
  std::optional<AttachedSession> attached = co_await std::move(attach);
  if (!attached) {
    // A join result that waited for the session's first frames goes out before the connection
    // closes.
    co_await flush_unsent(*stream, *clock);
    co_return;
  }
  AttachedSession& session = *attached;

  // ---- the session loop
  const auto driver_start = clock->steady_now();
  SessionDriverSetup setup{*stream,
                           reader,
                           ctx.hub,
                           session.node,
                           session.session_id,
                           session.capabilities,
                           session.push_rx,
                           std::move(session.first_items),
                           session.renewal};
  const SessionEndReason reason = co_await drive_control_session(setup);

  // ---- the end
  co_await report_closed(ctx, session, reason);
  stream.reset();
  session.push_rx.close();
  log_session_end(peer, session, reason, runtime::elapsed_ms(driver_start, clock->steady_now()));
}

}  // namespace

SessionTicketHooks relay_ticket_hooks() { return {control::issue_relay_ticket, true}; }

// The returned function is a plain one, so that no frame of its own waits for the session's end
// beside the body's.
ControlSessionFn control_session_fn(ControlSessionContext context) {
  return [shared = std::make_shared<const ControlSessionContext>(std::move(context))](
             std::unique_ptr<transport::TlsStream> stream, std::string peer, runtime::Clock::SteadyTime start,
             HandshakeGate::Slot slot) {
    return session_body(std::move(stream), std::move(peer), start, std::move(slot), shared);
  };
}

}  // namespace trovane::mesh::control::session

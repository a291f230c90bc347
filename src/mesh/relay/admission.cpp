#include "mesh/relay/admission.hpp"

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns;
// the frame is allocated and freed by the same class operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "mesh/relay/capability_handshake.hpp"
#include "mesh/relay/log_targets.hpp"
#include "mesh/relay/session_reader.hpp"
#include "mesh/relay/session_writer.hpp"
#include "mesh/relay/udp_relay/udp_relay_sidecar.hpp"
#include "runtime/deadline.hpp"
#include "runtime/log/log.hpp"

namespace trovane::mesh::relay {

namespace asio = boost::asio;
namespace log = runtime::log;
using commons::crypto::node_id_short_hex;

namespace {

constexpr std::string_view kTarget = kRelaySupervisionTarget;

// What the hello and the answer came to, before the attach.
struct Handshake {
  enum class Kind : std::uint8_t { Accepted, Refused, Failed } kind = Kind::Failed;
  NodeId node;
  std::int64_t deadline_unix = 0;
  std::uint8_t version = 0;  // accepted: the version the acceptance names
  std::string text;  // refused: the code; failed: the error text
};

std::int64_t wall_unix_seconds(const runtime::Clock& clock) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

asio::awaitable<Handshake> capability_handshake(RelaySessionIo& io, const RelayAdmissionContext& ctx) {
  Handshake out;
  const RelayAdmissionSettings& settings = *ctx.settings;
  const std::int64_t now = wall_unix_seconds(*ctx.clock);
  auto frame = co_await io.reader.next();
  if (!frame) {
    out.text = "relay transport: " + frame.error().message();
    co_return out;
  }
  if (frame->kind != RelayFrameKind::CapabilityHello) {
    out.text = fmt::format("protocol: expected CapabilityHello as first frame, got {}", relay_frame_kind_name(frame->kind));
    co_return out;
  }
  const std::string_view json(reinterpret_cast<const char*>(frame->payload.data()), frame->payload.size());
  auto hello = decode_capability_hello(json);
  if (!hello) {
    out.text = "protocol: CapabilityHello body json parse failed: " + hello.error();
    co_return out;
  }
  RelayTicketCheck check;
  check.control_public_key = settings.control_public_key;
  check.relay_id = settings.relay_id;
  check.now_unix_seconds = now;
  check.min_peer_map_epoch = settings.min_peer_map_epoch;
  check.ticket_skew_secs = settings.ticket_skew_secs;
  check.supported_versions = settings.supported_envelope_versions;
  check.is_active_node = [&](const NodeId& node) { return settings.membership && settings.membership->is_active_node(node); };
  const CapabilityAck ack = answer_capability_hello(*hello, check);
  if (ack.error) {
    // The answer goes out whatever becomes of its write: the connection is closed right after.
    (void)co_await send_capability_ack(*io.stream, std::nullopt, ack.error);
    out.kind = Handshake::Kind::Refused;
    out.text = *ack.error;
    co_return out;
  }
  // The acceptance is answered by the caller, once the hub has a slot for the session.
  out.kind = Handshake::Kind::Accepted;
  out.version = *ack.selected_version;
  out.node = hello->relay_ticket.node_id;
  out.deadline_unix = relay_ticket_deadline(hello->relay_ticket, settings.ticket_skew_secs);
  co_return out;
}

void log_connection_failure(std::string_view message, std::string_view failure_class, const std::string& peer,
                            const log::Field& last) {
  log::warn(kTarget, message,
            {{"event_kind", "mesh_relay_server_connection_failure"},
             {"owner", "relay_connection_task"},
             {"operation", "capability_handshake"},
             {"failure_class", failure_class},
             {"peer", peer},
             last});
}

// Marks the body's end, also when it fails or is aborted, and wakes whoever watches the session.
struct TaskEndMark {
  RelaySessionTaskResult::Outcome& outcome;
  runtime::ShutdownToken task_ended;
  ~TaskEndMark() {
    outcome.ended = true;
    task_ended.cancel();
  }
};

template <class Body>
RelaySessionTaskResult spawn_session_task(const asio::any_io_executor& strand, const runtime::ShutdownToken& task_ended,
                                          Body body) {
  RelaySessionTaskResult result;
  result.outcome = std::make_shared<RelaySessionTaskResult::Outcome>();
  result.task = runtime::spawn_task_on_strand(
      strand, [outcome = result.outcome, task_ended, body = std::move(body)]() mutable -> asio::awaitable<void> {
        const TaskEndMark mark{*outcome, task_ended};
        outcome->reason = co_await body();
      });
  return result;
}

}  // namespace

asio::awaitable<std::expected<void, RelayTransportError>> send_capability_ack(transport::TlsStream& stream,
                                                                            std::optional<std::uint8_t> version,
                                                                            std::optional<std::string> code) {
  const std::string json = encode_capability_ack(CapabilityAck{version, std::move(code)});
  RelayFrame frame{RelayFrameKind::CapabilityAck, {}, 0, std::vector<std::uint8_t>(json.begin(), json.end())};
  co_return co_await write_relay_frame(stream, frame);
}

asio::awaitable<std::optional<AdmittedRelaySession>> admit_relay_session(std::shared_ptr<RelaySessionIo> io,
                                                                         const std::string& peer,
                                                                         const RelayAdmissionContext& ctx,
                                                                         runtime::ShutdownToken task_ended) {
  const auto deadline = ctx.clock->steady_now() + kRelayAdmissionTimeout;
  auto op = capability_handshake(*io, ctx);
  auto raced = co_await runtime::run_with_deadline(*ctx.clock, deadline, std::move(op));
  if (!raced) {
    log_connection_failure("relay capability handshake timed out; dropping connection", "timeout", peer,
                           {"timeout_ms", std::uint64_t{30000}});
    co_return std::nullopt;
  }
  Handshake handshake = std::move(*raced);
  switch (handshake.kind) {
    case Handshake::Kind::Failed:
      log_connection_failure("relay capability handshake failed", "protocol_error", peer, {"error", handshake.text});
      co_return std::nullopt;
    case Handshake::Kind::Refused:
      log_connection_failure("relay capability handshake rejected", "rejected", peer, {"code", handshake.text});
      co_return std::nullopt;
    case Handshake::Kind::Accepted: break;
  }

  // The slot is taken before the acceptance goes out: a node over its session limit gets no
  // answer at all (a refusal code it does not know would read as a parse error; a dropped
  // connection it retries), never an acceptance followed by a close.
  const NodeId node = handshake.node;
  auto attached = ctx.hub->attach_relay_session(node);
  if (!attached) {
    log::warn(kTarget, "hub.attach failed; closing session",
              {{"event_kind", "mesh_relay_server_attach_failure"},
               {"owner", "relay_connection_task"},
               {"operation", "attach_session"},
               {"failure_class", "capacity_or_state"},
               {"peer", peer},
               {"node_id", node_id_short_hex(node)},
               {"error", relay_hub_error_name(attached.error())}});
    co_return std::nullopt;
  }
  // The node's old UDP binding is gone before it hears of the new session.
  if (ctx.sidecar) ctx.sidecar->forget_node(node);
  auto ack = send_capability_ack(*io->stream, handshake.version, std::nullopt);
  auto answered = co_await runtime::run_with_deadline(*ctx.clock, deadline, std::move(ack));
  if (!answered || !*answered) {
    ctx.hub->detach_relay_session(attached->session_id);
    attached->queues->close_consumer();
    if (!answered) {
      log_connection_failure("relay capability handshake timed out; dropping connection", "timeout", peer,
                             {"timeout_ms", std::uint64_t{30000}});
    } else {
      log_connection_failure("relay capability handshake failed", "protocol_error", peer,
                             {"error", "relay transport: " + answered->error().message()});
    }
    co_return std::nullopt;
  }
  const auto& membership = ctx.settings->membership;
  if (!membership || !membership->is_active_node(node)) {
    ctx.hub->detach_relay_session(attached->session_id);
    attached->queues->close_consumer();
    log::warn(kTarget, "post-attach membership gate rejected relay session",
              {{"event_kind", "mesh_relay_server_membership_rejection"},
               {"owner", "relay_connection_task"},
               {"operation", "post_attach_membership_check"},
               {"failure_class", "node_inactive"},
               {"peer", peer},
               {"node_id", node_id_short_hex(node)}});
    co_return std::nullopt;
  }
  log::info(kTarget, "relay session established",
            {{"event_kind", "mesh_relay_server_session_established"},
             {"peer", peer},
             {"node_id", node_id_short_hex(node)},
             {"session_id", attached->session_id.debug()}});

  // Both tasks run on one strand: they share the TLS stream, one read and one write in flight at
  // a time, and never touch it at the same moment. It is a strand of their own, not this task's,
  // where the session's watch asks the node's membership every second: there, a slow answer would
  // hold the session's frames up, and even a quick one, queued ahead of the writer's wake-up,
  // would make the writer wait a whole turn of the loop while the readers went on (under load, a
  // burst of frames dropped from the full queue at every tick).
  const auto strand = runtime::new_strand(co_await asio::this_coro::executor);
  // An admitted session's receives take the records of several reads (the session reads them from
  // the stream's buffer without asking the socket again). Not before: a connection that has not
  // shown a ticket holds no more than a record's buffer.
  io->stream->receive_ahead(kRelayReadAheadBytes);
  AdmittedRelaySession session;
  session.node = node;
  session.session_id = attached->session_id;
  session.deadline_unix = handshake.deadline_unix;
  session.io = io;
  session.task_ended = task_ended;
  session.reader = spawn_session_task(strand, task_ended, [io, node, id = attached->session_id, hub = ctx.hub, sidecar = ctx.sidecar] {
    return relay_session_reader(io->reader, node, id, hub, sidecar);
  });
  session.writer = spawn_session_task(strand, task_ended, [io, queues = attached->queues, node, clock = ctx.clock] {
    return relay_session_writer(*io->stream, queues, node, clock);
  });
  co_return session;
}

}  // namespace trovane::mesh::relay

#include "mesh/relay/session_reader.hpp"

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns;
// the frame is allocated and freed by the same class operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <array>
#include <cstring>

#include "mesh/relay/log_targets.hpp"
#include "mesh/relay/udp_relay/udp_relay_sidecar.hpp"
#include "runtime/log/log.hpp"

namespace trovane::mesh::relay {

namespace log = runtime::log;
using commons::crypto::node_id_short_hex;
using Kind = EnqueueOutcome::Kind;

namespace {

// The final report runs however the task ends: a normal end, or an abort that tears the task
// down while it waits.
struct ReaderFinalReport {
  RelayReaderStats& stats;
  const runtime::Clock& clock;
  ~ReaderFinalReport() {
    if (stats.did_anything()) report_relay_reader_stats(stats, kReportSessionEnd, clock.steady_now());
  }
};

void log_drop(std::string_view message, const RelayReaderStats& stats, const NodeId& dst, RelayChannel channel,
              std::string_view kind, std::size_t len, const EnqueueOutcome& outcome) {
  if (!log::enabled(log::Level::Debug)) return;
  log::debug(kRelayDataPathTarget, message,
             {{"component", "relay_server_reader"},
              {"src", node_id_short_hex(stats.src)},
              {"dst", node_id_short_hex(dst)},
              {"wg_class", relay_channel_name(channel)},
              {"wg_kind", kind},
              {"payload_len", len},
              {"outcome", outcome.debug()}});
}

// At most this many WireGuard frames of one read go to the hub together.
constexpr std::size_t kForwardBatch = 32;

// Counts one frame as it fared; `frame` still lies where the reader read it.
void count_forwarded(const RelayFrameView& frame, const EnqueueOutcome& outcome, RelayReaderStats& stats, RelayHub& hub) {
  const RelayChannel channel = classify_wireguard(frame.payload);
  const std::size_t len = frame.payload.size();
  add_saturating(channel == RelayChannel::Control ? stats.control_received : stats.data_received, 1);
  add_saturating(stats.bytes_received, len);
  stats.max_payload_len = std::max<std::uint64_t>(stats.max_payload_len, len);
  if (outcome.kind == Kind::Enqueued && outcome.channel == RelayChannel::Data) {
    // The common case, kept short: nothing to log.
    add_saturating(stats.data_enqueued, 1);
    stats.last_outcome = "enqueued_data";
    return;
  }
  const NodeId dst{frame.node_id};
  const std::string_view kind = wireguard_kind(frame.payload);
  switch (outcome.kind) {
    case Kind::Enqueued:  // a control frame (data ones are counted above)
      add_saturating(stats.control_enqueued, 1);
      stats.last_outcome = "enqueued_control";
      log::trace(kRelayDataPathTarget, "relay hub enqueued control wg packet",
                 {{"component", "relay_server_reader"},
                  {"src", node_id_short_hex(stats.src)},
                  {"dst", node_id_short_hex(dst)},
                  {"wg_kind", kind},
                  {"payload_len", len}});
      break;
    case Kind::NoSession:
      add_saturating(stats.no_session, 1);
      stats.last_outcome = "no_session";
      log_drop("relay hub dropped wg packet", stats, dst, channel, kind, len, outcome);
      break;
    case Kind::RateLimited:
      add_saturating(stats.rate_limited, 1);
      stats.last_outcome = "rate_limited";
      log_drop("relay hub dropped wg packet", stats, dst, channel, kind, len, outcome);
      break;
    case Kind::QueueFull:
      if (outcome.channel == RelayChannel::Data) {
        add_saturating(stats.data_queue_full, 1);
        stats.last_outcome = "data_queue_full";
        log_drop("relay hub data queue overflow (drop per policy)", stats, dst, channel, kind, len, outcome);
        break;
      }
      add_saturating(stats.control_queue_full, 1);
      stats.last_outcome = "control_queue_full";
      // A full control queue only drops the frame: the target may simply be slow, and detaching
      // it would let any member cut another off by flooding it with handshakes. A target whose
      // writer has ended can never drain again; that one is detached.
      if (outcome.target_gone) {
        const bool detached = hub.detach_relay_session(outcome.target);
        log::warn(kRelayDataPathTarget, "relay hub target control queue full; detached target session",
                  {{"event_kind", "mesh_relay_control_queue_failure"},
                   {"owner", "relay_server_reader"},
                   {"operation", "enqueue_forwarded_control_frame"},
                   {"failure_class", "queue_full"},
                   {"component", "relay_server_reader"},
                   {"src", node_id_short_hex(stats.src)},
                   {"dst", node_id_short_hex(dst)},
                   {"target_session", outcome.target.debug()},
                   {"detached", detached},
                   {"wg_class", relay_channel_name(channel)},
                   {"wg_kind", kind},
                   {"payload_len", len}});
      } else {
        log_drop("relay hub dropped wg packet", stats, dst, channel, kind, len, outcome);
      }
      break;
  }
}

// Hands WireGuard frames (at most kForwardBatch) to the hub in one pass, in order, and counts each
// as it fared.
void forward_frames(std::span<const RelayFrameView> frames, RelayReaderStats& stats, RelayHub& hub) {
  std::array<EnqueueOutcome, kForwardBatch> outcomes;
  const std::size_t count = frames.size();
  hub.enqueue_relay_frames(stats.src, frames, std::span(outcomes.data(), count));
  for (std::size_t i = 0; i < count; ++i) count_forwarded(frames[i], outcomes[i], stats, hub);
  if (count != 0) stats.last_dst = NodeId{frames[count - 1].node_id};
}

// Forwards the WireGuard frames that lie in the reader's buffer, up to kForwardBatch of them; false
// when the next frame is not one. The hub copies each payload from the reader's buffer straight
// into its destination's queue.
bool forward_wireguard(RelayFrameReader& reader, RelayReaderStats& stats, RelayHub& hub) {
  std::array<RelayFrameView, kForwardBatch> frames;
  std::size_t count = 0;
  while (count < kForwardBatch) {
    auto more = reader.next_buffered_wireguard();
    if (!more) break;
    frames[count++] = *more;
  }
  if (count == 0) return false;
  forward_frames(std::span<const RelayFrameView>(frames.data(), count), stats, hub);
  return true;
}

void complete_udp_relay_registration(const RelayFrame& frame, const NodeId& node, const SessionId& session,
                                     RelayHub& hub, const std::shared_ptr<udp_relay::UdpRelaySidecar>& sidecar) {
  if (!sidecar) return;
  UdpRelayNonce nonce{};
  std::memcpy(nonce.data(), frame.payload.data(), nonce.size());
  std::optional<udp_relay::Endpoint> addr;
  udp_relay::UdpRelaySidecar* current = nullptr;
  hub.with_current_sidecar(session, [&](udp_relay::UdpRelaySidecar& s) {
    current = &s;
    addr = s.complete_registration(node, session, nonce, hub.clock().steady_now());
  });
  bool bound = false;
  if (addr && current) {
    const auto ack = udp_relay_register_ack(nonce);
    if (const auto error = current->send_now(ack, *addr)) {
      current->stats().register_ack_send_errors.fetch_add(1, std::memory_order_relaxed);
      log::debug(kUdpRelayTarget, "failed to send UDP relay register ack",
                 {{"node", node_id_short_hex(node)},
                  {"addr", addr->address().to_string() + ":" + std::to_string(addr->port())},
                  {"error", error.message()}});
    } else {
      current->stats().register_ack_sent.fetch_add(1, std::memory_order_relaxed);
      bound = true;
    }
  }
  log::debug(kUdpRelayTarget, "processed UDP relay registration",
             {{"node", node_id_short_hex(node)}, {"bound", bound}});
}

}  // namespace

boost::asio::awaitable<RelaySessionEndReason> relay_session_reader(RelayFrameReader& reader, NodeId node,
                                                                   SessionId session, std::shared_ptr<RelayHub> hub,
                                                                   std::shared_ptr<udp_relay::UdpRelaySidecar> sidecar) {
  using End = RelaySessionEndReason;
  const runtime::Clock& clock = hub->clock();
  RelayReaderStats stats;
  stats.start = stats.last_report = clock.steady_now();
  stats.src = node;
  const ReaderFinalReport final_report{stats, clock};
  const auto ended = [](const RelayTransportError& error) {
    if (error.kind == RelayTransportError::Kind::Decode) return End::of(End::Kind::ReceiveError, error.message());
    return End::of(End::Kind::PeerClosed, error.text);
  };
  for (;;) {
    if (!reader.holds_whole_frame()) {
      if (auto filled = co_await reader.fill(); !filled) co_return ended(filled.error());
    }
    if (forward_wireguard(reader, stats, *hub)) {
      const auto now = clock.steady_now();
      if (report_due(stats.last_report, now)) {
        stats.last_report = now;
        report_relay_reader_stats(stats, kReportInterval, now);
      }
      continue;
    }
    // A frame of another kind, or one that does not decode: taken as it is, without reading.
    auto frame = co_await reader.next();
    if (!frame) co_return ended(frame.error());
    switch (frame->kind) {
      case RelayFrameKind::WireGuardPacket: {
        // next_buffered_wireguard() takes every sound one; this keeps the reader whole if not.
        const RelayFrameView view{frame->node_id, frame->payload};
        forward_frames(std::span(&view, 1), stats, *hub);
        break;
      }
      case RelayFrameKind::UdpRelayRegister:
        if (frame->payload.size() != kUdpRelayNonceLen) {
          co_return End::of(End::Kind::ProtocolError, "invalid UDP relay register nonce length");
        }
        complete_udp_relay_registration(*frame, node, session, *hub, sidecar);
        break;
      default:
        co_return End::of(End::Kind::ProtocolError,
                          "unexpected " + std::string(relay_frame_kind_name(frame->kind)) + " on established session");
    }
  }
}

}  // namespace trovane::mesh::relay

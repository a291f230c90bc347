/*
 * Turns a session's end reason into text for logs, decides when a periodic report is due, and logs
 * the reader's and the writer's running counters. The reader report also keeps state: it stores
 * the delivery-failure total in the stats, so each report compares against the one before. For
 * this reason the reader's counters should be reported only through this function.
 */
#include "mesh/relay/session_stats.hpp"

#include <fmt/format.h>

#include "commons/text.hpp"
#include "mesh/relay/log_targets.hpp"
#include "runtime/elapsed.hpp"
#include "runtime/log/log.hpp"

namespace trovane::mesh::relay {

namespace log = runtime::log;
using commons::crypto::node_id_short_hex;

// Each kind gets its name, with the quoted reason for the kinds that carry one. For TaskJoinError,
// any task other than Reader is printed as Writer.
std::string RelaySessionEndReason::debug() const {
  const std::string quoted = commons::debug_quote(reason);
  switch (kind) {
    case Kind::Shutdown: return "Shutdown";
    case Kind::PeerClosed: return fmt::format("PeerClosed {{ reason: {} }}", quoted);
    case Kind::ReceiveError: return fmt::format("ReceiveError {{ reason: {} }}", quoted);
    case Kind::ProtocolError: return fmt::format("ProtocolError {{ reason: {} }}", quoted);
    case Kind::OutboundQueuesClosed: return "OutboundQueuesClosed";
    case Kind::TaskJoinError:
      return fmt::format("TaskJoinError {{ task: {}, reason: {} }}", task == RelaySessionTask::Reader ? "Reader" : "Writer",
                         quoted);
    case Kind::SendError: return fmt::format("SendError({})", quoted);
    case Kind::RelayTicketExpired: return "RelayTicketExpired";
    case Kind::NodeDisabled: return "NodeDisabled";
  }
  // Reached only if `kind` holds a value outside the listed enumerators; the result is then an
  // empty string.
  return {};
}

// Not due when `now` lies before `last_report`. The gap is cut down to whole seconds before it is
// compared, so 2.9 s counts as 2 s.
bool report_due(StatsInstant last_report, StatsInstant now) {
  return now >= last_report && std::chrono::duration_cast<std::chrono::seconds>(now - last_report) >= kStatsReportInterval;
}

void report_relay_reader_stats(RelayReaderStats& stats, std::string_view reason, StatsInstant now) {
  // Delivery failures are no_session, rate_limited and data_queue_full only; control_queue_full is
  // left out of this total.
  std::uint64_t total = 0;
  add_saturating(total, stats.no_session);
  add_saturating(total, stats.rate_limited);
  add_saturating(total, stats.data_queue_full);
  // The baseline is updated before anything is logged, so a warning shows only the growth since
  // the last report. For example, a baseline of 5 and a total of 8 give new_delivery_failures 3.
  // The baseline also moves when no log is written.
  const std::uint64_t previous = stats.reported_delivery_failures;
  stats.reported_delivery_failures = total;
  const std::string last_dst = stats.last_dst ? node_id_short_hex(*stats.last_dst) : std::string("none");
  if (total > previous) {
    log::warn(kRelayDataPathTarget, "relay forwarding dropped data during reporting interval",
              {{"event_kind", "mesh_relay_forwarding_degraded"},
               {"owner", "relay_server_reader"},
               {"operation", "forward_wireguard_frames"},
               {"failure_class", "delivery_drop"},
               {"component", "relay_server_reader"},
               {"reason", reason},
               {"src", node_id_short_hex(stats.src)},
               {"last_dst", last_dst},
               {"new_delivery_failures", total - previous},
               {"no_session", stats.no_session},
               {"rate_limited", stats.rate_limited},
               {"data_queue_full", stats.data_queue_full},
               {"last_outcome", stats.last_outcome}});
    // A report that warns skips the debug dump, so at most one line is logged per call.
    return;
  }
  // Checked before the field list is built, so the warning path above still runs when debug
  // logging is off.
  if (!log::enabled(log::Level::Debug)) return;
  log::debug(kRelayDataPathTarget, "relay server reader cumulative stats",
             {{"component", "relay_server_reader"},
              {"reason", reason},
              {"src", node_id_short_hex(stats.src)},
              {"last_dst", last_dst},
              {"elapsed_ms", runtime::elapsed_ms(stats.start, now)},
              {"control_received", stats.control_received},
              {"data_received", stats.data_received},
              {"control_enqueued", stats.control_enqueued},
              {"data_enqueued", stats.data_enqueued},
              {"no_session", stats.no_session},
              {"rate_limited", stats.rate_limited},
              {"control_queue_full", stats.control_queue_full},
              {"data_queue_full", stats.data_queue_full},
              {"bytes_received", stats.bytes_received},
              {"max_payload_len", stats.max_payload_len},
              {"last_outcome", stats.last_outcome}});
}

// Keeps no state between calls and reads the stats only; it logs nothing unless debug logging is
// on.
void report_relay_writer_stats(const RelayWriterStats& stats, std::string_view reason, StatsInstant now) {
  if (!log::enabled(log::Level::Debug)) return;
  log::debug(kRelayDataPathTarget, "relay server writer cumulative stats",
             {{"component", "relay_server_writer"},
              {"reason", reason},
              {"dst", node_id_short_hex(stats.dst)},
              {"elapsed_ms", runtime::elapsed_ms(stats.start, now)},
              {"control_sent", stats.control_sent},
              {"data_sent", stats.data_sent},
              {"bytes_sent", stats.bytes_sent},
              {"max_payload_len", stats.max_payload_len},
              {"send_errors", stats.send_errors},
              {"max_send_ms", stats.max_send_ms},
              {"data_batches", stats.data_batches},
              {"max_data_batch_frames", stats.max_data_batch_frames},
              {"max_data_batch_wire_bytes", stats.max_data_batch_wire_bytes}});
}

}  // namespace trovane::mesh::relay

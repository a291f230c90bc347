#pragma once

// Why a relay session ended, and the statistics that its reader and writer tasks keep and
// report: an "interval" report after a unit of work once 60 s have passed, and a final
// "session_end" report when the task ends or is aborted, if it did anything.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commons/crypto/node_id.hpp"

namespace trovane::mesh::relay {

using commons::crypto::NodeId;

enum class RelaySessionTask : std::uint8_t { Reader, Writer };

struct RelaySessionEndReason {
  enum class Kind : std::uint8_t {
    Shutdown,
    PeerClosed,
    ReceiveError,
    ProtocolError,
    OutboundQueuesClosed,
    TaskJoinError,
    SendError,
    RelayTicketExpired,
    NodeDisabled,
  };
  Kind kind = Kind::Shutdown;
  std::string reason;  // PeerClosed, ReceiveError, ProtocolError, TaskJoinError, SendError
  RelaySessionTask task = RelaySessionTask::Reader;  // TaskJoinError

  static RelaySessionEndReason of(Kind kind, std::string reason = {}) { return {kind, std::move(reason), {}}; }
  static RelaySessionEndReason join_error(RelaySessionTask task, std::string reason) {
    return {Kind::TaskJoinError, std::move(reason), task};
  }

  // Shutdown, PeerClosed { reason: "…" }, TaskJoinError { task: Reader, reason: "…" },
  // SendError("…")
  std::string debug() const;
  friend bool operator==(const RelaySessionEndReason&, const RelaySessionEndReason&) = default;
};

inline constexpr auto kStatsReportInterval = std::chrono::seconds(60);
inline constexpr std::string_view kReportInterval = "interval";
inline constexpr std::string_view kReportSessionEnd = "session_end";

// Adds with saturation at the largest value instead of wrapping.
inline void add_saturating(std::uint64_t& counter, std::uint64_t n) {
  counter = counter > UINT64_MAX - n ? UINT64_MAX : counter + n;
}

using StatsInstant = std::chrono::steady_clock::time_point;

struct RelayReaderStats {
  StatsInstant start{};
  StatsInstant last_report{};
  std::string_view last_outcome = "none";
  NodeId src;
  std::uint64_t control_received = 0;
  std::uint64_t data_received = 0;
  std::uint64_t control_enqueued = 0;
  std::uint64_t data_enqueued = 0;
  std::uint64_t no_session = 0;
  std::uint64_t rate_limited = 0;
  std::uint64_t control_queue_full = 0;
  std::uint64_t data_queue_full = 0;
  std::uint64_t reported_delivery_failures = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t max_payload_len = 0;
  std::optional<NodeId> last_dst;

  bool did_anything() const { return control_received != 0 || data_received != 0; }
};

struct RelayWriterStats {
  NodeId dst;
  std::uint64_t max_send_ms = 0;
  std::uint64_t control_sent = 0;
  std::uint64_t data_sent = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t max_payload_len = 0;
  std::uint64_t send_errors = 0;
  std::uint64_t data_batches = 0;
  std::uint64_t max_data_batch_frames = 0;
  std::uint64_t max_data_batch_wire_bytes = 0;
  StatsInstant start{};
  StatsInstant last_report{};

  bool did_anything() const { return control_sent != 0 || data_sent != 0 || send_errors != 0; }
};

// Whether an "interval" report is due at `now`.
bool report_due(StatsInstant last_report, StatsInstant now);

// WARN when drops (no session, rate limited, full data queue) grew since the last report, else
// DEBUG with every counter.
void report_relay_reader_stats(RelayReaderStats& stats, std::string_view reason, StatsInstant now);
void report_relay_writer_stats(const RelayWriterStats& stats, std::string_view reason, StatsInstant now);

}  // namespace trovane::mesh::relay

#include "mesh/relay/session_writer.hpp"

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns;
// the frame is allocated and freed by the same class operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include "mesh/relay/log_targets.hpp"
#include "runtime/elapsed.hpp"
#include "runtime/log/log.hpp"

namespace trovane::mesh::relay {

namespace log = runtime::log;
using commons::crypto::node_id_short_hex;

namespace {

constexpr auto kSlowSend = std::chrono::milliseconds(100);

struct WriterFinalReport {
  RelayWriterStats& stats;
  RelayDataQueue& queues;
  const runtime::Clock& clock;
  ~WriterFinalReport() {
    // Producers see the queues closed from now on; the frames still in them go with the session.
    queues.close_consumer();
    if (stats.did_anything()) report_relay_writer_stats(stats, kReportSessionEnd, clock.steady_now());
  }
};

RelayTransportError encode_error(const RelayFrameEncodeError& e) {
  return RelayTransportError{RelayTransportError::Kind::Encode, e.message()};
}

class Writer {
 public:
  Writer(transport::TlsStream& stream, RelayDataQueue& queues, const runtime::Clock& clock, RelayWriterStats& stats)
      : stream_(stream), queues_(queues), clock_(clock), stats_(stats) {}

  boost::asio::awaitable<std::expected<void, RelayTransportError>> send_control(const RelayFrame& frame) {
    const auto start = clock_.steady_now();
    out_.clear();
    if (auto e = append_relay_frame(out_, frame); !e) co_return std::unexpected(encode_error(e.error()));
    if (auto w = co_await write_relay_bytes(stream_, out_); !w) co_return w;
    const std::uint64_t ms = runtime::elapsed_ms(start, clock_.steady_now());
    const std::size_t len = frame.payload.size();
    add_saturating(stats_.control_sent, 1);
    add_saturating(stats_.bytes_sent, len);
    stats_.max_payload_len = std::max<std::uint64_t>(stats_.max_payload_len, len);
    stats_.max_send_ms = std::max(stats_.max_send_ms, ms);
    if (ms >= static_cast<std::uint64_t>(kSlowSend.count())) {
      log::debug(kRelayDataPathTarget, "relay server writer slow TLS send",
                 {{"component", "relay_server_writer"},
                  {"queue", "control"},
                  {"dst", node_id_short_hex(stats_.dst)},
                  {"wg_kind", wireguard_kind(frame.payload)},
                  {"payload_len", len},
                  {"elapsed_ms", ms}});
    }
    co_return std::expected<void, RelayTransportError>{};
  }

  // A batch of data frames out of the queue, its bytes still in the queue's memory.
  struct Batch {
    std::span<const std::uint8_t> bytes;  // none: there was no data frame to take (or a control frame waits)
    std::size_t frames = 0;
    runtime::Clock::SteadyTime start{};
  };

  // Takes one batch of data frames, none while a control frame waits; the caller writes it straight
  // from the queue's memory and gives it back to the queue once written or given up.
  Batch take_data_batch() {
    const RelayDataQueue::DataBatch taken = queues_.take_data_batch(kDataBatchFrames, kDataBatchWireBytes);
    if (taken.frames == 0) return {};
    add_saturating(stats_.data_sent, taken.frames);
    add_saturating(stats_.bytes_sent, taken.payload_bytes);
    stats_.max_payload_len = std::max<std::uint64_t>(stats_.max_payload_len, taken.max_payload);
    return Batch{taken.bytes, taken.frames, clock_.steady_now()};
  }

  // The batch is written: counts it and returns when.
  runtime::Clock::SteadyTime end_data_batch(const Batch& batch) {
    const auto now = clock_.steady_now();
    const std::uint64_t ms = runtime::elapsed_ms(batch.start, now);
    add_saturating(stats_.data_batches, 1);
    stats_.max_send_ms = std::max(stats_.max_send_ms, ms);
    stats_.max_data_batch_frames = std::max<std::uint64_t>(stats_.max_data_batch_frames, batch.frames);
    stats_.max_data_batch_wire_bytes = std::max<std::uint64_t>(stats_.max_data_batch_wire_bytes, batch.bytes.size());
    if (ms >= static_cast<std::uint64_t>(kSlowSend.count())) {
      log::debug(kRelayDataPathTarget, "relay server writer slow TLS data batch send",
                 {{"component", "relay_server_writer"},
                  {"queue", "data"},
                  {"dst", node_id_short_hex(stats_.dst)},
                  {"frames", batch.frames},
                  {"wire_bytes", batch.bytes.size()},
                  {"elapsed_ms", ms}});
    }
    return now;
  }

 private:
  transport::TlsStream& stream_;
  RelayDataQueue& queues_;
  const runtime::Clock& clock_;
  RelayWriterStats& stats_;
  // Grows with the first control frames and stays: an idle session costs none.
  std::vector<std::uint8_t> out_;
};

}  // namespace

boost::asio::awaitable<RelaySessionEndReason> relay_session_writer(transport::TlsStream& stream,
                                                                   std::shared_ptr<RelayDataQueue> queues, NodeId node,
                                                                   std::shared_ptr<runtime::Clock> clock) {
  using End = RelaySessionEndReason;
  RelayWriterStats stats;
  stats.dst = node;
  stats.start = stats.last_report = clock->steady_now();
  const WriterFinalReport final_report{stats, *queues, *clock};
  Writer writer(stream, *queues, *clock, stats);
  const auto send_failed = [&](std::string_view what, const RelayTransportError& error) {
    add_saturating(stats.send_errors, 1);
    return End::of(End::Kind::SendError, std::string(what) + error.message());
  };
  for (;;) {
    runtime::Clock::SteadyTime now;
    if (auto control = queues->try_pop_control()) {
      if (auto sent = co_await writer.send_control(*control); !sent) {
        co_return send_failed("control send: ", sent.error());
      }
      recycle_payload_buffer(std::move(control->payload));
      now = clock->steady_now();
    } else {
      const auto batch = writer.take_data_batch();
      if (batch.frames == 0) {
        if (queues->finished()) co_return End::of(End::Kind::OutboundQueuesClosed);
        (void)release_record_buffers(stream);
        queues->release_idle_memory();
        co_await queues->wait_ready();
        continue;
      }
      // The queue may reuse the batch's bytes once they are written or the write is given up (the
      // task aborted, or destroyed while it waits for the socket).
      struct Finish {
        RelayDataQueue& queues;
        ~Finish() { queues.finish_data_batch(); }
      } const finish{*queues};
      // Frames still waiting are written next, at once: this batch's last record may go with them.
      // What the socket takes at once goes without a trip through the executor; the rest waits.
      stream.set_more_writes_follow(queues->ready());
      auto written = write_relay_bytes_now(stream, batch.bytes);
      if (written && *written != batch.bytes.size()) {
        if (auto rest = co_await write_relay_rest(stream, batch.bytes.subspan(*written)); !rest) {
          written = std::unexpected(std::move(rest.error()));
        }
      }
      stream.set_more_writes_follow(false);
      if (!written) co_return send_failed("data send: ", written.error());
      now = writer.end_data_batch(batch);
    }
    if (report_due(stats.last_report, now)) {
      stats.last_report = now;
      report_relay_writer_stats(stats, kReportInterval, now);
    }
  }
}

}  // namespace trovane::mesh::relay

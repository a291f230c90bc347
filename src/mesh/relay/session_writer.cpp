#include "mesh/relay/session_writer.hpp"

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns;
// the frame is allocated and freed by the same class operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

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
      log::debug("mesh.e2e", "relay server writer slow TLS send",
                 {{"component", "relay_server_writer"},
                  {"queue", "control"},
                  {"dst", node_id_short_hex(stats_.dst)},
                  {"wg_kind", wireguard_kind(frame.payload)},
                  {"payload_len", len},
                  {"elapsed_ms", ms}});
    }
    co_return std::expected<void, RelayTransportError>{};
  }

  // One batch of data frames (taken from the data queue, none while a control frame waits) with
  // one write, straight from the queue's memory; false when there was none to take.
  boost::asio::awaitable<std::expected<bool, RelayTransportError>> send_data_batch() {
    const RelayDataQueue::DataBatch batch = queues_.take_data_batch(kDataBatchFrames, kDataBatchWireBytes);
    if (batch.frames == 0) co_return false;
    // The queue may reuse the bytes once they are written or the write is given up (the task
    // aborted).
    struct Finish {
      RelayDataQueue& queues;
      ~Finish() { queues.finish_data_batch(); }
    } const finish{queues_};
    const auto start = clock_.steady_now();
    add_saturating(stats_.data_sent, batch.frames);
    add_saturating(stats_.bytes_sent, batch.payload_bytes);
    stats_.max_payload_len = std::max<std::uint64_t>(stats_.max_payload_len, batch.max_payload);
    // Frames still waiting are written next, at once: this batch's last record may go with them.
    stream_.set_more_writes_follow(queues_.ready());
    auto w = co_await write_relay_bytes(stream_, batch.bytes);
    stream_.set_more_writes_follow(false);
    if (!w) co_return std::unexpected(std::move(w.error()));
    const std::uint64_t ms = runtime::elapsed_ms(start, clock_.steady_now());
    add_saturating(stats_.data_batches, 1);
    stats_.max_send_ms = std::max(stats_.max_send_ms, ms);
    stats_.max_data_batch_frames = std::max<std::uint64_t>(stats_.max_data_batch_frames, batch.frames);
    stats_.max_data_batch_wire_bytes = std::max<std::uint64_t>(stats_.max_data_batch_wire_bytes, batch.bytes.size());
    if (ms >= static_cast<std::uint64_t>(kSlowSend.count())) {
      log::debug("mesh.e2e", "relay server writer slow TLS data batch send",
                 {{"component", "relay_server_writer"},
                  {"queue", "data"},
                  {"dst", node_id_short_hex(stats_.dst)},
                  {"frames", batch.frames},
                  {"wire_bytes", batch.bytes.size()},
                  {"elapsed_ms", ms}});
    }
    co_return true;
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
  for (;;) {
    if (auto control = queues->try_pop_control()) {
      if (auto sent = co_await writer.send_control(*control); !sent) {
        add_saturating(stats.send_errors, 1);
        co_return End::of(End::Kind::SendError, "control send: " + sent.error().message());
      }
      recycle_payload_buffer(std::move(control->payload));
    } else if (auto sent = co_await writer.send_data_batch(); !sent) {
      add_saturating(stats.send_errors, 1);
      co_return End::of(End::Kind::SendError, "data send: " + sent.error().message());
    } else if (!*sent) {
      if (queues->finished()) co_return End::of(End::Kind::OutboundQueuesClosed);
      (void)release_record_buffers(stream);
      queues->release_idle_memory();
      co_await queues->wait_ready();
      continue;
    }
    const auto now = clock->steady_now();
    if (report_due(stats.last_report, now)) {
      stats.last_report = now;
      report_relay_writer_stats(stats, kReportInterval, now);
    }
  }
}

}  // namespace trovane::mesh::relay

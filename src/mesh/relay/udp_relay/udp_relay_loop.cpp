#include "mesh/relay/udp_relay/udp_relay_loop.hpp"

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns;
// the frame is allocated and freed by the same class operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "runtime/log/log.hpp"

namespace trovane::mesh::relay::udp_relay {

namespace asio = boost::asio;
namespace log = runtime::log;
using namespace asio::experimental::awaitable_operators;
using commons::crypto::node_id_short_hex;

namespace {

constexpr std::string_view kTarget = "mesh.supervisor.relay";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

void bump(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

std::string endpoint_text(const Endpoint& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

std::uint64_t micros(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()) / 1000;
}

asio::awaitable<void> paced_sleep(std::chrono::nanoseconds d, runtime::Clock& clock, UdpRelayPacingStats& stats) {
  const Instant start = clock.steady_now();
  co_await clock.sleep_for(std::chrono::duration_cast<runtime::Clock::Duration>(d));
  const Instant end = clock.steady_now();
  const std::uint64_t elapsed = end > start ? micros(end - start) : 0;
  bump(stats.sleep_count);
  saturating_add(stats.sleep_requested_us, micros(d));
  saturating_add(stats.sleep_elapsed_us, elapsed);
  std::uint64_t seen = stats.sleep_elapsed_max_us.load(std::memory_order_relaxed);
  while (seen < elapsed && !stats.sleep_elapsed_max_us.compare_exchange_weak(seen, elapsed)) {
  }
}

// One datagram as the socket gave it.
struct Received {
  std::size_t len = 0;
  bool truncated = false;
  Endpoint from;
};

// Takes one waiting datagram without blocking: nothing when none waits, or the OS error.
std::expected<std::optional<Received>, boost::system::error_code> receive_now(int fd, std::span<std::uint8_t> buffer) {
  Received out;
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_name = out.from.data();
  msg.msg_namelen = static_cast<socklen_t>(out.from.capacity());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return std::unexpected(boost::system::error_code(errno, boost::system::system_category()));
  }
  out.from.resize(msg.msg_namelen);
  out.len = static_cast<std::size_t>(n);
  out.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
  return out;
}

// Sends one datagram, waiting for room in the socket buffer if need be.
asio::awaitable<boost::system::error_code> send_datagram(UdpRelaySidecar& sidecar, std::span<const std::uint8_t> d,
                                                         const Endpoint& to) {
  for (;;) {
    const auto error = sidecar.send_now(d, to);
    if (error != asio::error::would_block && error != asio::error::try_again) co_return error;
    auto [wait_error] = co_await sidecar.socket().async_wait(asio::ip::udp::socket::wait_write, kTuple);
    if (wait_error) co_return wait_error;
  }
}

class ReceiveLoop {
 public:
  ReceiveLoop(std::shared_ptr<UdpRelaySidecar> sidecar, std::shared_ptr<RelayHub> hub, runtime::ShutdownToken token,
              std::shared_ptr<runtime::Clock> clock)
      : sidecar_(std::move(sidecar)), hub_(std::move(hub)), token_(std::move(token)), clock_(std::move(clock)),
        stats_(sidecar_->stats()), pacer_(sidecar_->pacing()) {}

  asio::awaitable<void> run() {
    bool failing = false;
    const int fd = sidecar_->socket().native_handle();
    for (;;) {
      if (token_.is_cancelled()) co_return;
      auto received = receive_now(fd, buffer_);
      if (received && !*received) {
        auto ready = co_await (token_.cancelled() || sidecar_->socket().async_wait(asio::ip::udp::socket::wait_read, kTuple));
        if (ready.index() == 0) co_return;
        if (auto [error] = std::get<1>(ready); !error) continue;
        else received = std::unexpected(error);
      }
      if (!received) {
        const std::string error = received.error().message();
        if (token_.is_cancelled()) {
          log::debug(kTarget, "relay UDP receive stopped during shutdown", {{"error", error}});
          co_return;
        }
        if (!failing) {
          failing = true;
          log::warn(kTarget, "relay UDP receive became unavailable; suppressing repeats until recovery",
                    {{"event_kind", "mesh_relay_udp_receive_failure"},
                     {"owner", "relay_udp_receive_loop"},
                     {"operation", "receive_udp_datagram"},
                     {"failure_class", "io_error"},
                     {"listen", endpoint_text(stats_.listen_addr)},
                     {"retry_delay_ms", std::uint64_t{250}},
                     {"error", error}});
        } else {
          log::debug(kTarget, "relay UDP receive retry still failing",
                     {{"listen", endpoint_text(stats_.listen_addr)}, {"error", error}});
        }
        auto paused = co_await (token_.cancelled() || clock_->sleep_for(kReceiveRetryDelay));
        if (paused.index() == 0) co_return;
        continue;
      }
      if (failing) {
        failing = false;
        log::info(kTarget, "relay UDP receive recovered",
                  {{"event_kind", "mesh_relay_udp_receive_recovered"},
                   {"owner", "relay_udp_receive_loop"},
                   {"operation", "receive_udp_datagram"},
                   {"listen", endpoint_text(stats_.listen_addr)}});
      }
      co_await handle(**received);
    }
  }

 private:
  asio::awaitable<void> handle(const Received& r) {
    // A datagram longer than the buffer arrives cut; forwarding the cut packet would hand the
    // destination a corrupted message, so it is refused like any other malformed datagram.
    if (r.truncated) {
      bump(stats_.decode_errors);
      co_return;
    }
    const auto in = parse_udp_relay_datagram(std::span<const std::uint8_t>(buffer_.data(), r.len));
    if (!in) {
      bump(stats_.decode_errors);
      co_return;
    }
    if (in->kind == UdpRelayKind::Register) {
      bump(stats_.register_probe_rx);
      sidecar_->note_register(in->nonce, r.from, clock_->steady_now());
      co_return;
    }
    const std::size_t len = in->message.size();
    bump(stats_.data_rx);
    saturating_add(stats_.data_rx_bytes, len);
    const auto source = sidecar_->check_source(r.from, clock_->steady_now());
    if (!source) {
      bump(stats_.source_unknown);
      co_return;
    }
    // Like TLS data, UDP forwarding is limited per source node: a bound address cannot be turned
    // into an unbounded stream aimed at another host.
    if (!hub_->take_udp_token(*source)) {
      bump(stats_.rate_limited);
      co_return;
    }
    const NodeId destination{in->node_id};
    const auto to = sidecar_->check_destination(destination, clock_->steady_now());
    if (!to) {
      bump(stats_.destination_unknown);
      udp_relay_tcp_fallback(*sidecar_, *hub_, *source, destination, in->message);
      co_return;
    }
    const auto datagram = udp_relay_data_from_relay(source->bytes, in->message);
    if (const auto error = co_await send_datagram(*sidecar_, datagram, *to)) {
      bump(stats_.send_errors);
      udp_relay_tcp_fallback(*sidecar_, *hub_, *source, destination, in->message);
      co_return;
    }
    bump(stats_.data_tx);
    saturating_add(stats_.data_tx_bytes, len);
    bump(stats_.pacing->sent_datagrams);
    saturating_add(stats_.pacing->sent_bytes, datagram.size());
    if (const auto pause = pacer_.after_send(datagram.size(), clock_->steady_now())) {
      co_await paced_sleep(*pause, *clock_, *stats_.pacing);
    }
  }

  std::shared_ptr<UdpRelaySidecar> sidecar_;
  std::shared_ptr<RelayHub> hub_;
  runtime::ShutdownToken token_;
  std::shared_ptr<runtime::Clock> clock_;
  UdpRelayStats& stats_;
  UdpRelayPacer pacer_;
  std::array<std::uint8_t, kReceiveBuffer> buffer_{};
};

}  // namespace

std::optional<std::chrono::nanoseconds> UdpRelayPacer::after_send(std::size_t datagram_len, Instant now) {
  using Mode = config::RelayUdpSidecarPacingMode;
  switch (pacing_.mode) {
    case Mode::unlimited: return std::nullopt;
    case Mode::legacy:
      if (legacy_count_ != kMax) ++legacy_count_;
      if (legacy_count_ < kLegacyBurstFrames) return std::nullopt;
      legacy_count_ = 0;
      return std::chrono::duration_cast<std::chrono::nanoseconds>(kLegacySleep);
    case Mode::bandwidth: break;
  }
  accumulated_ = accumulated_ > kMax - datagram_len ? kMax : accumulated_ + datagram_len;
  if (accumulated_ < pacing_.burst_bytes) return std::nullopt;
  std::uint64_t delay_ns = 0;
  if (pacing_.target_bps != 0) {
    const unsigned __int128 bits_ns = static_cast<unsigned __int128>(accumulated_) * 8'000'000'000u;
    const unsigned __int128 ns = (bits_ns + pacing_.target_bps - 1) / pacing_.target_bps;
    const unsigned __int128 cap = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
    delay_ns = static_cast<std::uint64_t>(ns > cap ? cap : ns);
  }
  accumulated_ = 0;
  if (delay_ns == 0) return std::nullopt;
  const std::chrono::nanoseconds delay(delay_ns);
  Instant deadline = now + delay;
  if (next_deadline_ && !(now > *next_deadline_ && now - *next_deadline_ > delay)) deadline = *next_deadline_ + delay;
  next_deadline_ = deadline;
  if (deadline <= now) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
}

void udp_relay_tcp_fallback(UdpRelaySidecar& sidecar, RelayHub& hub, const NodeId& source, const NodeId& destination,
                            std::span<const std::uint8_t> packet) {
  auto& stats = sidecar.stats();
  const auto outcome = hub.enqueue_relay_frame(std::vector<std::uint8_t>(packet.begin(), packet.end()), source, destination);
  if (outcome.kind == EnqueueOutcome::Kind::Enqueued) {
    bump(stats.data_fallback_tcp_enqueued);
    saturating_add(stats.data_fallback_tcp_enqueued_bytes, packet.size());
    return;
  }
  bump(stats.data_fallback_tcp_dropped);
  log::debug("mesh.relay.udp", "UDP relay TCP fallback was not enqueued",
             {{"src", node_id_short_hex(source)}, {"dst", node_id_short_hex(destination)}, {"outcome", outcome.debug()}});
}

asio::awaitable<void> relay_udp_receive_loop(std::shared_ptr<UdpRelaySidecar> sidecar, std::shared_ptr<RelayHub> hub,
                                             runtime::ShutdownToken token, std::shared_ptr<runtime::Clock> clock) {
  ReceiveLoop loop(std::move(sidecar), std::move(hub), std::move(token), std::move(clock));
  co_await loop.run();
}

}  // namespace trovane::mesh::relay::udp_relay

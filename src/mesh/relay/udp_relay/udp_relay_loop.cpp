#include "mesh/relay/udp_relay/udp_relay_loop.hpp"

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns;
// the frame is allocated and freed by the same class operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "mesh/relay/log_targets.hpp"
#include "runtime/log/log.hpp"
#include "runtime/socket_address.hpp"

namespace trovane::mesh::relay::udp_relay {

namespace asio = boost::asio;
namespace log = runtime::log;
using namespace asio::experimental::awaitable_operators;
using commons::crypto::node_id_short_hex;

namespace {

constexpr std::string_view kTarget = relay::kRelaySupervisionTarget;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

void bump(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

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

// One receive call's worth of datagrams in unlimited mode: 32 buffers, taken and sent back out in
// one system call each way.
constexpr unsigned kBatch = 32;

struct Batch {
  std::array<std::array<std::uint8_t, kReceiveBuffer>, kBatch> buffers{};
  std::array<Endpoint, kBatch> from{};
  std::array<iovec, kBatch> in_iov{};
  std::array<mmsghdr, kBatch> in{};
  // The forwarded ones, in order: where each goes, and what the fallback needs if its send fails.
  std::array<Endpoint, kBatch> to{};
  std::array<iovec, kBatch> out_iov{};
  std::array<mmsghdr, kBatch> out{};
  std::array<NodeId, kBatch> source{};
  std::array<NodeId, kBatch> destination{};
  std::array<std::span<const std::uint8_t>, kBatch> message{};

  Batch() {
    for (unsigned i = 0; i < kBatch; ++i) {
      in_iov[i] = {buffers[i].data(), buffers[i].size()};
      in[i].msg_hdr.msg_iov = &in_iov[i];
      in[i].msg_hdr.msg_iovlen = 1;
      out[i].msg_hdr.msg_iov = &out_iov[i];
      out[i].msg_hdr.msg_iovlen = 1;
    }
  }
  void arm_receive() {
    for (unsigned i = 0; i < kBatch; ++i) {
      in[i].msg_hdr.msg_name = from[i].data();
      in[i].msg_hdr.msg_namelen = static_cast<socklen_t>(from[i].capacity());
      in[i].msg_hdr.msg_flags = 0;
    }
  }
};

// Where a data datagram goes: its source and destination nodes, the message, and the destination's
// bound address (nothing: over the destination's TLS session).
struct Route {
  NodeId source;
  NodeId destination;
  std::span<const std::uint8_t> message;
  std::optional<Endpoint> to;
};

// The counters of the datagrams handled since the last addition to the shared ones: a batch adds
// each once instead of each datagram adding its own (every addition is an atomic operation on a
// line that status readers share).
struct Tally {
  std::uint64_t decode_errors = 0;
  std::uint64_t register_probe_rx = 0;
  std::uint64_t data_rx = 0;
  std::uint64_t data_rx_bytes = 0;
  std::uint64_t source_unknown = 0;
  std::uint64_t rate_limited = 0;
  std::uint64_t destination_unknown = 0;

  void add_to(UdpRelayStats& stats) {
    add(stats.decode_errors, decode_errors);
    add(stats.register_probe_rx, register_probe_rx);
    add(stats.data_rx, data_rx);
    if (data_rx_bytes != 0) saturating_add(stats.data_rx_bytes, data_rx_bytes);
    add(stats.source_unknown, source_unknown);
    add(stats.rate_limited, rate_limited);
    add(stats.destination_unknown, destination_unknown);
    *this = {};
  }
  static void add(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
    if (n != 0) counter.fetch_add(n, std::memory_order_relaxed);
  }
};

bool same_address(const Endpoint& a, const Endpoint& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// The sidecar's last answers in one batch, for its last source address and its last destination.
// They hold while the sidecar's bindings version stays what it was before they were asked: at the
// batch's one instant, asking again would refresh a binding just refreshed and get the same answer.
struct Lookups {
  std::optional<std::uint64_t> source_version;
  Endpoint from;
  std::optional<NodeId> source;
  std::optional<std::uint64_t> destination_version;
  NodeId destination;
  std::optional<Endpoint> to;
  // The rate tokens of the last source, which do not hang on bindings.
  std::optional<std::pair<NodeId, RelayHub::UdpTokens>> tokens;
};

class ReceiveLoop {
 public:
  ReceiveLoop(std::shared_ptr<UdpRelaySidecar> sidecar, std::shared_ptr<RelayHub> hub, runtime::ShutdownToken token,
              std::shared_ptr<runtime::Clock> clock)
      : sidecar_(std::move(sidecar)), hub_(std::move(hub)), token_(std::move(token)), clock_(std::move(clock)),
        stats_(sidecar_->stats()), pacer_(sidecar_->pacing()) {}

  asio::awaitable<void> run() {
    const int fd = sidecar_->socket().native_handle();
    // Unlimited mode takes and sends datagrams in batches; the paced modes keep one datagram at a
    // time, so that their pauses fall where they always did.
    const bool batched = sidecar_->pacing().mode == config::RelayUdpSidecarPacingMode::Unlimited;
    std::unique_ptr<Batch> batch;
    std::unique_ptr<std::array<std::uint8_t, kReceiveBuffer>> single;
    if (batched) {
      batch = std::make_unique<Batch>();
    } else {
      single = std::make_unique<std::array<std::uint8_t, kReceiveBuffer>>();
    }
    const auto executor = co_await asio::this_coro::executor;
    std::uint64_t rounds = 0;
    for (;;) {
      if (token_.is_cancelled()) co_return;
      std::expected<bool, boost::system::error_code> received;
      if (batched) {
        received = co_await receive_batch(fd, *batch);
      } else {
        received = co_await receive_one(fd, *single);
      }
      if (received && !*received) {
        auto ready = co_await (token_.cancelled() || sidecar_->socket().async_wait(asio::ip::udp::socket::wait_read, kTuple));
        if (ready.index() == 0) co_return;
        if (auto [error] = std::get<1>(ready); !error) continue;
        else received = std::unexpected(error);
      }
      if (!received) {
        if (!co_await receive_failed(received.error())) co_return;
        continue;
      }
      if (failing_) {
        failing_ = false;
        log::info(kTarget, "relay UDP receive recovered",
                  {{"event_kind", "mesh_relay_udp_receive_recovered"},
                   {"owner", "relay_udp_receive_loop"},
                   {"operation", "receive_udp_datagram"},
                   {"listen", runtime::socket_address_text(stats_.listen_addr)}});
      }
      // A steady stream of datagrams never has to wait for the socket: the loop lets the other
      // tasks of its executor (the TLS sessions) run every 256 datagrams or so.
      if (++rounds % (batched ? 8 : 256) == 0) {
        auto yield = asio::post(executor, asio::use_awaitable);
        co_await std::move(yield);
      }
    }
  }

 private:
  // Logs the failure (once per episode) and pauses; false when the loop is to end.
  asio::awaitable<bool> receive_failed(const boost::system::error_code& code) {
    const std::string error = code.message();
    if (token_.is_cancelled()) {
      log::debug(kTarget, "relay UDP receive stopped during shutdown", {{"error", error}});
      co_return false;
    }
    if (!failing_) {
      failing_ = true;
      log::warn(kTarget, "relay UDP receive became unavailable; suppressing repeats until recovery",
                {{"event_kind", "mesh_relay_udp_receive_failure"},
                 {"owner", "relay_udp_receive_loop"},
                 {"operation", "receive_udp_datagram"},
                 {"failure_class", "io_error"},
                 {"listen", runtime::socket_address_text(stats_.listen_addr)},
                 {"retry_delay_ms", std::uint64_t{250}},
                 {"error", error}});
    } else {
      log::debug(kTarget, "relay UDP receive retry still failing",
                 {{"listen", runtime::socket_address_text(stats_.listen_addr)}, {"error", error}});
    }
    auto paused = co_await (token_.cancelled() || clock_->sleep_for(kReceiveRetryDelay));
    co_return paused.index() != 0;
  }

  // One datagram handled: true; none waiting: false; or the OS error.
  asio::awaitable<std::expected<bool, boost::system::error_code>> receive_one(int fd, std::array<std::uint8_t, kReceiveBuffer>& buffer) {
    auto received = receive_now(fd, buffer);
    if (!received) co_return std::unexpected(received.error());
    if (!*received) co_return false;
    const Received& r = **received;
    Tally tally;
    Lookups lookups;
    auto route = classify(std::span<std::uint8_t>(buffer.data(), r.len), r.truncated, r.from, clock_->steady_now(),
                          tally, lookups);
    tally.add_to(stats_);
    if (!route) co_return true;
    if (!route->to) {
      udp_relay_tcp_fallback(*sidecar_, *hub_, route->source, route->destination, route->message);
      co_return true;
    }
    const auto datagram = udp_relay_data_from_relay(route->source.bytes, route->message);
    if (const auto error = co_await send_datagram(*sidecar_, datagram, *route->to)) {
      bump(stats_.send_errors);
      udp_relay_tcp_fallback(*sidecar_, *hub_, route->source, route->destination, route->message);
      co_return true;
    }
    count_sent(1, route->message.size(), datagram.size());
    if (const auto pause = pacer_.after_send(datagram.size(), clock_->steady_now())) {
      co_await paced_sleep(*pause, *clock_, *stats_.pacing);
    }
    co_return true;
  }

  // Up to 32 datagrams handled, those to forward sent in one call: true; none waiting: false; or
  // the OS error.
  asio::awaitable<std::expected<bool, boost::system::error_code>> receive_batch(int fd, Batch& b) {
    b.arm_receive();
    const int n = ::recvmmsg(fd, b.in.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) co_return false;
      co_return std::unexpected(boost::system::error_code(errno, boost::system::system_category()));
    }
    const Instant now = clock_->steady_now();
    Tally tally;
    Lookups lookups;
    unsigned forward = 0;
    for (unsigned i = 0; i < static_cast<unsigned>(n); ++i) {
      b.from[i].resize(b.in[i].msg_hdr.msg_namelen);
      const std::span<std::uint8_t> datagram(b.buffers[i].data(), b.in[i].msg_len);
      const bool truncated = (b.in[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
      auto route = classify(datagram, truncated, b.from[i], now, tally, lookups);
      if (!route) continue;
      if (!route->to) {
        // The counters stand as they would have one datagram at a time before its TLS session can
        // see it.
        tally.add_to(stats_);
        udp_relay_tcp_fallback(*sidecar_, *hub_, route->source, route->destination, route->message);
        continue;
      }
      // The outgoing datagram has the incoming one's length: its header is rewritten in place.
      turn_udp_relay_data_to_node(datagram, route->source.bytes);
      b.to[forward] = *route->to;
      b.out[forward].msg_hdr.msg_name = b.to[forward].data();
      b.out[forward].msg_hdr.msg_namelen = static_cast<socklen_t>(b.to[forward].size());
      b.out_iov[forward] = {datagram.data(), datagram.size()};
      b.source[forward] = route->source;
      b.destination[forward] = route->destination;
      b.message[forward] = route->message;
      ++forward;
    }
    tally.add_to(stats_);
    unsigned done = 0;
    while (done < forward) {
      const int sent = ::sendmmsg(fd, b.out.data() + done, forward - done, 0);
      if (sent > 0) {
        std::size_t message_bytes = 0;
        std::size_t datagram_bytes = 0;
        for (unsigned i = done; i < done + static_cast<unsigned>(sent); ++i) {
          message_bytes += b.message[i].size();
          datagram_bytes += b.out_iov[i].iov_len;
        }
        count_sent(static_cast<unsigned>(sent), message_bytes, datagram_bytes);
        done += static_cast<unsigned>(sent);
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        auto [wait_error] = co_await sidecar_->socket().async_wait(asio::ip::udp::socket::wait_write, kTuple);
        if (!wait_error) continue;
      } else if (errno == EINTR) {
        continue;
      }
      // This one cannot go out over UDP: its TLS session takes it; the rest are tried again.
      bump(stats_.send_errors);
      udp_relay_tcp_fallback(*sidecar_, *hub_, b.source[done], b.destination[done], b.message[done]);
      ++done;
    }
    co_return true;
  }

  // Counts the datagram and decides where a data datagram goes; nothing when it is dropped (or
  // was a register datagram, which is noted).
  std::optional<Route> classify(std::span<const std::uint8_t> datagram, bool truncated, const Endpoint& from,
                                Instant now, Tally& tally, Lookups& lookups) {
    // A datagram longer than the buffer arrives cut; forwarding the cut packet would hand the
    // destination a corrupted message, so it is refused like any other malformed datagram.
    if (truncated) {
      ++tally.decode_errors;
      return std::nullopt;
    }
    const auto in = parse_udp_relay_datagram(datagram);
    if (!in) {
      ++tally.decode_errors;
      return std::nullopt;
    }
    if (in->kind == UdpRelayKind::Register) {
      ++tally.register_probe_rx;
      sidecar_->note_register(in->nonce, from, now);
      return std::nullopt;
    }
    ++tally.data_rx;
    tally.data_rx_bytes += in->message.size();
    const auto source = source_of(from, now, lookups);
    if (!source) {
      ++tally.source_unknown;
      return std::nullopt;
    }
    // Like TLS data, UDP forwarding is limited per source node: a bound address cannot be turned
    // into an unbounded stream aimed at another host.
    if (!lookups.tokens || lookups.tokens->first != *source)
      lookups.tokens.emplace(*source, hub_->udp_tokens(*source, now));
    if (!lookups.tokens->second.take()) {
      ++tally.rate_limited;
      return std::nullopt;
    }
    const NodeId destination{in->node_id};
    Route route{*source, destination, in->message, destination_of(destination, now, lookups)};
    if (!route.to) ++tally.destination_unknown;
    return route;
  }

  // The version is read before the sidecar is asked: a change made while it answers leaves the
  // answer unkept.
  std::optional<NodeId> source_of(const Endpoint& from, Instant now, Lookups& lookups) {
    const std::uint64_t version = sidecar_->bindings_version();
    if (lookups.source_version != version || !same_address(lookups.from, from)) {
      lookups.source = sidecar_->check_source(from, now);
      lookups.source_version = version;
      lookups.from = from;
    }
    return lookups.source;
  }
  std::optional<Endpoint> destination_of(const NodeId& destination, Instant now, Lookups& lookups) {
    const std::uint64_t version = sidecar_->bindings_version();
    if (lookups.destination_version != version || lookups.destination != destination) {
      lookups.to = sidecar_->check_destination(destination, now);
      lookups.destination_version = version;
      lookups.destination = destination;
    }
    return lookups.to;
  }

  void count_sent(unsigned datagrams, std::size_t message_bytes, std::size_t datagram_bytes) {
    stats_.data_tx.fetch_add(datagrams, std::memory_order_relaxed);
    saturating_add(stats_.data_tx_bytes, message_bytes);
    stats_.pacing->sent_datagrams.fetch_add(datagrams, std::memory_order_relaxed);
    saturating_add(stats_.pacing->sent_bytes, datagram_bytes);
  }

  std::shared_ptr<UdpRelaySidecar> sidecar_;
  std::shared_ptr<RelayHub> hub_;
  runtime::ShutdownToken token_;
  std::shared_ptr<runtime::Clock> clock_;
  UdpRelayStats& stats_;
  UdpRelayPacer pacer_;
  bool failing_ = false;
};

}  // namespace

std::optional<std::chrono::nanoseconds> UdpRelayPacer::after_send(std::size_t datagram_len, Instant now) {
  using Mode = config::RelayUdpSidecarPacingMode;
  switch (pacing_.mode) {
    case Mode::Unlimited: return std::nullopt;
    case Mode::Legacy:
      if (legacy_count_ != kMax) ++legacy_count_;
      if (legacy_count_ < kLegacyBurstFrames) return std::nullopt;
      legacy_count_ = 0;
      return std::chrono::duration_cast<std::chrono::nanoseconds>(kLegacySleep);
    case Mode::Bandwidth: break;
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
  const auto outcome = hub.enqueue_relay_frame(packet, source, destination);
  if (outcome.kind == EnqueueOutcome::Kind::Enqueued) {
    bump(stats.data_fallback_tcp_enqueued);
    saturating_add(stats.data_fallback_tcp_enqueued_bytes, packet.size());
    return;
  }
  bump(stats.data_fallback_tcp_dropped);
  log::debug(
      relay::kUdpRelayTarget, "UDP relay TCP fallback was not enqueued",
      {{"src", node_id_short_hex(source)}, {"dst", node_id_short_hex(destination)}, {"outcome", outcome.debug()}});
}

asio::awaitable<void> relay_udp_receive_loop(std::shared_ptr<UdpRelaySidecar> sidecar, std::shared_ptr<RelayHub> hub,
                                             runtime::ShutdownToken token, std::shared_ptr<runtime::Clock> clock) {
  ReceiveLoop loop(std::move(sidecar), std::move(hub), std::move(token), std::move(clock));
  co_await loop.run();
}

}  // namespace trovane::mesh::relay::udp_relay

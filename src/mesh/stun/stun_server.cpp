/*
 * Runs the control role's STUN service over UDP. bind_stun_sockets turns a listen address into
 * zero, one or two bound non-blocking sockets, and stun_server_recv_loop runs once per socket.
 * Each loop drains queued datagrams without suspending, hands each one to answer_stun_datagram,
 * and sends back any reply. That function decodes, filters and rate-limits in turn, moving exactly
 * one counter for each datagram it drops. The limiter and counters are shared across the loops
 * through shared_ptr, and the shutdown token ends a loop between datagrams, during a wait for data
 * or during a retry pause.
 */
#include "mesh/stun/stun_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>

#include "mesh/stun/log_targets.hpp"
#include "mesh/wire/constants.hpp"
#include "runtime/log/log.hpp"

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace trovane::mesh::stun {

namespace asio = boost::asio;
namespace log = runtime::log;
using namespace boost::asio::experimental::awaitable_operators;
using asio::ip::udp;
using commons::net::IpAddress;

namespace {

constexpr std::string_view kTarget = kStunServerTarget;
// The number of datagrams read back to back before the loop posts itself so other tasks on the
// executor can run.
constexpr int kStunReadsPerTurn = 64;

udp::endpoint to_endpoint(const SocketAddress& address) {
  if (address.ip.is_v4()) return {asio::ip::address_v4(address.ip.v4_bits()), address.port};
  std::uint8_t bytes[16];
  address.ip.v6_bytes(bytes);
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), bytes, 16);
  return {asio::ip::address_v6(b), address.port};
}

// The source as the service answers it: an IPv4-mapped IPv6 address becomes the IPv4 address.
SocketAddress from_endpoint(const udp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v4()) return {IpAddress::v4(address.to_v4().to_uint()), endpoint.port()};
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    // An IPv4-mapped source becomes IPv4, so the limiter keys it by its IPv4 address and the reply
    // carries family 0x01.
    return {IpAddress::v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint()), endpoint.port()};
  }
  const auto b = v6.to_bytes();
  std::uint8_t bytes[16];
  std::memcpy(bytes, b.data(), 16);
  return {IpAddress::v6_from_bytes(bytes), endpoint.port()};
}

}  // namespace

std::vector<SocketAddress> stun_listen_candidates(const SocketAddress& listen) {
  // An address whose value() is zero yields two candidates on the same port, with IPv6 first.
  if (listen.ip.value() == 0) {
    return {SocketAddress{IpAddress::v6(0), listen.port}, SocketAddress{IpAddress::v4(0), listen.port}};
  }
  return {listen};
}

std::vector<udp::socket> bind_stun_sockets(const asio::any_io_executor& executor, const SocketAddress& listen) {
  std::vector<udp::socket> out;
  for (const SocketAddress& candidate : stun_listen_candidates(listen)) {
    const udp::endpoint endpoint = to_endpoint(candidate);
    udp::socket socket(executor);
    boost::system::error_code ec;
    // Asio opens its sockets close-on-exec.
    socket.open(endpoint.protocol(), ec);
    if (!ec && candidate.ip.is_v6()) socket.set_option(asio::ip::v6_only(true), ec);
    if (!ec) socket.bind(endpoint, ec);
    if (!ec) socket.non_blocking(true, ec);
    udp::endpoint local;
    // The bound address is read back for the log, which shows the port the kernel chose when the
    // requested port is 0.
    if (!ec) local = socket.local_endpoint(ec);
    // A failing step skips only this candidate, so the result may hold one socket or none.
    if (ec) {
      log::debug(kTarget, "failed to bind STUN UDP socket candidate",
                 {{"error", ec.message()}, {"listen_addr", candidate.to_string()}});
      continue;
    }
    log::info(kTarget, "first-party STUN server started", {{"local_addr", from_endpoint(local).to_string()}});
    out.push_back(std::move(socket));
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> answer_stun_datagram(std::span<const std::uint8_t> datagram,
                                                              const SocketAddress& source, StunSourceLimiter& limiter,
                                                              StunServerCounters& counters,
                                                              StunSourceLimiter::TimePoint now) {
  auto message = decode_stun_message(datagram);
  if (!message) {
    counters.dropped_malformed_total.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  // Only a well-formed Binding request with a matched FINGERPRINT and exactly the mesh's SOFTWARE
  // tag reaches the limiter, so other traffic uses up no per-source allowance. An absent SOFTWARE
  // compares unequal to the tag.
  if (message->message_type != kBindingRequest || !message->has_fingerprint ||
      message->software != wire::kStunSoftwareTag) {
    counters.dropped_non_trovane_usage_total.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  if (!limiter.allow(source.ip, now)) {
    counters.rate_limited_total.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  // The reply maps the address the datagram came from, as this socket saw it.
  return encode_binding_success(message->transaction_id, source);
}

asio::awaitable<void> stun_server_recv_loop(udp::socket socket, std::shared_ptr<StunSourceLimiter> limiter,
                                            std::shared_ptr<StunServerCounters> counters,
                                            std::shared_ptr<runtime::Clock> clock, runtime::ShutdownToken token) {
  std::array<std::uint8_t, kMaxDatagram> buffer{};
  bool failing = false;
  int since_yield = 0;
  boost::system::error_code mode_error;
  socket.non_blocking(true, mode_error);  // the reads below must never block the thread
  while (true) {
    if (token.is_cancelled()) break;
    // Datagrams already queued are read without suspending (the socket is non-blocking); the loop
    // waits only when none is left, so a busy socket costs a system call per datagram and little
    // else. Other tasks get their turn every 64 datagrams.
    if (++since_yield > kStunReadsPerTurn) {
      // Posting suspends the coroutine until the executor runs it again, after the work already
      // queued.
      since_yield = 0;
      co_await asio::post(socket.get_executor(), asio::use_awaitable);
      continue;
    }
    udp::endpoint from;
    boost::system::error_code ec;
    const std::size_t n = socket.receive_from(asio::buffer(buffer), from, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      // Waiting already gives other tasks their turn, so the count restarts.
      since_yield = 0;
      auto ready = co_await (token.cancelled() ||
                             socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable)));
      // Index 0 means the shutdown token finished first. The second check catches a cancellation
      // that arrived together with readiness.
      if (ready.index() == 0 || token.is_cancelled()) break;
      auto [wait_error] = std::get<1>(ready);
      // Readiness leads back to the read, while a wait error takes the same failure path as a read
      // error.
      if (!wait_error) continue;
      ec = wait_error;
    }
    // message_size is not treated as a failure, and the datagram is answered from the bytes that
    // were received.
    if (ec && ec != asio::error::message_size) {
      if (!failing) {
        log::warn(kTarget, "STUN server receive became unavailable; retrying with bounded delay",
                  {{"event_kind", "mesh_stun_recv_failure"},
                   {"owner", "stun_server_recv_loop"},
                   {"operation", "receive_datagram"},
                   {"failure_class", "io_error"},
                   {"error", ec.message()},
                   {"retry_delay_ms", static_cast<std::uint64_t>(kStunReceiveRetryDelay.count())}});
        // The failing flag turns a run of errors into one warning, debug lines while the run
        // lasts, and one recovery line at the next good read.
        failing = true;
      } else {
        log::debug(kTarget, "STUN server receive retry still failing", {{"error", ec.message()}});
      }
      // The pause races the shutdown token, so a stopping service does not wait out the delay.
      auto pause = co_await (token.cancelled() || clock->sleep_for(kStunReceiveRetryDelay));
      if (pause.index() == 0 || token.is_cancelled()) break;
      continue;
    }
    if (failing) {
      failing = false;
      log::info(kTarget, "STUN server receive recovered",
                {{"event_kind", "mesh_stun_recv_recovered"},
                 {"owner", "stun_server_recv_loop"},
                 {"operation", "receive_datagram"}});
    }
    // A datagram longer than the buffer arrives cut to its first 512 bytes, which then fail the
    // length check as the whole datagram would.
    const SocketAddress source = from_endpoint(from);
    auto reply = answer_stun_datagram(std::span(buffer.data(), n), source, *limiter, *counters, clock->steady_now());
    if (!reply) continue;
    boost::system::error_code send_error;
    socket.send_to(asio::buffer(*reply), from, 0, send_error);
    // The reply goes out without waiting when the socket buffer has room. Only a full buffer makes
    // the loop await the send, and shutdown does not interrupt that await.
    if (send_error == asio::error::would_block || send_error == asio::error::try_again) {
      std::tie(send_error, std::ignore) =
          co_await socket.async_send_to(asio::buffer(*reply), from, asio::as_tuple(asio::use_awaitable));
    }
    if (send_error) {
      log::debug(kTarget, "failed to send STUN Binding Success Response",
                 {{"error", send_error.message()}, {"src_addr", source.to_string()}});
      continue;
    }
    // The reply is counted only after the send succeeds, so a reply that failed to go out appears
    // in no counter.
    counters->binding_success_total.fetch_add(1, std::memory_order_relaxed);
  }
  log::debug(kTarget, "STUN server loop exiting");
}

}  // namespace trovane::mesh::stun

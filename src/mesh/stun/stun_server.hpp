#pragma once

// The control role's STUN service: one receive task per UDP socket, answering the mesh's own
// Binding requests with the requester's server-reflexive address and dropping everything else,
// counted. Replies are limited per source address by the shared StunSourceLimiter.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "mesh/stun/source_limiter.hpp"
#include "mesh/stun/stun_counters.hpp"
#include "mesh/stun/stun_message.hpp"
#include "runtime/clock.hpp"
#include "runtime/shutdown_token.hpp"

namespace trovane::mesh::stun {

inline constexpr std::chrono::milliseconds kStunReceiveRetryDelay{250};

// The sockets a listen address asks for: an unspecified address of either family gives [::]:p
// (IPv6 only) and then 0.0.0.0:p; any other address itself.
std::vector<SocketAddress> stun_listen_candidates(const SocketAddress& listen);

// Opens each candidate (IPv6 only on IPv6, close-on-exec, non-blocking); a candidate that fails
// is logged at DEBUG and skipped, each bound one at INFO.
std::vector<boost::asio::ip::udp::socket> bind_stun_sockets(const boost::asio::any_io_executor& executor,
                                                            const SocketAddress& listen);

// One received datagram: the reply to send, or nothing (its counter has moved). An IPv4-mapped
// IPv6 source is answered with its IPv4 address.
std::optional<std::vector<std::uint8_t>> answer_stun_datagram(std::span<const std::uint8_t> datagram,
                                                              const SocketAddress& source, StunSourceLimiter& limiter,
                                                              StunServerCounters& counters,
                                                              StunSourceLimiter::TimePoint now);

boost::asio::awaitable<void> stun_server_recv_loop(boost::asio::ip::udp::socket socket,
                                                   std::shared_ptr<StunSourceLimiter> limiter,
                                                   std::shared_ptr<StunServerCounters> counters,
                                                   std::shared_ptr<runtime::Clock> clock, runtime::ShutdownToken token);

}  // namespace trovane::mesh::stun

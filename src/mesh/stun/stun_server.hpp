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

#include "mesh/control/control_hub.hpp"
#include "mesh/stun/source_limiter.hpp"
#include "mesh/stun/stun_message.hpp"
#include "mesh/supervisor/build_error.hpp"
#include "mesh/supervisor/components.hpp"
#include "runtime/clock.hpp"
#include "runtime/shutdown_token.hpp"
#include "runtime/task.hpp"

namespace trovane::mesh::stun {

// The hub's counters, shared by every STUN socket of the process.
using control::StunServerCounters;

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

// What the control role hands the STUN service when it starts.
struct StunRoleSettings {
  runtime::ShutdownToken token;  // the control role's tasks end when it fires
  std::optional<SocketAddress> listen;  // none: no STUN socket, only the push loop
};

// Starts the control role's direct-endpoint tasks: the endpoint push loop (with a new nudge stored
// in the hub) and, with a listen address, one receive task per socket that binds, sharing one
// limiter and one set of counters (stored in the hub once a socket serves). Returns the handles,
// the push loop first: nothing at all without settings, the missing-component error without
// control components. A listen address that binds nothing is logged and leaves the role running.
std::expected<std::vector<runtime::TaskHandle>, supervisor::SupervisorBuildError> start_stun_server(
    const boost::asio::any_io_executor& executor, const supervisor::ControlComponents* control,
    const std::optional<StunRoleSettings>& settings);

}  // namespace trovane::mesh::stun

#pragma once

// The relay listener: the accept loop (which also runs the hub's maintenance once a minute) and
// one task per accepted connection that sets the socket up, runs the TLS handshake with the relay
// application protocol, admits the node and runs its session until it ends.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <expected>
#include <memory>
#include <string>

#include "mesh/relay/admission.hpp"
#include "runtime/shutdown_token.hpp"
#include "runtime/tcp_listener.hpp"

namespace trovane::mesh::relay {

inline constexpr auto kRelayTlsHandshakeTimeout = std::chrono::seconds(30);
inline constexpr auto kRelayMaintenanceInterval = std::chrono::seconds(60);
inline constexpr auto kRelayAcceptRetryDelay = std::chrono::milliseconds(50);
inline constexpr auto kMembershipWatchPeriod = std::chrono::seconds(1);
inline constexpr std::int64_t kRotationWindowSecs = 66;
inline constexpr int kRelayMaxSegment = 1000;
// Connections that wait in the listener's accept queue: every node attaches to the relay right
// after it joins, so the relay sees the same bursts as the control listener and holds as many.
inline constexpr int kRelayListenBacklog = 1024;

// What every relay connection shares.
struct RelayListenerContext {
  std::shared_ptr<boost::asio::ssl::context> tls;
  RelayAdmissionContext admission;
  runtime::ShutdownToken token;
};

using SetSockOpt = runtime::SetSockOpt;

// Keepalive (15 s idle, 5 s interval, 3 probes), TCP_NODELAY and a 1000-byte maximum segment, each
// set on its own; a failure is logged and the next option is still set.
void configure_relay_socket(int fd, SetSockOpt set = &::setsockopt);

// The relay listener bound to `endpoint`, with room for kRelayListenBacklog connections not yet
// accepted; beyond that the kernel drops a burst's handshakes.
std::expected<boost::asio::ip::tcp::acceptor, boost::system::error_code> bind_relay_listener(
    boost::asio::any_io_executor executor, const boost::asio::ip::tcp::endpoint& endpoint);

// Runs until the token is cancelled.
boost::asio::awaitable<void> relay_accept_loop(boost::asio::ip::tcp::acceptor acceptor,
                                               std::shared_ptr<const RelayListenerContext> ctx);

// One accepted connection with its peer's address, from the socket options to the end of its
// session.
boost::asio::awaitable<void> relay_connection_task(boost::asio::ip::tcp::socket socket,
                                                   boost::asio::ip::tcp::endpoint peer,
                                                   std::shared_ptr<const RelayListenerContext> ctx);

}  // namespace trovane::mesh::relay

#pragma once

// The sockets the mesh roles serve on besides their TCP listeners (runtime/tcp_listener.hpp): the
// certificate a TLS configuration serves, and the UDP relay sidecar, which sits one port above the
// relay listener and is never a reason to stop a start.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "commons/net/socket_address.hpp"
#include "config/mesh_config.hpp"
#include "mesh/relay/relay_hub.hpp"
#include "mesh/relay/udp_relay/udp_relay_sidecar.hpp"
#include "runtime/clock.hpp"
#include "runtime/shutdown_token.hpp"
#include "runtime/task.hpp"

namespace trovane::mesh::roles {

inline constexpr int kUdpRelayBufferBytes = 4 * 1024 * 1024;

boost::asio::ip::tcp::endpoint to_tcp_endpoint(const commons::net::SocketAddress& address);

// The DER of the leaf certificate the configuration serves; empty when it holds none.
std::vector<std::uint8_t> served_certificate_der(boost::asio::ssl::context& tls);

struct UdpSidecarOutcome {
  enum class Kind : std::uint8_t { Disabled, Failed, Bound } kind = Kind::Failed;
  std::shared_ptr<relay::udp_relay::UdpRelaySidecar> sidecar;  // bound only
  runtime::TaskHandle receive_loop;                              // bound only
};

// Binds the sidecar on the relay address's IP at the relay port plus one, installs it in the hub
// and spawns its receive loop. Every failure is logged once and leaves the relay on TLS only; a
// relay on port 65535 has no port above it and runs without a sidecar, silently.
UdpSidecarOutcome bind_udp_relay_sidecar(boost::asio::any_io_executor executor,
                                         const boost::asio::ip::tcp::endpoint& relay_address, bool enabled,
                                         const config::MeshRelayUdpSidecarPacingConfig& pacing,
                                         std::shared_ptr<relay::RelayHub> hub, runtime::ShutdownToken token,
                                         std::shared_ptr<runtime::Clock> clock);

}  // namespace trovane::mesh::roles

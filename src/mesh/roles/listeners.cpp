/*
 * Helpers for the sockets the roles serve on besides their TCP listeners. One converts a
 * configured address into an asio endpoint. One extracts the served leaf certificate from a TLS
 * context. The main one binds the UDP relay sidecar by hand with POSIX calls, hands the descriptor
 * to asio, installs the sidecar in the relay hub and starts its receive loop. Bind failures only
 * downgrade the relay to TCP and never stop the start.
 */
#include "mesh/roles/listeners.hpp"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>

#include <cstring>

#include "mesh/relay/log_targets.hpp"
#include "mesh/relay/relay_listener.hpp"
#include "mesh/relay/udp_relay/udp_relay_loop.hpp"
#include "runtime/log/log.hpp"
#include "runtime/socket_address.hpp"

namespace trovane::mesh::roles {

namespace asio = boost::asio;
namespace log = runtime::log;
using asio::ip::tcp;
using asio::ip::udp;

tcp::endpoint to_tcp_endpoint(const commons::net::SocketAddress& address) {
  // The address is rebuilt from its text form, so any IP the text round-trip accepts maps across.
  return {asio::ip::make_address(address.ip.to_string()), address.port};
}

std::vector<std::uint8_t> served_certificate_der(asio::ssl::context& tls) {
  // Takes the certificate the context currently holds, without taking a reference, so nothing is
  // freed here.
  X509* leaf = SSL_CTX_get0_certificate(tls.native_handle());
  if (leaf == nullptr) return {};
  // The first call with a null output only measures the encoding. The second call writes into the
  // sized buffer and moves `out` past it.
  const int size = i2d_X509(leaf, nullptr);
  if (size <= 0) return {};
  std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
  unsigned char* out = der.data();
  i2d_X509(leaf, &out);
  return der;
}

UdpSidecarOutcome bind_udp_relay_sidecar(asio::any_io_executor executor, const tcp::endpoint& relay_address,
                                         bool enabled, const config::MeshRelayUdpSidecarPacingConfig& pacing,
                                         std::shared_ptr<relay::RelayHub> hub, runtime::ShutdownToken token,
                                         std::shared_ptr<runtime::Clock> clock) {
  if (!enabled) {
    // Clearing the hub's slot means a disabled sidecar never leaves an earlier one installed.
    hub->set_udp_relay_sidecar(nullptr);
    log::info(relay::kRelaySupervisionTarget, "UDP relay sidecar disabled by config");
    return {UdpSidecarOutcome::Kind::Disabled, nullptr, {}};
  }
  // Returns before any logging or hub change, with the default Failed kind. Port 65535 has no port
  // above it, and the check keeps the next line from wrapping to port 0.
  if (relay_address.port() == 65535) return {};
  auto ip = relay_address.address();
  // Rebuilding from the raw bytes drops the scope identifier, so the bind uses the bare IPv6
  // address.
  if (ip.is_v6()) ip = asio::ip::address_v6(ip.to_v6().to_bytes());  // no scope identifier
  // The sidecar always sits one port above the relay, for example 7443 for a relay on 7442.
  const udp::endpoint address(ip, static_cast<std::uint16_t>(relay_address.port() + 1));
  const std::string listen = runtime::socket_address_text(address.address(), address.port());

  boost::system::error_code ec;
  // Every bind failure goes through here: one warning carrying the listen text and the current
  // `ec`, the hub's sidecar cleared, and a Failed outcome.
  auto failed = [&] {
    log::warn(relay::kRelaySupervisionTarget, "UDP relay sidecar bind failed; falling back to TCP relay only",
              {{"event_kind", "mesh_relay_udp_bind_failure"},
               {"owner", "relay_server_start"},
               {"operation", "bind_udp_sidecar"},
               {"failure_class", "io_error"},
               {"listen", listen},
               {"error", ec.message()}});
    hub->set_udp_relay_sidecar(nullptr);
    return UdpSidecarOutcome{};
  };
  // Close-on-exec keeps the descriptor out of any process started later.
  const int fd = ::socket(address.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return failed();
  }
  // Each buffer asks for 4 MiB. A refused size is logged at debug level only, and the socket keeps
  // the OS default.
  const std::pair<int, const char*> buffers[] = {
      {SO_RCVBUF, "failed to set UDP relay receive buffer; continuing with OS default"},
      {SO_SNDBUF, "failed to set UDP relay send buffer; continuing with OS default"}};
  for (const auto& [option, message] : buffers) {
    const int bytes = kUdpRelayBufferBytes;
    if (::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes) != 0) {
      log::debug(relay::kUdpRelayTarget, message,
                 {{"bind_addr", listen}, {"requested_bytes", bytes}, {"error", std::strerror(errno)}});
    }
  }
  // Non-blocking mode is set before asio adopts the descriptor. Because of the short-circuit, bind
  // is attempted only after fcntl succeeded, so errno names whichever call failed.
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0 ||
      ::bind(fd, address.data(), static_cast<socklen_t>(address.size())) != 0) {
    ec.assign(errno, boost::system::system_category());
    ::close(fd);
    return failed();
  }
  udp::socket socket(executor);
  // The descriptor is closed by hand here because a failed assign leaves it unowned by the socket.
  if (socket.assign(address.protocol(), fd, ec); ec) {
    ::close(fd);
    return failed();
  }
  config::MeshRelayUdpSidecarPacingConfig installed = pacing;
  auto sidecar = std::make_shared<relay::udp_relay::UdpRelaySidecar>(std::move(socket), installed);
  hub->set_udp_relay_sidecar(sidecar);
  // The coroutine captures the shared pointers by value, so the sidecar, hub and clock outlive
  // this function while the loop runs.
  auto loop = runtime::spawn_task(executor, [sidecar, hub, token, clock]() -> asio::awaitable<void> {
    auto run = relay::udp_relay::relay_udp_receive_loop(sidecar, hub, token, clock);
    co_await std::move(run);
  });
  log::info(relay::kRelaySupervisionTarget, "UDP relay sidecar bound", {{"listen", listen}});
  return {UdpSidecarOutcome::Kind::Bound, std::move(sidecar), std::move(loop)};
}

}  // namespace trovane::mesh::roles

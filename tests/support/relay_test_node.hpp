#pragma once

// A mesh node as the relay sees it, for tests: TLS to the relay with the relay application
// protocol, the capability hello with a ticket signed by a test control key, relay frames both
// ways, and "ORU1" datagrams on a UDP socket of its own.

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/crypto/ed25519.hpp"
#include "mesh/relay/capability_handshake.hpp"
#include "mesh/relay/relay_frame.hpp"
#include "mesh/relay/tls_transport.hpp"
#include "mesh/wire/constants.hpp"

namespace trovane::testing {

// A relay ticket signed with `control_key`.
mesh::wire::RelayTicket signed_relay_ticket(const commons::crypto::Ed25519SigningKey& control_key,
                                                     const commons::crypto::NodeId& node, std::string relay_id,
                                                     std::int64_t expires_at_unix_seconds, std::uint64_t peer_map_epoch = 0);

// Arguments are taken by value: g++ 12 can end a temporary bound to a coroutine's reference
// parameter before the coroutine resumes.
class RelayTestNode {
 public:
  using Frame = mesh::relay::RelayFrame;
  using TransportError = mesh::relay::RelayTransportError;

  // `alpn` is what the node offers; nothing offers no protocol at all.
  RelayTestNode(boost::asio::any_io_executor executor, boost::asio::ip::tcp::endpoint relay,
                std::optional<std::string_view> alpn = mesh::relay::kRelayAlpn);

  // TCP and TLS; the error text when either fails.
  boost::asio::awaitable<std::expected<void, std::string>> connect();
  // Sends the hello and reads the answer; the transport or decode failure as text.
  boost::asio::awaitable<std::expected<mesh::relay::CapabilityAck, std::string>> hello(
      std::vector<std::uint8_t> versions, mesh::wire::RelayTicket ticket);
  // The answer's raw JSON, for tests that check its exact bytes.
  const std::string& last_ack_json() const { return last_ack_json_; }

  boost::asio::awaitable<std::expected<void, TransportError>> send(Frame frame);
  boost::asio::awaitable<std::expected<void, TransportError>> send_packet(commons::crypto::NodeId destination,
                                                                        std::vector<std::uint8_t> payload);
  boost::asio::awaitable<void> send_raw(std::string bytes);
  boost::asio::awaitable<std::expected<Frame, TransportError>> next();
  // Ends TLS and the connection.
  boost::asio::awaitable<void> close();
  // Closes the connection and the UDP socket at once, without ending TLS, as a node that drops a
  // link does; reads and writes still waiting on them end with an error.
  void disconnect();

  // The node's UDP socket (bound to loopback, port chosen by the system).
  boost::asio::ip::udp::socket& udp() { return udp_; }
  boost::asio::awaitable<void> udp_send(std::vector<std::uint8_t> datagram, boost::asio::ip::udp::endpoint to);
  boost::asio::awaitable<std::vector<std::uint8_t>> udp_receive();

 private:
  boost::asio::ip::tcp::endpoint relay_;
  std::optional<std::string> alpn_;
  boost::asio::ssl::context context_{boost::asio::ssl::context::tls_client};
  std::unique_ptr<mesh::transport::TlsStream> stream_;
  std::unique_ptr<mesh::relay::RelayFrameReader> reader_;
  boost::asio::ip::udp::socket udp_;
  std::string last_ack_json_;
};

}  // namespace trovane::testing

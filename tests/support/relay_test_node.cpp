/*
 * Drives a node's side of a relay link. connect() opens TCP, then TLS, and only then builds the
 * frame reader, so hello() and next() need a successful connect() first. hello() sends a
 * CapabilityHello frame and treats the next frame as its answer. Framed writes go through
 * write_relay_frame, send_raw bypasses framing, and the UDP socket works apart from the TLS
 * stream.
 */
#include "support/relay_test_node.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "mesh/transport/tls_transport.hpp"
#include "mesh/wire/signing.hpp"

namespace trovane::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using namespace mesh::relay;

mesh::wire::RelayTicket signed_relay_ticket(const commons::crypto::Ed25519SigningKey& control_key,
                                                     const commons::crypto::NodeId& node, std::string relay_id,
                                                     std::int64_t expires_at_unix_seconds, std::uint64_t peer_map_epoch) {
  mesh::wire::RelayTicket ticket;
  ticket.node_id = node;
  // A fixed byte fills the WireGuard key; signing comes last, once every field is set.
  ticket.wireguard_public_key.fill(0x77);
  ticket.relay_id = std::move(relay_id);
  ticket.expires_at_unix_seconds = expires_at_unix_seconds;
  ticket.peer_map_epoch = peer_map_epoch;
  mesh::wire::sign_relay_ticket(ticket, control_key);
  return ticket;
}

RelayTestNode::RelayTestNode(asio::any_io_executor executor, asio::ip::tcp::endpoint relay, std::optional<std::string_view> alpn)
    : relay_(relay), udp_(executor, {asio::ip::address_v4::loopback(), 0}) {
  if (alpn) alpn_ = std::string(*alpn);
  // The relay's certificate is not verified, so any certificate the test relay presents is
  // accepted.
  context_.set_verify_mode(ssl::verify_none);
  stream_ = std::make_unique<mesh::transport::TlsStream>(executor, context_);
}

asio::awaitable<std::expected<void, std::string>> RelayTestNode::connect() {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  // The offer has to be set before the handshake; with alpn_ empty, no protocol is offered.
  if (alpn_) mesh::transport::offer_alpn(*stream_, *alpn_);
  if (auto [e] = co_await stream_->lowest_layer().async_connect(relay_, tuple); e) co_return std::unexpected(e.message());
  if (auto [e] = co_await stream_->async_handshake(ssl::stream_base::client, tuple); e) co_return std::unexpected(e.message());
  // Built only here, after the handshake has succeeded.
  reader_ = std::make_unique<RelayFrameReader>(*stream_, RelayDirection::RelayToEdge);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<CapabilityAck, std::string>> RelayTestNode::hello(std::vector<std::uint8_t> versions,
                                                                               mesh::wire::RelayTicket ticket) {
  const std::string json = encode_capability_hello(CapabilityHello{std::move(versions), ticket});
  const RelayFrame frame{RelayFrameKind::CapabilityHello, {}, 0, std::vector<std::uint8_t>(json.begin(), json.end())};
  if (auto sent = co_await send(frame); !sent) co_return std::unexpected(sent.error().message());
  auto answer = co_await next();
  if (!answer) co_return std::unexpected(answer.error().message());
  // Kept before decoding, so last_ack_json() holds what the relay sent even when the decode fails.
  last_ack_json_.assign(answer->payload.begin(), answer->payload.end());
  auto ack = decode_capability_ack(last_ack_json_);
  if (!ack) co_return std::unexpected(ack.error());
  co_return *ack;
}

asio::awaitable<std::expected<void, RelayTransportError>> RelayTestNode::send(RelayFrame frame) {
  co_return co_await write_relay_frame(*stream_, frame);
}

asio::awaitable<std::expected<void, RelayTransportError>> RelayTestNode::send_packet(commons::crypto::NodeId destination,
                                                                                   std::vector<std::uint8_t> payload) {
  // The frame is addressed by the destination's id bytes and carries the payload unchanged.
  const RelayFrame frame{RelayFrameKind::WireGuardPacket, destination.bytes, 0, std::move(payload)};
  co_return co_await send(frame);
}

asio::awaitable<void> RelayTestNode::send_raw(std::string bytes) {
  // The bytes go out unframed and any write error is dropped, so a test can feed the relay
  // malformed input.
  co_await asio::async_write(*stream_, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<std::expected<RelayFrame, RelayTransportError>> RelayTestNode::next() { co_return co_await reader_->next(); }

asio::awaitable<void> RelayTestNode::close() {
  // A failed TLS shutdown is ignored, and the socket is closed either way.
  co_await stream_->async_shutdown(asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  stream_->lowest_layer().close(ignored);
}

void RelayTestNode::disconnect() {
  boost::system::error_code ignored;
  stream_->lowest_layer().close(ignored);
  udp_.close(ignored);
}

asio::awaitable<void> RelayTestNode::udp_send(std::vector<std::uint8_t> datagram, asio::ip::udp::endpoint to) {
  // Unlike the TCP calls, a failure here is thrown by use_awaitable rather than returned.
  co_await udp_.async_send_to(asio::buffer(datagram), to, asio::use_awaitable);
}

asio::awaitable<std::vector<std::uint8_t>> RelayTestNode::udp_receive() {
  std::vector<std::uint8_t> buffer(4096);
  asio::ip::udp::endpoint from;
  // A datagram over 4096 bytes arrives cut off, and the sender's address is dropped.
  const std::size_t n = co_await udp_.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable);
  buffer.resize(n);
  co_return buffer;
}

}  // namespace trovane::testing

/*
 * Drives one scripted test node against the control server over a real TLS connection. Every
 * operation runs on the node's private io_context until it finishes or a real-time hang guard
 * fires. Io::run is the one path all I/O takes: connect() completes TCP and TLS, send() and
 * send_raw() write, and next() reads a frame, each failure becoming a string or a NodeReadError.
 * hello() stores the challenge's nonce and control key; join_message() and resume_message() sign
 * that nonce and check_signature() verifies with that key, so hello() must come before join() or
 * resume().
 */
#include "support/control_test_node.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include "commons/crypto/node_id.hpp"
#include "mesh/transport/tls_transport.hpp"
#include "mesh/wire/signing.hpp"

// g++ 12 pairs the coroutine frame's own operator delete with the global operator new and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace trovane::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using namespace boost::asio::experimental::awaitable_operators;
using mesh::transport::TlsStream;

namespace {

// Byte i is (seed*31 + salt + i) mod 256, then the last three bytes are XORed with the seed's
// bytes 1 to 3. For seed 1 and salt 0 that gives 31, 32, ..., 62; for seed 300, byte 0 is 84 and
// byte 31 is 115 XOR 1 = 114.
wire::Bytes32 seeded(std::uint32_t seed, std::uint8_t salt) {
  wire::Bytes32 out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(seed * 31 + salt + i);
  // The seed's higher bytes, so that more than 256 nodes can join one control.
  for (std::size_t b = 1; b < 4; ++b) out[out.size() - b] ^= static_cast<std::uint8_t>(seed >> (8 * b));
  return out;
}

}  // namespace

std::string NodeReadError::message() const {
  // kNames follows the order of NodeReadError::Kind, so a new kind needs its name at the same
  // place.
  static constexpr const char* kNames[] = {"closed", "decode", "hang guard", "unexpected", "bad signature"};
  return std::string(kNames[static_cast<int>(kind)]) + ": " + text;
}

// Members are built in declaration order, so the context exists before the stream that uses it,
// and the stream before the reader bound to it; reordering them would hand a member one not yet
// built.
struct ControlTestNode::Io {
  asio::io_context io;
  ssl::context context{ssl::context::tls_client};
  TlsStream stream{io, context};
  mesh::transport::ControlFrameReader reader{stream};

  // Runs one operation of the node to completion, or until the hang guard fires.
  template <class T>
  std::optional<T> run(asio::awaitable<T> operation, std::chrono::milliseconds guard) {
    // The operation races a timer of guard; the || operator cancels whichever loses, and index 0
    // means the operation won. restart() is needed because the previous run() left the context
    // stopped; run() returns only once the coroutine is done, so done.get() does not wait.
    asio::steady_timer timer(io, guard);
    io.restart();
    auto done = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<std::optional<T>> {
          auto r = co_await (std::move(operation) || timer.async_wait(asio::use_awaitable));
          if (r.index() == 0) co_return std::move(std::get<0>(r));
          co_return std::nullopt;
        },
        asio::use_future);
    io.run();
    return done.get();
  }
};

ControlTestNode::ControlTestNode(ControlTestNodeOptions options)
    : options_(std::move(options)),
      io_(std::make_unique<Io>()),
      key_(seeded(options_.key_seed, 0)),
      node_id_(commons::crypto::node_id_from_public_key(key_.public_key())),
      wireguard_key_(seeded(options_.key_seed, 101)) {}

ControlTestNode::~ControlTestNode() = default;

std::expected<std::unique_ptr<ControlTestNode>, std::string> ControlTestNode::connect(ControlTestNodeOptions options) {
  // The constructor is private, so the node is made with new rather than make_unique.
  std::unique_ptr<ControlTestNode> node(new ControlTestNode(std::move(options)));
  Io& io = *node->io_;
  // No server certificate is checked, so a test server with any certificate is accepted.
  io.context.set_verify_mode(ssl::verify_none);
  // The ALPN offer must be set before the handshake below; with alpn unset nothing is offered.
  if (node->options_.alpn) mesh::transport::offer_alpn(io.stream, *node->options_.alpn);
  auto result = io.run(
      [&]() -> asio::awaitable<std::string> {
        try {
          const asio::ip::tcp::endpoint server(asio::ip::address_v4::loopback(), node->options_.port);
          co_await io.stream.lowest_layer().async_connect(server, asio::use_awaitable);
          co_await io.stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
        } catch (const boost::system::system_error& e) {
          co_return e.code().message();
        }
        co_return std::string();
      }(),
      node->options_.hang_guard);
  // The coroutine reports success as an empty string and failure as the error's message, so an
  // empty result means connected.
  if (!result) return std::unexpected("TLS connect: hang guard");
  if (!result->empty()) return std::unexpected("TLS connect: " + *result);
  return node;
}

std::string ControlTestNode::negotiated_alpn() const {
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  // When the server selected no protocol, len stays 0 and the result is empty.
  SSL_get0_alpn_selected(io_->stream.native_handle(), &data, &len);
  return std::string(reinterpret_cast<const char*>(data), len);
}

const wire::Bytes32& ControlTestNode::public_key() const { return key_.public_key(); }

std::expected<void, std::string> ControlTestNode::send(const wire::ControlMessage& message) {
  // An empty result means the guard fired; otherwise it holds the write's own result, whose error
  // becomes its message.
  auto result = io_->run(mesh::transport::write_control_frame(io_->stream, message), options_.hang_guard);
  if (!result) return std::unexpected("write: hang guard");
  if (!*result) return std::unexpected(result->error().message());
  return {};
}

std::expected<void, std::string> ControlTestNode::send_raw(std::string bytes) {
  auto result = io_->run(
      [&]() -> asio::awaitable<std::string> {
        // bytes is captured by reference; it lives until run() returns, which is after the write
        // has ended.
        auto [ec, n] = co_await asio::async_write(io_->stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
        co_return ec ? ec.message() : std::string();
      }(),
      options_.hang_guard);
  if (!result) return std::unexpected("write: hang guard");
  if (!result->empty()) return std::unexpected(*result);
  return {};
}

std::expected<wire::ControlMessage, NodeReadError> ControlTestNode::next() {
  auto result = io_->run(io_->reader.next(), options_.hang_guard);
  if (!result) return std::unexpected(NodeReadError{NodeReadError::Kind::HangGuard, "no message"});
  if (!*result) {
    const auto& error = result->error();
    // A decode error is kept apart from all other read errors, which count as Closed.
    const bool decode = error.kind() == wire::ControlError::Kind::WireDecode;
    return std::unexpected(NodeReadError{decode ? NodeReadError::Kind::Decode : NodeReadError::Kind::Closed,
                                         error.message()});
  }
  return std::move(**result);
}

bool ControlTestNode::closed_silently() {
  auto message = next();
  // A decode error, a hang guard or a message that did arrive all give false.
  return !message && message.error().kind == NodeReadError::Kind::Closed;
}

void ControlTestNode::reset() {
  auto& socket = io_->stream.lowest_layer();
  // SO_LINGER on with a zero timeout makes close() end the connection with a reset instead of an
  // orderly close; closing the socket under the TLS stream also sends no TLS close.
  const linger abort_on_close{1, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  boost::system::error_code ignored;
  socket.close(ignored);
}

std::uint16_t ControlTestNode::local_port() const {
  boost::system::error_code error;
  const auto local = io_->stream.lowest_layer().local_endpoint(error);
  // Gives 0 when the socket has no local endpoint, as after reset().
  return error ? 0 : local.port();
}

std::expected<void, NodeReadError> ControlTestNode::check_signature(const wire::ControlMessage& message) const {
  // Each body type that carries signed records is checked with the control key from hello(); a
  // JoinResult needs both of its snapshots to verify, and every other type passes. A failure names
  // the message's type.
  const bool ok = std::visit(
      [&](const auto& body) {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, wire::PeerMapSnapshot>) return wire::verify_peer_map(body, control_key_);
        if constexpr (std::is_same_v<T, wire::AclSnapshot>) return wire::verify_acl_snapshot(body, control_key_);
        if constexpr (std::is_same_v<T, wire::RelayTicket>) return wire::verify_relay_ticket(body, control_key_);
        if constexpr (std::is_same_v<T, wire::DirectEndpointSnapshot>) {
          return wire::verify_direct_endpoint_snapshot(body, control_key_);
        }
        if constexpr (std::is_same_v<T, wire::JoinResult>) {
          return wire::verify_peer_map(body.peer_map_snapshot, control_key_) &&
                 wire::verify_acl_snapshot(body.acl_snapshot, control_key_);
        }
        return true;
      },
      message.body);
  if (ok) return {};
  return std::unexpected(NodeReadError{NodeReadError::Kind::BadSignature,
                                       std::string(wire::control_message_tag_text(message.body.index()))});
}

std::expected<wire::Challenge, NodeReadError> ControlTestNode::hello() {
  wire::Hello hello{1, options_.node_name, options_.roles, options_.capabilities};
  // A failed send is reported as Closed with the send's error text.
  if (auto sent = send({hello}); !sent) return std::unexpected(NodeReadError{NodeReadError::Kind::Closed, sent.error()});
  auto challenge = expect<wire::Challenge>();
  if (!challenge) return challenge;
  // These two values feed join_message(), resume_message() and check_signature(), which is why
  // hello() must run first.
  nonce_ = challenge->nonce;
  control_key_ = challenge->control_public_key;
  return challenge;
}

wire::Join ControlTestNode::join_message(std::string token, std::vector<std::string> routes) const {
  // The node's key signs nonce_ from the last hello(), binding the Join to that challenge.
  return wire::Join{std::move(token), key_.public_key(), key_.sign(nonce_), wireguard_key_, std::move(routes)};
}

std::expected<wire::JoinResult, NodeReadError> ControlTestNode::join(std::string token, std::vector<std::string> routes) {
  if (auto sent = send({join_message(std::move(token), std::move(routes))}); !sent) {
    return std::unexpected(NodeReadError{NodeReadError::Kind::Closed, sent.error()});
  }
  return expect<wire::JoinResult>();
}

wire::Resume ControlTestNode::resume_message() const {
  return wire::Resume{node_id_, key_.sign(nonce_), wireguard_key_, 0, 0};
}

std::expected<wire::JoinResult, NodeReadError> ControlTestNode::resume() {
  if (auto sent = send({resume_message()}); !sent) {
    return std::unexpected(NodeReadError{NodeReadError::Kind::Closed, sent.error()});
  }
  return expect<wire::JoinResult>();
}

std::expected<void, std::string> ControlTestNode::heartbeat(std::vector<wire::HeartbeatPathEntry> path_summary) {
  return send({wire::Heartbeat{0, "", 0, std::move(path_summary)}});
}

std::expected<void, std::string> ControlTestNode::advertise_routes(std::vector<std::string> routes) {
  return send({wire::RouteAdvertise{std::move(routes)}});
}

std::expected<void, std::string> ControlTestNode::report_endpoints(std::vector<wire::ReportedDirectCandidate> candidates) {
  return send({wire::ReportDirectEndpoints{std::move(candidates)}});
}

std::expected<void, std::string> ControlTestNode::disco(const wire::NodeId& dst, std::uint64_t generation) {
  // The node's own id is the source of the call-me-maybe, and dst is the peer it names.
  return send({wire::DirectDiscoCallMeMaybe{node_id_, dst, generation, {}}});
}

std::expected<void, std::string> ControlTestNode::leave(std::string reason) {
  return send({wire::Leave{std::move(reason)}});
}

}  // namespace trovane::testing

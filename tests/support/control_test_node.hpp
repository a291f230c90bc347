#pragma once

// A scripted mesh node for tests of the control server: it connects over real TLS with the control
// ALPN, speaks the handshake (hello, challenge, join or resume) and the session (heartbeats, route
// adverts, endpoint reports, disco, leave), and reads back what the control sends, checking every
// signed record against the control key from the challenge. There is no mesh client in this
// build: this node is how tests talk to the control role as a node would.
//
// Every call runs to completion on the node's own I/O context, bounded by a hang guard of real
// time (a broken server fails the test instead of hanging it); protocol timers are never waited
// for in real time.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commons/crypto/ed25519.hpp"
#include "mesh/wire/messages.hpp"

namespace trovane::testing {

namespace wire = mesh::wire;

struct ControlTestNodeOptions {
  std::uint16_t port = 0;  // the control listener on 127.0.0.1
  // The client's only ALPN offer; none offers nothing.
  std::optional<std::string> alpn = std::string("trovane-mesh-control/1");
  std::string node_name = "node-a";
  std::vector<std::string> roles = {"edge"};
  std::vector<std::string> capabilities;
  // The Ed25519 and WireGuard keys are derived from it; seeds that differ give different keys.
  std::uint32_t key_seed = 1;
  std::chrono::milliseconds hang_guard{10'000};
};

// What the node got instead of the message it waited for.
struct NodeReadError {
  enum class Kind : std::uint8_t { Closed, Decode, HangGuard, Unexpected, BadSignature };
  Kind kind = Kind::Closed;
  std::string text;
  std::string message() const;
};

class ControlTestNode {
 public:
  // Connects and completes TLS; an error names why it could not.
  static std::expected<std::unique_ptr<ControlTestNode>, std::string> connect(ControlTestNodeOptions options);
  ~ControlTestNode();
  ControlTestNode(const ControlTestNode&) = delete;
  ControlTestNode& operator=(const ControlTestNode&) = delete;

  // The raw steps.
  std::expected<void, std::string> send(const wire::ControlMessage& message);
  std::expected<void, std::string> send_raw(std::string bytes);  // any bytes, frame boundary or not
  std::expected<wire::ControlMessage, NodeReadError> next();
  // The next message, which must be of type T (its signature checked when T is signed).
  template <class T>
  std::expected<T, NodeReadError> expect();
  // True when the server closes the connection without sending anything more.
  bool closed_silently();
  // Ends the connection with a reset (SO_LINGER 0), as a node that crashes or loses its link does;
  // the node sends nothing more.
  void reset();
  // The connection's own port, which names it in the server's log lines.
  std::uint16_t local_port() const;

  // The handshake.
  std::expected<wire::Challenge, NodeReadError> hello();
  wire::Join join_message(std::string token, std::vector<std::string> routes = {}) const;
  std::expected<wire::JoinResult, NodeReadError> join(std::string token, std::vector<std::string> routes = {});
  wire::Resume resume_message() const;
  std::expected<wire::JoinResult, NodeReadError> resume();

  // The session.
  std::expected<void, std::string> heartbeat(std::vector<wire::HeartbeatPathEntry> path_summary = {});
  std::expected<void, std::string> advertise_routes(std::vector<std::string> routes);
  std::expected<void, std::string> report_endpoints(std::vector<wire::ReportedDirectCandidate> candidates);
  std::expected<void, std::string> disco(const wire::NodeId& dst, std::uint64_t generation);
  std::expected<void, std::string> leave(std::string reason = "bye");

  const wire::NodeId& node_id() const { return node_id_; }
  const wire::Bytes32& public_key() const;
  const wire::Bytes32& wireguard_public_key() const { return wireguard_key_; }
  // From the challenge: the nonce and the control's key, which every signed record must verify with.
  const std::vector<std::uint8_t>& nonce() const { return nonce_; }
  const wire::Bytes32& control_public_key() const { return control_key_; }
  const commons::crypto::Ed25519SigningKey& signing_key() const { return key_; }
  // The ALPN protocol the server selected, empty for none.
  std::string negotiated_alpn() const;
  // Every signed record the message carries verifies with the control's key.
  std::expected<void, NodeReadError> check_signature(const wire::ControlMessage& message) const;

 private:
  struct Io;
  explicit ControlTestNode(ControlTestNodeOptions options);

  ControlTestNodeOptions options_;
  std::unique_ptr<Io> io_;
  commons::crypto::Ed25519SigningKey key_;
  wire::NodeId node_id_;
  wire::Bytes32 wireguard_key_{};
  std::vector<std::uint8_t> nonce_;
  wire::Bytes32 control_key_{};
};

template <class T>
std::expected<T, NodeReadError> ControlTestNode::expect() {
  auto message = next();
  if (!message) return std::unexpected(message.error());
  if (auto* body = std::get_if<T>(&message->body)) {
    if (auto checked = check_signature(*message); !checked) return std::unexpected(checked.error());
    return std::move(*body);
  }
  return std::unexpected(NodeReadError{NodeReadError::Kind::Unexpected,
                                       std::string(wire::control_message_tag_text(message->body.index()))});
}

}  // namespace trovane::testing

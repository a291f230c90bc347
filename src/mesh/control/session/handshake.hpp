#pragma once

// The control protocol handshake: hello, challenge, then join (first admission with a join token)
// or resume (a known node coming back), each proven by an Ed25519 signature over the challenge's
// fresh 32-byte nonce. `ControlHandshake` is the core without I/O: it is fed the node's messages
// and answers with what to write or why the connection ends; `protocol_handshake` runs it on a
// stream. The store is written only in the admission step, in one transaction.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "mesh/control/control_hub.hpp"
#include "mesh/control/control_server.hpp"
#include "mesh/control/handshake_rules.hpp"
#include "mesh/control/records.hpp"
#include "mesh/store/control_store.hpp"
#include "mesh/transport/tls_transport.hpp"
#include "mesh/wire/errors.hpp"
#include "mesh/wire/messages.hpp"

namespace trovane::mesh::control::session {

struct HandshakeOutcome {
  wire::NodeId node_id;
  std::vector<std::string> capabilities;  // negotiated
  std::vector<std::string> roles;         // of the stored record after the write
  std::uint32_t mesh_ip = 0;
  store::StoreEpochs epochs;
};

// One connection's handshake, without I/O.
class ControlHandshake {
 public:
  ControlHandshake(const ControlServer& server, std::uint64_t now, std::vector<std::uint8_t> nonce);

  // The first message: the challenge to write, or why the connection ends.
  std::expected<wire::Challenge, ControlError> on_hello(const wire::ControlMessage& message);

  // The second message, join or resume, admitted against the store, awaited on the session's
  // thread: the checks run there, and the store write is awaited without holding a thread until
  // its commit is durable (Database::async_write).
  boost::asio::awaitable<std::expected<HandshakeOutcome, ControlError>> admit(const wire::ControlMessage& message);

 private:
  // A join that passed every check made before the store: the store call's arguments.
  struct CheckedJoin {
    wire::NodeId node_id;
    wire::Bytes32 token_hash;
    store::FirstJoinRequest candidate;
  };
  std::expected<CheckedJoin, ControlError> check_join(const wire::Join& join);
  // A resume that passed every check made before the store write: the node and its update.
  struct CheckedResume {
    wire::NodeId node_id;
    store::ResumeUpdate update;
  };
  std::expected<CheckedResume, ControlError> check_resume(const wire::Resume& resume);
  // The outcome of a join's or a resume's store write (both give the stored node and epochs).
  template <class Stored>
  std::expected<HandshakeOutcome, ControlError> admitted(
      const wire::NodeId& node_id, std::expected<Stored, store::ControlStoreError> stored) const {
    if (!stored) return std::unexpected(store_error_to_control_error(stored.error()));
    return HandshakeOutcome{node_id, capabilities_, stored->node.roles, stored->node.mesh_ip, stored->epochs};
  }

  const ControlServer& server_;
  std::uint64_t now_;
  std::vector<std::uint8_t> nonce_;
  wire::Hello hello_;
  std::vector<std::string> capabilities_;
};

// Runs the handshake on a stream: reads hello, writes challenge, reads join or resume, admits,
// writes the join result (its snapshots from `async_fresh_snapshot_pair`, so the hub's sessions have
// been sent the same pair). On failure the error's wire form, when it has one, is written first.
// After a success the join result's last record may still wait with the stream, to go out with the
// session's first frames: the caller writes them next, or sends it with `flush_control_writes`
// before it waits for anything else or closes the stream.
boost::asio::awaitable<std::expected<HandshakeOutcome, ControlError>> protocol_handshake(
    transport::TlsStream& stream, transport::ControlFrameReader& reader, ControlHub& hub, std::uint64_t now);

}  // namespace trovane::mesh::control::session

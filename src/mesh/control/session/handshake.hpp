#pragma once

// The control protocol handshake: hello, challenge, then join (first admission with a join token)
// or resume (a known node coming back), each proven by an Ed25519 signature over the challenge's
// fresh 32-byte nonce. `ControlHandshake` is the core without I/O: it is fed the node's messages
// and what the store gave back, and answers with what to write, what to read or write in the store,
// or why the connection ends; `protocol_handshake` runs it on a stream and the store. The store is
// written only in the admission step, in one transaction.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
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

// A join's store write: the arguments of the store's first join, but the node id.
struct FirstJoinWrite {
  wire::Bytes32 token_hash{};
  std::uint64_t now = 0;
  std::shared_ptr<const store::StaticJoinTokenMap> static_join_tokens;
  store::Ipv4Network address_pool;
  store::FirstJoinRequest request;
};

// The one store write that admits `node_id`: its first join, or a resume's update.
struct StoreWrite {
  wire::NodeId node_id;
  std::variant<FirstJoinWrite, store::ResumeUpdate> write;
};

// A resume's checks need its node as stored: read it and hand it to `on_stored_node`.
struct NodeLookup {
  wire::NodeId node_id;
};

// What the admission message asks of the store first.
using AdmissionStep = std::variant<StoreWrite, NodeLookup>;

// One connection's handshake, without I/O. Its steps come in a fixed order: hello; the admission
// message; for a resume, the stored node; the store's answer to the write. A call out of that order
// is a bug of the caller and ends the process.
class ControlHandshake {
 public:
  ControlHandshake(const ControlServer& server, std::uint64_t now, std::vector<std::uint8_t> nonce);

  // The first message: the challenge to write, or why the connection ends.
  std::expected<wire::Challenge, ControlError> on_hello(const wire::ControlMessage& message);

  // The second message: a join checked whole gives its store write; a resume gives the lookup of
  // its node.
  std::expected<AdmissionStep, ControlError> on_admission(const wire::ControlMessage& message);

  // A resume's node as the store read it (nothing: no such node): its store write once the
  // signature and the role change pass.
  std::expected<StoreWrite, ControlError> on_stored_node(
      const std::expected<std::optional<store::NodeRecord>, store::ControlStoreError>& stored);

  // The store's answer to the write, once its commit is durable: the admitted node, or the store's
  // refusal as the protocol names it.
  std::expected<HandshakeOutcome, ControlError> on_stored(
      const std::expected<store::FirstJoinOutcome, store::ControlStoreError>& stored);
  std::expected<HandshakeOutcome, ControlError> on_stored(
      const std::expected<store::ResumeOutcome, store::ControlStoreError>& stored);

 private:
  enum class Step : std::uint8_t { Hello, Admission, StoredNode, JoinStored, ResumeStored, Ended };
  // Ends the process unless the core waits for `step`, and marks it ended until the step succeeds.
  void enter(Step step, const char* what);
  std::expected<StoreWrite, ControlError> check_join(const wire::Join& join);
  template <class Stored>
  std::expected<HandshakeOutcome, ControlError> admitted(
      const std::expected<Stored, store::ControlStoreError>& stored) const;

  const ControlServer& server_;
  std::uint64_t now_;
  std::vector<std::uint8_t> nonce_;
  Step step_ = Step::Hello;
  wire::Hello hello_;
  std::vector<std::string> capabilities_;
  wire::Resume resume_;
  wire::NodeId node_id_;
};

// Feeds the admission message to the core and does what it asks of the store: a resume's node is
// read, then the write is awaited without holding a thread until its commit is durable
// (Database::async_write). The core's outcome, or why the connection ends.
boost::asio::awaitable<std::expected<HandshakeOutcome, ControlError>> admit_with_store(
    ControlHandshake& core, store::ControlStore& store, const wire::ControlMessage& message);

// Runs the handshake on a stream: reads hello, writes challenge, reads join or resume, admits,
// writes the join result (its snapshots from `async_fresh_snapshot_pair`, so the hub's sessions have
// been sent the same pair). On failure the error's wire form, when it has one, is written first.
// After a success the join result's last record may still wait with the stream, to go out with the
// session's first frames: the caller writes them next, or sends it with `flush_control_writes`
// before it waits for anything else or closes the stream.
boost::asio::awaitable<std::expected<HandshakeOutcome, ControlError>> protocol_handshake(
    transport::TlsStream& stream, transport::ControlFrameReader& reader, ControlHub& hub, std::uint64_t now);

}  // namespace trovane::mesh::control::session

#pragma once

// Canonical signing bytes of the four signed control records, and the signature steps over them.
// A signature never covers JSON text: signer and verifier each build these bytes from the record's
// values, so whitespace, member order and hex case on the wire cannot change what is signed.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "commons/crypto/ed25519.hpp"
#include "mesh/wire/messages.hpp"

namespace trovane::mesh::wire {

struct WireValidationError {
  enum class Kind : std::uint8_t { InvalidPeerRoute, DirectEndpointsNotEmpty };
  Kind kind = Kind::InvalidPeerRoute;
  std::string parser_message;  // InvalidPeerRoute
  std::size_t count = 0;       // DirectEndpointsNotEmpty

  std::string message() const;
  friend bool operator==(const WireValidationError&, const WireValidationError&) = default;
};

std::string display_wire_validation_error(const WireValidationError& error);

std::vector<std::uint8_t> relay_ticket_signing_bytes(const RelayTicket& ticket);
// The peer map's bytes are written into `storage`'s memory when it has room (at 1,000 nodes they
// take some 200 KB).
std::expected<std::vector<std::uint8_t>, WireValidationError> peer_map_signing_bytes(
    const PeerMapSnapshot& snapshot, std::vector<std::uint8_t> storage = {});
std::vector<std::uint8_t> acl_snapshot_signing_bytes(const AclSnapshot& snapshot);
std::vector<std::uint8_t> direct_endpoint_snapshot_signing_bytes(const DirectEndpointSnapshot& snapshot);

// Sign: fill `control_signature` from the record's other members.
void sign_relay_ticket(RelayTicket& ticket, const commons::crypto::Ed25519SigningKey& key);
// With `storage`, the peer map's bytes are written into its memory and left there.
std::expected<void, WireValidationError> sign_peer_map(PeerMapSnapshot& snapshot,
                                                       const commons::crypto::Ed25519SigningKey& key,
                                                       std::vector<std::uint8_t>* storage = nullptr);
void sign_acl_snapshot(AclSnapshot& snapshot, const commons::crypto::Ed25519SigningKey& key);
void sign_direct_endpoint_snapshot(DirectEndpointSnapshot& snapshot, const commons::crypto::Ed25519SigningKey& key);

// Verify: rebuild the bytes and check `control_signature` with the control public key. False for a
// key that is not a valid Ed25519 public key, and for a peer map whose bytes cannot be built.
bool verify_relay_ticket(const RelayTicket& ticket, const Bytes32& control_public_key);
bool verify_peer_map(const PeerMapSnapshot& snapshot, const Bytes32& control_public_key);
bool verify_acl_snapshot(const AclSnapshot& snapshot, const Bytes32& control_public_key);
bool verify_direct_endpoint_snapshot(const DirectEndpointSnapshot& snapshot, const Bytes32& control_public_key);

}  // namespace trovane::mesh::wire

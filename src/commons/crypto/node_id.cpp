/*
 * Derives a node id by hashing the 32-byte public key with BLAKE3, and formats ids as hex, either
 * in full or as their first four bytes; each NodeId overload forwards to its raw-bytes form.
 */
#include "commons/crypto/node_id.hpp"

#include "commons/crypto/blake3.hpp"
#include "commons/crypto/hex.hpp"

namespace trovane::commons::crypto {

NodeId node_id_from_public_key(const Bytes32& ed25519_public_key) { return NodeId{blake3(ByteView(ed25519_public_key))}; }

std::string node_id_hex(const Bytes32& id) { return hex_encode(id); }
std::string node_id_hex(const NodeId& id) { return node_id_hex(id.bytes); }

std::string node_id_short_hex(const Bytes32& id) { return hex_encode(ByteView(id).first(4)); }
std::string node_id_short_hex(const NodeId& id) { return node_id_short_hex(id.bytes); }

}  // namespace trovane::commons::crypto

#pragma once

// The identifier of a mesh node: the BLAKE3 hash of its 32-byte Ed25519 public key.

#include <compare>
#include <cstddef>
#include <functional>
#include <string>

#include "commons/crypto/bytes.hpp"

namespace trovane::commons::crypto {

struct NodeId {
  Bytes32 bytes{};

  friend auto operator<=>(const NodeId&, const NodeId&) = default;
  friend bool operator==(const NodeId&, const NodeId&) = default;
};

NodeId node_id_from_public_key(const Bytes32& ed25519_public_key);

// 64 lower-case hexadecimal characters.
std::string node_id_hex(const NodeId& id);
std::string node_id_hex(const Bytes32& id);
// The first 4 bytes as 8 lower-case hexadecimal characters, the form of the `node_id`, `node`,
// `src` and `dst` fields of log events and of short ids in displays.
std::string node_id_short_hex(const NodeId& id);
std::string node_id_short_hex(const Bytes32& id);

}  // namespace trovane::commons::crypto

template <>
struct std::hash<trovane::commons::crypto::NodeId> {
  std::size_t operator()(const trovane::commons::crypto::NodeId& id) const noexcept {
    // The id is already a uniformly distributed hash: its first bytes are a good bucket key.
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof h; ++i) h = h << 8 | id.bytes[i];
    return h;
  }
};

#pragma once

#include "commons/crypto/bytes.hpp"

namespace trovane::commons::crypto {

// The X25519 public key (RFC 7748, base point 9) of a private key. The scalar is clamped for the
// computation only, in a copy that is wiped afterwards: the caller's key keeps its bytes.
Bytes32 x25519_public_key(const Bytes32& private_key);

}  // namespace trovane::commons::crypto

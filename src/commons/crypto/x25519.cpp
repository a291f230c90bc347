/*
 * Computes an X25519 public key by clamping a copy of the private scalar and multiplying the base
 * point by it.
 */
#include "commons/crypto/x25519.hpp"

#include <sodium.h>

#include "commons/crypto/secure.hpp"

namespace trovane::commons::crypto {

Bytes32 x25519_public_key(const Bytes32& private_key) {
  ensure_sodium();
  Bytes32 scalar = private_key;
  scalar[0] &= 0xF8;
  scalar[31] &= 0x3F;
  scalar[31] |= 0x40;
  Bytes32 public_key{};
  crypto_scalarmult_curve25519_base(public_key.data(), scalar.data());
  secure_wipe(scalar);
  return public_key;
}

}  // namespace trovane::commons::crypto

#include "commons/crypto/ed25519.hpp"

#include <sodium.h>

#include "commons/crypto/secure.hpp"

namespace trovane::commons::crypto {

Ed25519SigningKey::Ed25519SigningKey(const Bytes32& secret_key) {
  ensure_sodium();
  crypto_sign_ed25519_seed_keypair(public_key_.data(), expanded_.data(), secret_key.data());
}

Ed25519SigningKey::~Ed25519SigningKey() { secure_wipe(expanded_); }

Ed25519Signature Ed25519SigningKey::sign(ByteView message) const {
  Ed25519Signature signature;
  crypto_sign_ed25519_detached(signature.data(), nullptr, message.data(), message.size(), expanded_.data());
  return signature;
}

bool ed25519_verify(const Ed25519PublicKey& public_key, ByteView message, const Ed25519Signature& signature) {
  ensure_sodium();
  return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                             public_key.data()) == 0;
}

bool ed25519_public_key_valid(const Ed25519PublicKey& public_key) {
  ensure_sodium();
  return crypto_core_ed25519_is_valid_point(public_key.data()) == 1;
}

}  // namespace trovane::commons::crypto

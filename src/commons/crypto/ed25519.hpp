#pragma once

#include <cstddef>

#include "commons/crypto/bytes.hpp"

struct evp_pkey_st;

namespace trovane::commons::crypto {

using Ed25519PublicKey = Bytes32;
using Ed25519Signature = Bytes64;

// Messages of this many bytes and more are signed through OpenSSL, whose SHA-512 (assembly) hashes
// them faster than libsodium's (portable C): a signature hashes the message twice, which is most of
// the cost of signing a peer map of hundreds of peers. Shorter ones are signed faster by libsodium.
// Ed25519 signatures are deterministic: both give the same bytes.
inline constexpr std::size_t kEd25519LongMessageBytes = 64 * 1024;

// An Ed25519 signing key (RFC 8032) built from its 32-byte secret key. The expanded secret is wiped
// when the key is destroyed, and OpenSSL's copy of the secret freed and cleared; the key cannot be
// copied, so no stray copy outlives its owner.
class Ed25519SigningKey {
 public:
  explicit Ed25519SigningKey(const Bytes32& secret_key);
  ~Ed25519SigningKey();
  Ed25519SigningKey(const Ed25519SigningKey&) = delete;
  Ed25519SigningKey& operator=(const Ed25519SigningKey&) = delete;

  const Ed25519PublicKey& public_key() const { return public_key_; }
  Ed25519Signature sign(ByteView message) const;

 private:
  Bytes64 expanded_;  // libsodium's secret key: the 32-byte secret followed by the public key
  Ed25519PublicKey public_key_;
  evp_pkey_st* long_message_key_ = nullptr;  // the same key for OpenSSL; none if it could not be made
};

// True when the signature verifies over the message with the key. An encoding that is not a valid
// public key, or a small-order key, never verifies.
bool ed25519_verify(const Ed25519PublicKey& public_key, ByteView message, const Ed25519Signature& signature);

// True when the 32 bytes are the encoding of a usable Ed25519 public key.
bool ed25519_public_key_valid(const Ed25519PublicKey& public_key);

}  // namespace trovane::commons::crypto

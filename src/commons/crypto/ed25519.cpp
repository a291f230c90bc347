/*
 * Ed25519 signing and verification through libsodium, with OpenSSL as a second signer for long
 * messages. The constructor derives the public key and libsodium's expanded secret from the seed,
 * and builds an OpenSSL key from the same seed. sign uses OpenSSL when that key exists, the
 * message is at least kEd25519LongMessageBytes long and OpenSSL succeeds. In every other case it
 * falls back to libsodium. Verification and the point check use libsodium only.
 */
#include "commons/crypto/ed25519.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include "commons/crypto/secure.hpp"

namespace trovane::commons::crypto {

Ed25519SigningKey::Ed25519SigningKey(const Bytes32& secret_key) {
  ensure_sodium();
  crypto_sign_ed25519_seed_keypair(public_key_.data(), expanded_.data(), secret_key.data());
  // This can leave long_message_key_ null when OpenSSL cannot build the key, and sign then always
  // uses libsodium.
  long_message_key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret_key.data(), secret_key.size());
}

Ed25519SigningKey::~Ed25519SigningKey() {
  secure_wipe(expanded_);
  EVP_PKEY_free(long_message_key_);
}

namespace {

// OpenSSL's signature of a long message, or false when OpenSSL failed (nothing is then signed).
bool sign_long_message(EVP_PKEY* key, ByteView message, Ed25519Signature& signature) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (!context) return false;
  // On input this is the signature buffer's capacity; on output it is the number of bytes written,
  // which must be exactly 64 for the result to count.
  std::size_t length = signature.size();
  const bool signed_ = EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) == 1 &&
                       EVP_DigestSign(context, signature.data(), &length, message.data(), message.size()) == 1 &&
                       length == signature.size();
  EVP_MD_CTX_free(context);
  return signed_;
}

}  // namespace

Ed25519Signature Ed25519SigningKey::sign(ByteView message) const {
  Ed25519Signature signature;
  if (long_message_key_ && message.size() >= kEd25519LongMessageBytes &&
      sign_long_message(long_message_key_, message, signature)) {
    return signature;
  }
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

/*
 * Creates, hashes, checks and prints Admin API bearer tokens. generate_admin_token fills its hash
 * by calling admin_token_hash, the same function verify_admin_token runs on the presented text, so
 * a generated pair always verifies. format_blake3_token_hash gives the hash's configuration-file
 * text.
 */
#include "admin/admin_token.hpp"

#include <sodium.h>

#include "commons/crypto/base64.hpp"
#include "commons/crypto/blake3.hpp"
#include "commons/crypto/hex.hpp"
#include "commons/crypto/labels.hpp"
#include "commons/crypto/secure.hpp"

namespace trovane::admin {

AdminToken generate_admin_token() {
  auto raw = commons::crypto::random_array<32>();
  AdminToken t;
  t.token = commons::crypto::base64url_encode(raw);
  // The raw bytes are wiped once encoded; the returned token string still holds the secret.
  commons::crypto::secure_wipe(raw);
  t.hash = admin_token_hash(t.token);
  return t;
}

commons::crypto::Bytes32 admin_token_hash(std::string_view token) {
  commons::crypto::Blake3Hasher hasher;
  hasher.update(commons::crypto::kAdminTokenHashLabel).update(token);
  return hasher.finalize();
}

bool verify_admin_token(const commons::crypto::Bytes32& configured, std::string_view presented) {
  const auto hash = admin_token_hash(presented);
  return sodium_memcmp(hash.data(), configured.data(), hash.size()) == 0;
}

std::string format_blake3_token_hash(const commons::crypto::Bytes32& hash) {
  return "blake3:" + commons::crypto::hex_encode(hash);
}

}  // namespace trovane::admin

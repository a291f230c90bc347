/*
 * Draws random bytes for new join tokens and token ids and writes them as URL-safe base64.
 */
#include "mesh/identity/join_token.hpp"

#include "commons/crypto/base64.hpp"
#include "commons/crypto/secure.hpp"

namespace trovane::mesh::identity {

std::string generate_join_token() {
  auto raw = commons::crypto::random_array<32>();
  std::string token = commons::crypto::base64url_encode(raw);
  // The token's raw bytes are secret and wiped; the id's are not.
  commons::crypto::secure_wipe(raw);
  return token;
}

std::string generate_join_token_id() {
  auto raw = commons::crypto::random_array<16>();
  return "jc_" + commons::crypto::base64url_encode(raw);
}

}  // namespace trovane::mesh::identity

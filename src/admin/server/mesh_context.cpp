/*
 * Computes the pins of the served certificates: each DER is hashed with SHA-256 and hex-encoded
 * outside the lock, then swapped in under it, so `pins` returns both pins from the same `set`
 * call.
 */
#include "admin/server/mesh_context.hpp"

#include <openssl/sha.h>

#include "commons/crypto/hex.hpp"

namespace trovane::admin::server {

namespace {
std::string sha256_hex(const std::vector<std::uint8_t>& der) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  ::SHA256(der.data(), der.size(), digest.data());
  return commons::crypto::hex_encode(digest);
}
}  // namespace

void ServedCertificates::set(std::vector<std::uint8_t> control_der, std::vector<std::uint8_t> relay_der) {
  Pins pins{sha256_hex(control_der), sha256_hex(relay_der)};
  std::lock_guard lock(mutex_);
  pins_ = std::move(pins);
}

// Returns a copy, so callers never hold the lock or see a later `set`.
std::optional<ServedCertificates::Pins> ServedCertificates::pins() const {
  std::lock_guard lock(mutex_);
  return pins_;
}

}  // namespace trovane::admin::server

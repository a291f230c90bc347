/*
 * SipHash of a string under a random key drawn on the first call, once and thread-safely through a
 * function-local static. The first sizeof(std::size_t) bytes of the output become the hash.
 */
#include "commons/crypto/keyed_hash.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "commons/crypto/secure.hpp"

namespace trovane::commons::crypto {

std::size_t keyed_string_hash(std::string_view text) {
  static const auto key = [] {
    std::array<std::uint8_t, crypto_shorthash_KEYBYTES> k;
    random_bytes(k);
    return k;
  }();
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(text.data()), text.size(), key.data());
  std::size_t h = 0;
  std::memcpy(&h, out, sizeof h);
  return h;
}

}  // namespace trovane::commons::crypto

/*
 * Random bytes and wiping through libsodium, whose initialisation runs once in a function-local
 * static and whose result is checked on every call.
 */
#include "commons/crypto/secure.hpp"

#include <sodium.h>

#include "commons/exit_status.hpp"

namespace trovane::commons::crypto {

void ensure_sodium() {
  static const bool ready = [] { return sodium_init() >= 0; }();
  if (!ready) invariant_failure("libsodium failed to initialise");
}

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

void secure_wipe(void* data, std::size_t size) {
  if (size != 0) sodium_memzero(data, size);
}

}  // namespace trovane::commons::crypto

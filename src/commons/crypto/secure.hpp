#pragma once

// Random bytes from the operating system's secure source, and wiping of secrets with writes the
// optimiser may not remove. Both go through libsodium, which initialises itself on first use here.

#include <cstddef>
#include <cstdint>
#include <span>

#include "commons/crypto/bytes.hpp"

namespace trovane::commons::crypto {

void random_bytes(std::span<std::uint8_t> out);

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> out;
  random_bytes(out);
  return out;
}

void secure_wipe(void* data, std::size_t size);

inline void secure_wipe(std::span<std::uint8_t> data) { secure_wipe(data.data(), data.size()); }

// Makes sure libsodium is initialised; cheap after the first call. Every wrapper calls it.
void ensure_sodium();

}  // namespace trovane::commons::crypto

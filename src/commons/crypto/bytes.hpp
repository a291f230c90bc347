#pragma once

// Fixed-size byte strings shared by the key, hash and signature wrappers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace trovane::commons::crypto {

using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes64 = std::array<std::uint8_t, 64>;

using ByteView = std::span<const std::uint8_t>;

}  // namespace trovane::commons::crypto

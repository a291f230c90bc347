#pragma once

// HKDF-SHA256 (RFC 5869) through OpenSSL, extract and expand in one step.

#include <cstdint>
#include <span>
#include <string_view>

#include "commons/crypto/bytes.hpp"

namespace trovane::commons::crypto {

// Fills `out` (at most 255 * 32 bytes) from the input keying material and the info text, with no
// salt (the same as a salt of 32 zero bytes). The key derivation cannot fail on valid lengths: a
// failure of the library is a broken invariant. Only the caller's `out` holds the result, so the
// caller decides when it is wiped.
void hkdf_sha256(ByteView input_key, std::string_view info, std::span<std::uint8_t> out);

}  // namespace trovane::commons::crypto

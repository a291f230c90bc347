#pragma once

// Admin API bearer tokens. The server never stores a token, only the BLAKE3 hash of a fixed
// domain label followed by the token text; `admin.auth.token_hash` holds that hash as
// "blake3:" and 64 hexadecimal digits.

#include <string>
#include <string_view>

#include "commons/crypto/bytes.hpp"

namespace trovane::admin {

struct AdminToken {
  std::string token;  // 43 characters of unpadded URL-safe base64
  commons::crypto::Bytes32 hash;
};

// A new token from 32 bytes of the operating system's secure random source, with its hash.
AdminToken generate_admin_token();

// BLAKE3 of the label followed by the token text.
commons::crypto::Bytes32 admin_token_hash(std::string_view token);

// Whether `presented` hashes to `configured`. The comparison looks at all 32 bytes whatever
// differs, so its time tells nothing about how much of a guess was right.
bool verify_admin_token(const commons::crypto::Bytes32& configured, std::string_view presented);

// "blake3:" followed by the 64 lowercase hexadecimal digits of the hash.
std::string format_blake3_token_hash(const commons::crypto::Bytes32& hash);

}  // namespace trovane::admin

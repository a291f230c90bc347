#pragma once

// Base64 in the two alphabets of RFC 4648 (standard with padding, URL-safe without padding).
// Decoding is strict: the other alphabet, padding where none belongs, a length that cannot come
// from whole bytes and non-zero unused bits in the last character are all refused, so that one
// byte string has exactly one accepted text.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "commons/crypto/bytes.hpp"

namespace trovane::commons::crypto {

enum class Base64Variant : std::uint8_t { Standard, UrlNoPadding };

struct Base64Error {
  enum class Kind : std::uint8_t { InvalidCharacter, InvalidLength, InvalidPadding, NonZeroTrailingBits };
  Kind kind;
  std::size_t offset = 0;  // of the offending character (InvalidCharacter, InvalidPadding)
  std::uint8_t byte = 0;   // the offending character (InvalidCharacter)
  std::size_t length = 0;  // the text's length (InvalidLength)

  std::string message() const;
};

std::string base64_encode(ByteView data, Base64Variant variant);
void base64_encode_append(std::string& out, ByteView data, Base64Variant variant);
std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text, Base64Variant variant);

inline std::string base64url_encode(ByteView data) { return base64_encode(data, Base64Variant::UrlNoPadding); }
inline std::expected<std::vector<std::uint8_t>, Base64Error> base64url_decode(std::string_view text) {
  return base64_decode(text, Base64Variant::UrlNoPadding);
}

}  // namespace trovane::commons::crypto

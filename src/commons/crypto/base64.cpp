/*
 * Encodes and decodes base64 through libsodium in two variants: Standard (padded, + and /) and
 * URL-safe without padding (- and _). Before calling libsodium, decoding checks length, padding,
 * alphabet and trailing bits itself, so a failure carries a specific Base64Error kind and offset.
 */
#include "commons/crypto/base64.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "commons/crypto/secure.hpp"

namespace trovane::commons::crypto {
namespace {

int sodium_variant(Base64Variant variant) {
  return variant == Base64Variant::Standard ? sodium_base64_VARIANT_ORIGINAL
                                            : sodium_base64_VARIANT_URLSAFE_NO_PADDING;
}

bool in_alphabet(unsigned char c, Base64Variant variant) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  if (variant == Base64Variant::Standard) return c == '+' || c == '/';
  return c == '-' || c == '_';
}

// Only called on characters that passed in_alphabet. '+' and '-' map to 62, and anything else
// reaching the end ('/' or '_') maps to 63.
int value_of(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  return 63;
}

}  // namespace

std::string Base64Error::message() const {
  switch (kind) {
    case Kind::InvalidCharacter: return fmt::format("invalid base64 character byte 0x{:02x} at offset {}", byte, offset);
    case Kind::InvalidLength: return fmt::format("invalid base64 length {}", length);
    case Kind::InvalidPadding: return fmt::format("invalid base64 padding at offset {}", offset);
    case Kind::NonZeroTrailingBits: return "invalid base64: unused trailing bits are not zero";
  }
  return "invalid base64";
}

void base64_encode_append(std::string& out, ByteView data, Base64Variant variant) {
  ensure_sodium();
  const int v = sodium_variant(variant);
  const std::size_t encoded = sodium_base64_encoded_len(data.size(), v);  // includes the NUL
  const std::size_t at = out.size();
  out.resize(at + encoded);
  sodium_bin2base64(out.data() + at, encoded, data.data(), data.size(), v);
  // Drops the NUL libsodium writes at the end. Example: 5 bytes in Standard give an encoded length
  // of 9, so `out` grows by 8 characters.
  out.resize(at + encoded - 1);
}

std::string base64_encode(ByteView data, Base64Variant variant) {
  std::string out;
  base64_encode_append(out, data, variant);
  return out;
}

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text, Base64Variant variant) {
  using Kind = Base64Error::Kind;
  // Classify the failure ourselves so the message can say what is wrong; libsodium only says no.
  std::size_t body = text.size();
  if (variant == Base64Variant::Standard) {
    // Standard text must be a multiple of 4 long including padding. At most two trailing '=' are
    // then removed from the body.
    if (text.size() % 4 != 0) return std::unexpected(Base64Error{Kind::InvalidLength, 0, 0, text.size()});
    std::size_t pad = 0;
    while (pad < 2 && body > 0 && text[body - 1] == '=') {
      --body;
      ++pad;
    }
  }
  for (std::size_t i = 0; i < body; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Any '=' left inside the body is misplaced. Example: Standard "ab=c" fails with
    // InvalidPadding at offset 2.
    if (c == '=') return std::unexpected(Base64Error{Kind::InvalidPadding, i, c, 0});
    if (!in_alphabet(c, variant)) return std::unexpected(Base64Error{Kind::InvalidCharacter, i, c, 0});
  }
  // A lone final character carries only 6 bits, too few for a whole byte.
  if (body % 4 == 1) return std::unexpected(Base64Error{Kind::InvalidLength, 0, 0, text.size()});
  // Two final characters give 12 bits (one byte, 4 spare, mask 0x0f), and three give 18 bits (two
  // bytes, 2 spare, mask 0x03). Example: "QQ==" decodes to "A", while "QR==" is rejected because
  // 17 & 0x0f is 1.
  if (body % 4 != 0) {
    const int last = value_of(static_cast<unsigned char>(text[body - 1]));
    const int unused_mask = body % 4 == 2 ? 0x0f : 0x03;
    if ((last & unused_mask) != 0) return std::unexpected(Base64Error{Kind::NonZeroTrailingBits, body - 1, 0, 0});
  }
  ensure_sodium();
  // Sized for the full groups plus a partial last one. Example: a body of 6 gives 6 slots for the
  // 4 decoded bytes.
  std::vector<std::uint8_t> out(body / 4 * 3 + 3);
  std::size_t written = 0;
  // The whole text, padding included, is handed to libsodium. Any refusal from it is reported as
  // InvalidLength.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, nullptr,
                        sodium_variant(variant)) != 0) {
    return std::unexpected(Base64Error{Kind::InvalidLength, 0, 0, text.size()});
  }
  // Shrinks the buffer to the byte count libsodium reports.
  out.resize(written);
  return out;
}

}  // namespace trovane::commons::crypto

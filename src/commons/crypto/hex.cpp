#include "commons/crypto/hex.hpp"

namespace trovane::commons::crypto {

void hex_encode_append(std::string& out, ByteView data) {
  static constexpr char digits[] = "0123456789abcdef";
  const std::size_t at = out.size();
  out.resize(at + data.size() * 2);
  char* p = out.data() + at;
  for (const std::uint8_t b : data) {
    *p++ = digits[b >> 4];
    *p++ = digits[b & 15];
  }
}

std::string hex_encode(ByteView data) {
  std::string out;
  hex_encode_append(out, data);
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::size_t> hex_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) return text.size();
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit_value(text[2 * i]);
    if (hi < 0) return 2 * i;
    const int lo = hex_digit_value(text[2 * i + 1]);
    if (lo < 0) return 2 * i + 1;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return std::nullopt;
}

}  // namespace trovane::commons::crypto

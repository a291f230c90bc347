/*
 * Encodes bytes as hexadecimal through the shared lower-case digit table and decodes them through
 * a 256-entry value table built at compile time, which accepts either case.
 */
#include "commons/crypto/hex.hpp"

#include <array>

#include "commons/hex_digits.hpp"

namespace trovane::commons::crypto {

void hex_encode_append(std::string& out, ByteView data) {
  const std::size_t at = out.size();
  // The string grows once to its final size and the digits are written in place; appending bytes
  // {0xAB, 0x01} to "x" gives "xab01".
  out.resize(at + data.size() * 2);
  char* p = out.data() + at;
  for (const std::uint8_t b : data) {
    *p++ = kHexDigits[b >> 4];
    *p++ = kHexDigits[b & 15];
  }
}

std::string hex_encode(ByteView data) {
  std::string out;
  hex_encode_append(out, data);
  return out;
}

namespace {

// Digit values by byte; -1 for every byte that is not a hexadecimal digit.
constexpr auto kHexValue = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::int8_t>(c - 'A' + 10);
  return t;
}();

}  // namespace

int hex_digit_value(char c) { return kHexValue[static_cast<unsigned char>(c)]; }

std::optional<std::size_t> hex_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) return text.size();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = kHexValue[p[2 * i]];
    const int lo = kHexValue[p[2 * i + 1]];
    // An invalid digit has the value -1, so OR-ing the two values sets the sign bit. The high
    // digit's offset is reported first, so "0g" decoded into one byte fails at offset 1.
    if ((hi | lo) < 0) return hi < 0 ? 2 * i : 2 * i + 1;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return std::nullopt;
}

}  // namespace trovane::commons::crypto
